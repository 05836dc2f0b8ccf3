// The host's capture seam over the desktop capture module: X11 monitor capture as the engine's
// video source, its H.264 encoder factory, and the display switches that display selection asks
// for (their tokens travel in the encoded frames).

#include <memory>

#include "m1/desktop/desktop_capture.h"
#include "m1/desktop/desktop_encoder.h"
#include "m1/host/host_capture.h"

namespace m1::host {

namespace {

DisplayInfo ours(const m1::DisplayInfo& d) {
  return DisplayInfo{d.id, d.name, Rect{d.left, d.top, d.right, d.bottom}, d.width, d.height, d.primary, d.refresh_hz};
}

class DesktopCaptureAdapter final : public HostCapture {
 public:
  DesktopCaptureAdapter(std::shared_ptr<m1::QualityProfile> quality, const std::string& display_name)
      : quality_(quality), capture_(std::make_shared<m1::DesktopCapture>(std::move(quality), display_name)) {}

  bool initialize() override { return capture_->initialize(); }
  std::vector<DisplayInfo> enumerate_displays() override {
    std::vector<DisplayInfo> out;
    for (const auto& d : capture_->enumerate_displays()) out.push_back(ours(d));
    return out;
  }
  DisplayInfo current_display() override { return ours(capture_->current_display()); }
  bool request_display_switch(uint32_t id, uint16_t token) override {
    return capture_->request_display_switch(id, token);
  }
  uint16_t applied_token() override { return capture_->applied_token(); }
  uint16_t failed_token() override { return capture_->failed_token(); }
  // While a synchronised switch is pending, an idle desktop is repeated quickly (the viewer waits for
  // the token) and not refined.
  void set_display_pending(bool pending) override { capture_->static_video()->display_pending = pending ? 1 : 0; }
  std::shared_ptr<m1::VideoTrackSource> video_source() override { return capture_; }
  std::unique_ptr<m1::VideoEncoderFactory> make_encoder_factory() override {
    return std::make_unique<m1::DesktopEncoderFactory>(
        m1::DesktopEncoder::Shared{quality_, capture_->static_video(), capture_->encoder_health()});
  }
  std::shared_ptr<m1::DesktopEncoderHealth> encoder_health() override { return capture_->encoder_health(); }
  std::shared_ptr<m1::StaticDesktopVideo> static_video() override { return capture_->static_video(); }
  void set_on_display_changed(std::function<void(const DisplayInfo&)> callback) override {
    capture_->set_on_display_changed([callback = std::move(callback)](const m1::DisplayInfo& d) { callback(ours(d)); });
  }
  void set_ten_bit_requested(bool on) override { capture_->set_ten_bit_requested(on); }
  bool recovery_timed_out() override { return capture_->recovery_timed_out(); }
  // The next idle turn sends a key repeat of the held picture at its new size or rate.
  void refresh_now() override {
    if (capture_->static_video()->enabled) capture_->static_video()->refresh_now = 1;
  }
  void start() override { capture_->start(); }
  void stop() override { capture_->stop(); }

 private:
  std::shared_ptr<m1::QualityProfile> quality_;
  std::shared_ptr<m1::DesktopCapture> capture_;
};

}  // namespace

std::unique_ptr<HostCapture> make_host_capture(std::shared_ptr<m1::QualityProfile> quality,
                                               const std::string& display_name) {
  return std::make_unique<DesktopCaptureAdapter>(std::move(quality), display_name);
}

}  // namespace m1::host
