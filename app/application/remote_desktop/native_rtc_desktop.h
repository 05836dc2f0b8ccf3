#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include "core/broadcast.h"
#include "domain/remote_desktop/desktop_remote_preferences.h"
#include "domain/remote_desktop/desktop_remote_window.h"
#include "domain/session/desktop_remote_computer.h"
#include "transport/remote_desktop/native_rtc_adapter.h"
#include "transport/remote_desktop/native_rtc_connection.h"

namespace velmora {

class Clock;
class DesktopCodecStartup;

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
  // The viewer's codec, colour depth and, unless the matrix driver runs it, the preference
  // variables the app's environment does not already set. A fallback forces 8-bit video, and
  // the H.264 fallback H.264.
  std::map<QString, QString> viewer(const DesktopRemotePreferences& preferences,
                                    std::optional<DesktopCodecFallback> fallback) const;

 private:
  QProcessEnvironment environment_;
};

// How a launcher finds and connects its program; the defaults are the app's own.
struct NativeRtcLauncherOptions {
  // The program file; empty: the one beside the app's executable.
  QString program;
  // The signalling connection's TLS and clock.
  native_rtc::NativeRtcConnection::Options connection;
  // The codec start-up's clock; null: the process's.
  Clock* clock = nullptr;
};

// A running viewer program: its codec start-up watch and its connection, both owned here.
class NativeRtcDesktopWindow : public DesktopRemoteWindow {
 public:
  NativeRtcDesktopWindow(std::shared_ptr<DesktopCodecStartup> startup,
                         std::unique_ptr<native_rtc::NativeRtcConnection> connection);
  ~NativeRtcDesktopWindow() override;

  // The first frame, or the failure the start-up decided, or the one the program's end gives.
  QCoro::Task<void> firstFrame() override;
  QCoro::Task<std::optional<DesktopRemoteFailure>> exited() override;
  QCoro::Task<void> close() override;
  DesktopRemoteFailure onHostEncoderFailure() const override;

  const DesktopCodecStartup& startup() const { return *startup_; }
  native_rtc::NativeRtcConnection& connection() { return *connection_; }

 private:
  std::shared_ptr<DesktopCodecStartup> startup_;
  std::unique_ptr<native_rtc::NativeRtcConnection> connection_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Decisions reach waiters from the event loop, never from inside the program's line or the
  // timer that made them: a waiter may drop this window at once.
  QObject context_;
};

// Starts the viewer program to see and control a computer of the account.
class DesktopRemoteEngineLauncher : public DesktopRemoteWindowLauncher {
 public:
  // `apiBase` and `accessToken` make each session's lease; the token is read again on use.
  DesktopRemoteEngineLauncher(QUrl apiBase, std::function<QString()> accessToken,
                              NativeRtcLauncherOptions options = {});
  ~DesktopRemoteEngineLauncher() override;

  bool available() const override;
  // The viewer shows hosts listed as "macos" only.
  bool supports(const DesktopRemoteComputer& computer) const override;
  QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> open(DesktopRemoteComputer computer,
                                                         DesktopRemoteCredential credential,
                                                         std::optional<DesktopCodecFallback> fallback,
                                                         DesktopRemotePreferences preferences) override;

 private:
  const native_rtc::NativeRtcRemoteTransportAdapter& native();

  QUrl apiBase_;
  std::function<QString()> accessToken_;
  NativeRtcLauncherOptions options_;
  QString program_;
  std::unique_ptr<native_rtc::NativeRtcRemoteTransportAdapter> native_;
};

// A running peripheral viewer program; owns its connection.
class NativeRtcPeripheralRemoteWindow : public PeripheralRemoteWindow {
 public:
  explicit NativeRtcPeripheralRemoteWindow(std::unique_ptr<native_rtc::NativeRtcConnection> connection);
  ~NativeRtcPeripheralRemoteWindow() override;

  Broadcast<std::string>& events() override { return events_; }
  QCoro::Task<int> exited() override;
  // "peripheral\tset\t" keyboard, mouse and mapping as "1" or "0": the mouse comes before the
  // mapping on the wire.
  QCoro::Task<void> sendModes(bool keyboard, bool mapping, bool mouse) override;
  QCoro::Task<void> close() override;

 private:
  Broadcast<std::string> events_;
  std::unique_ptr<native_rtc::NativeRtcConnection> connection_;
};

// Starts the peripheral viewer program to lend this computer's keyboard and mouse.
class NativeRtcPeripheralViewerLauncher : public PeripheralRemoteWindowLauncher {
 public:
  NativeRtcPeripheralViewerLauncher(QUrl apiBase, std::function<QString()> accessToken,
                                    NativeRtcLauncherOptions options = {});
  ~NativeRtcPeripheralViewerLauncher() override;

  bool available() const override;
  // Throws std::logic_error "Peripheral viewer is unavailable" when the program is missing;
  // start errors reach the caller unchanged.
  QCoro::Task<std::unique_ptr<PeripheralRemoteWindow>> open(DesktopRemoteCredential credential) override;

 private:
  const native_rtc::NativeRtcRemoteTransportAdapter& helper();

  QUrl apiBase_;
  std::function<QString()> accessToken_;
  NativeRtcLauncherOptions options_;
  QString program_;
  std::unique_ptr<native_rtc::NativeRtcRemoteTransportAdapter> helper_;
};

}  // namespace velmora
