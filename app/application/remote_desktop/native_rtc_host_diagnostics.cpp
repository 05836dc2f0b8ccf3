#include "application/remote_desktop/native_rtc_host_diagnostics.h"

#include <charconv>
#include <cstdint>

namespace velmora {

namespace {

constexpr std::string_view kExitPrefix = "rtc_native_exit code=";
constexpr std::string_view kHostHealthPrefix = "rtc_desktop_health_failed reason=";

}  // namespace

QString hostHealthFailureCode(std::string_view reason) {
  if (reason == "host_encoder_init_failed" || reason == "host_encoder_output_failed" ||
      reason == "host_encoder_first_frame_timeout")
    return QStringLiteral("host_encoder_failed");
  if (reason == "host_capture_init_failed" || reason == "capture_recovery_timeout")
    return QStringLiteral("host_capture_failed");
  if (reason == "channel_missing" || reason == "channel_closed" || reason == "channel_congested" ||
      reason == "reliable_input_send_failed")
    return QStringLiteral("host_input_failed");
  return QStringLiteral("host_transport_failed");
}

void NativeRtcHostDiagnostics::record(std::string_view line) {
  if (line.substr(0, kExitPrefix.size()) == kExitPrefix) {
    const std::string_view rest = line.substr(kExitPrefix.size());
    int64_t code = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (error == std::errc() && end == rest.data() + rest.size() && !rest.empty() && code != 0) nonZeroExit_ = true;
  } else if (line.substr(0, kHostHealthPrefix.size()) == kHostHealthPrefix) {
    if (!failureCode_) failureCode_ = hostHealthFailureCode(line.substr(kHostHealthPrefix.size()));
  }
}

std::optional<QString> NativeRtcHostDiagnostics::forExit(int exitCode) const {
  if (failureCode_) return failureCode_;
  if (nonZeroExit_ || exitCode != 0) return QStringLiteral("host_transport_failed");
  return std::nullopt;
}

}  // namespace velmora
