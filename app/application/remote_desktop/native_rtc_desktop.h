#pragma once

#include <functional>
#include <map>
#include <string>

#include <QProcessEnvironment>
#include <QString>

namespace velmora {

// The native programs the app starts, looked up beside its executable (nativeRtcProgramPath).
inline constexpr const char* kNativeRtcViewerProgram = "orvane_native_rtc_viewer";
inline constexpr const char* kNativeRtcPeripheralViewerProgram = "orvane_native_rtc_peripheral_viewer";
inline constexpr const char* kNativeRtcHostProgram = "orvane_native_rtc_host";
inline constexpr const char* kNativeRtcPeripheralProgram = "orvane_native_rtc_peripheral";

// A peer's name as a native program may show it: no control, line-separator or bidirectional
// characters, trimmed, at most 64 code points (never half a surrogate pair).
QString viewerDisplayName(const QString& text);

// The log callback that keeps a peripheral connection's timing and reclaim lines in the file
// named by M1_PERIPHERAL_DIAGNOSTICS_FILE, when M1_PERIPHERAL_DIAGNOSTICS is "1" and the file
// is an absolute path; otherwise none, and the connection logs nothing.
std::function<void(const std::string&)> peripheralDiagnostics(const QProcessEnvironment& environment);

// The variables the app sets for the native programs it starts, over its own environment.
class DesktopRemoteEnvironment {
 public:
  explicit DesktopRemoteEnvironment(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
      : environment_(std::move(environment)) {}
  const QProcessEnvironment& environment() const { return environment_; }
  // The host program gets nothing on top of what it inherits.
  std::map<QString, QString> host() const { return {}; }

 private:
  QProcessEnvironment environment_;
};

}  // namespace velmora
