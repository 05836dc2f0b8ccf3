#include "application/remote_desktop/desktop_codec_startup.h"

#include "core/app_log.h"
#include "core/clock.h"

namespace velmora {

namespace {

constexpr const char* kHealthPrefix = "rtc_desktop_health_failed reason=";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

DesktopCodecStartup::DesktopCodecStartup(QString videoCodec, QString colorDepth, bool fallbackUsed, Clock* clock)
    : videoCodec_(std::move(videoCodec)),
      colorDepth_(std::move(colorDepth)),
      fallbackUsed_(fallbackUsed),
      clock_(clock ? *clock : Clock::instance()) {}

DesktopCodecStartup::~DesktopCodecStartup() {
  cancelTimer();
  // A window still waiting on the decision learns that none will come.
  done_.complete();
}

void DesktopCodecStartup::record(const std::string& line) {
  if (startsWith(line, kHealthPrefix)) {
    const std::string reason = line.substr(line.rfind('=') + 1);
    if (reason == "host_encoder_failed") {
      healthFailure_ = onHostEncoderFailure();
      cancelTimer();
      if (!failure_) failure_ = healthFailure_;
      done_.complete();
    } else if (reason == "host_capture_failed") {
      healthFailure_ = DesktopRemoteFailure("对端屏幕采集未能恢复，正在重新连接", true);
    } else {
      healthFailure_ = DesktopRemoteFailure("远控输入通道异常，正在重新连接", true);
    }
    return;
  }
  if (line == "viewer_codec h264") {
    negotiated_.reset();
    cancelTimer();
    return;
  }
  const bool hevc = line == "viewer_codec h265";
  const bool main10 = line == "viewer_codec h265_main10";
  if (finished_) {
    if (hevc) negotiated_ = Negotiated::hevc;
    if (main10) negotiated_ = Negotiated::main10;
    return;
  }
  if (line == "viewer_first_frame") {
    finish();
  } else if (hevc || main10) {
    if (negotiated_) return;
    negotiated_ = main10 ? Negotiated::main10 : Negotiated::hevc;
    firstFrameTimer_ = clock_.createTimer([this] { decide("first_frame_timeout"); });
    firstFrameTimer_->start(kFirstFrameLimit, false);
  } else if (line == "viewer_codec_error hevc_unavailable" || line == "viewer_codec_error hevc_not_negotiated" ||
             line == "viewer_codec_error main10_unavailable" || line == "viewer_codec_error main10_not_negotiated") {
    decide(line.substr(line.rfind(' ') + 1));
  }
}

void DesktopCodecStartup::finish() {
  finished_ = true;
  cancelTimer();
}

std::optional<DesktopRemoteFailure> DesktopCodecStartup::failureForExit() {
  if (negotiated_ && !finished_ && !failure_) decide("startup_exit");
  return failure_;
}

DesktopRemoteFailure DesktopCodecStartup::onHostEncoderFailure() const {
  std::optional<DesktopCodecFallback> fallback;
  if (videoCodec_ == QLatin1String("auto") && colorDepth_ != QLatin1String("10") && !fallbackUsed_ &&
      negotiated_ == Negotiated::hevc) {
    fallback = DesktopCodecFallback::h264;
  }
  DesktopRemoteFailure::Flags flags;
  flags.hostEncoder = true;
  flags.fallback = fallback;
  return DesktopRemoteFailure("对端画面编码失败，请检查被控端", flags);
}

void DesktopCodecStartup::decide(const std::string& reason) {
  if (failure_) return;
  cancelTimer();
  std::optional<DesktopCodecFallback> fallback;
  if (negotiated_ && videoCodec_ == QLatin1String("auto") && colorDepth_ != QLatin1String("10") && !fallbackUsed_) {
    fallback = *negotiated_ == Negotiated::main10 ? DesktopCodecFallback::main8 : DesktopCodecFallback::h264;
  }
  const std::string label =
      colorDepth_ == QLatin1String("10") || negotiated_ == Negotiated::main10 ? "HEVC Main 10" : "HEVC";
  AppLog::info(log_category::kRemoteDesktop, "rtc_codec_startup codec=" + label + " reason=" + reason + " fallback=" +
                                                 (fallback ? desktopCodecFallbackName(*fallback) : "disabled"));
  std::string message = label;
  if (!fallback) {
    message += " 无法连接，请检查两端硬件支持";
  } else if (*fallback == DesktopCodecFallback::main8) {
    message += " 画面未能打开，正在尝试 8 位视频";
  } else {
    message += " 画面未能打开，正在尝试 H.264";
  }
  DesktopRemoteFailure::Flags flags;
  flags.fallback = fallback;
  failure_ = DesktopRemoteFailure(message, flags);
  done_.complete();
}

void DesktopCodecStartup::cancelTimer() {
  if (firstFrameTimer_) firstFrameTimer_->stop();
}

}  // namespace velmora
