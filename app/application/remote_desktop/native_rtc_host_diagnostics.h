#pragma once

#include <optional>
#include <string_view>

#include <QString>

namespace velmora {

// What the host program's diagnostic lines and exit code say went wrong, as a host failure code
// for the controller. One per open; the first code found stays.
class NativeRtcHostDiagnostics {
 public:
  // Reads "rtc_native_exit code=N" (a non-zero exit of the program) and
  // "rtc_desktop_health_failed reason=R" (the host's own report); other lines are ignored.
  void record(std::string_view line);
  // The recorded code, else "host_transport_failed" after a non-zero exit, else none.
  std::optional<QString> forExit(int exitCode) const;

  const std::optional<QString>& failureCode() const { return failureCode_; }
  bool nonZeroExitSeen() const { return nonZeroExit_; }

 private:
  std::optional<QString> failureCode_;
  bool nonZeroExit_ = false;
};

// The failure code of a health failure reason.
QString hostHealthFailureCode(std::string_view reason);

}  // namespace velmora
