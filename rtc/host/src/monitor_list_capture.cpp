// The host's capture seam without a screen grabber: the X screen's RandR monitors, switches
// between them carried out at once, and a video source that delivers no pictures. It lets the
// program serve input, clipboard, pointer shapes and display selection; pictures need the
// desktop capture module behind the same seam.

#include <X11/Xlib.h>
#include <atomic>
#include <mutex>

#include "m1/host/host_capture.h"
#include "m1/host/x11_displays.h"
#include "m1/host/x11_support.h"
#include "m1/video_codec_settings.h"

namespace m1::host {

namespace {

class NoPictures final : public m1::VideoTrackSource {
 public:
  explicit NoPictures(DisplayInfo d) : d_(std::move(d)) {}
  void set_sink(std::function<void(const m1::VideoFrame&)>) override {}
  int32_t width() const override { return d_.width; }
  int32_t height() const override { return d_.height; }
  int32_t fps() const override { return 30; }

 private:
  DisplayInfo d_;
};

class Formats final : public m1::VideoEncoderFactory {
 public:
  std::vector<m1::SdpVideoFormat> supported_formats() const override {
    return m1::desktop_video_formats(false, m1::video_codec_from_env(), false, m1::color_depth_from_env(), false);
  }
};

class MonitorListCapture final : public HostCapture {
 public:
  explicit MonitorListCapture(std::string name) : name_(std::move(name)) {}
  ~MonitorListCapture() override {
    if (display_) XCloseDisplay(display_);
  }
  bool initialize() override {
    ignore_x_errors();
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return false;
    const auto list = enumerate_displays();
    current_ = list.front();
    for (const auto& d : list)
      if (d.primary) {
        current_ = d;
        break;
      }
    source_ = std::make_shared<NoPictures>(current_);
    return true;
  }
  std::vector<DisplayInfo> enumerate_displays() override {
    std::lock_guard lock(lock_);
    return x11_monitors(display_);
  }
  DisplayInfo current_display() override {
    std::lock_guard lock(lock_);
    return current_;
  }
  bool request_display_switch(uint32_t id, uint16_t token) override {
    DisplayInfo chosen;
    std::function<void(const DisplayInfo&)> changed;
    {
      std::lock_guard lock(lock_);
      bool found = false;
      for (const auto& d : x11_monitors(display_))
        if (d.id == id) {
          chosen = d;
          found = true;
        }
      if (!found) {
        if (token) failed_ = token;
        return token == 0 ? false : true;
      }
      current_ = chosen;
      if (token)
        applied_ = token;
      else
        changed = changed_;
    }
    if (changed) changed(chosen);
    return true;
  }
  uint16_t applied_token() override { return applied_; }
  uint16_t failed_token() override { return failed_; }
  void set_display_pending(bool) override {}
  std::shared_ptr<m1::VideoTrackSource> video_source() override { return source_; }
  std::unique_ptr<m1::VideoEncoderFactory> make_encoder_factory() override { return std::make_unique<Formats>(); }
  std::shared_ptr<m1::DesktopEncoderHealth> encoder_health() override { return nullptr; }
  std::shared_ptr<m1::StaticDesktopVideo> static_video() override { return static_video_; }
  void set_on_display_changed(std::function<void(const DisplayInfo&)> callback) override {
    std::lock_guard lock(lock_);
    changed_ = std::move(callback);
  }
  void set_ten_bit_requested(bool) override {}
  bool recovery_timed_out() override { return false; }
  void refresh_now() override {}
  void start() override {}
  void stop() override {}

 private:
  const std::string name_;
  std::mutex lock_;
  Display* display_ = nullptr;
  DisplayInfo current_;
  std::function<void(const DisplayInfo&)> changed_;
  std::atomic<uint16_t> applied_{0}, failed_{0};
  std::shared_ptr<m1::VideoTrackSource> source_;
  std::shared_ptr<m1::StaticDesktopVideo> static_video_ = std::make_shared<m1::StaticDesktopVideo>();
};

}  // namespace

std::unique_ptr<HostCapture> make_host_capture(std::shared_ptr<m1::QualityProfile>, const std::string& display_name) {
  return std::make_unique<MonitorListCapture>(display_name);
}

}  // namespace m1::host
