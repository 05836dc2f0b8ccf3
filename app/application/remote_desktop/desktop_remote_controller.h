#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "application/remote_desktop/desktop_remote_controllers.h"
#include "application/session/desktop_device_directory.h"
#include "domain/remote_desktop/desktop_remote_preferences.h"
#include "domain/remote_desktop/desktop_remote_session.h"
#include "domain/remote_desktop/desktop_remote_window.h"

namespace velmora {

class Clock;
class RealtimeEventGateway;

// The viewing side of remote desktop: fronts the account's computer list and runs at most one
// session that shows another computer of the account. A session asks for a lease, waits for
// the host to ready it, claims the credential, starts the viewer program, waits for the first
// frame and watches the lease; after a first frame it reconnects for up to 120 s, and it
// restarts once with a codec fallback. UI thread only; the steps of a session hold the
// controller's shared state, so a controller that goes with a session still running only
// stops notifying.
class DesktopRemoteController : public DesktopViewerSession {
  Q_OBJECT
 public:
  using SessionApiFactory = std::function<std::shared_ptr<DesktopRemoteSessionApi>()>;
  using DeviceIdProbe = std::function<std::string()>;
  using ListCallback = std::function<void(const std::vector<DesktopRemoteComputer>&)>;
  using FrameHook = std::function<void(const DesktopRemoteComputer&, DesktopRemoteWindow&)>;
  using PreferencesGetter = std::function<DesktopRemotePreferences()>;

  static constexpr std::chrono::milliseconds kRecoveryWindow{120000};
  static constexpr const char* kRecoveryTimedOut = "自动重连超时，请重新连接";
  static constexpr const char* kFrameTimedOut = "远程画面等待超时，请重新连接";
  static constexpr const char* kUnexpected = "远程连接失败，请检查网络后重试";
  static constexpr const char* kWindowNotClosed = "远控窗口未能关闭，请重新连接";
  static constexpr const char* kNotReady = "远程电脑未及时就绪，请检查对端助手和权限";
  static constexpr const char* kNotOpened = "远程画面未能打开";

  DesktopRemoteController(SessionApiFactory sessionApi, DesktopDeviceDirectory::RemoteApiFactory listApi,
                          DeviceIdProbe deviceId, DesktopRemoteWindowLauncher& launcher, ListCallback listCallback,
                          FrameHook sessionFrame, PreferencesGetter preferences, RealtimeEventGateway& realtime,
                          Clock& clock);
  ~DesktopRemoteController() override;

  // The list.
  const std::vector<DesktopRemoteComputer>& computers();
  bool loading();
  std::optional<std::string> listError();
  DesktopDeviceDirectory& devices();
  QCoro::Task<void> refresh(bool silent = false);
  void clearListError();

  // DesktopViewerSession.
  DesktopRemotePhase phase() const override;
  std::optional<DesktopRemoteComputer> activeComputer() const override;
  bool canConnectDesktop(const DesktopRemoteComputer& computer) const override;
  void connect(const DesktopRemoteComputer& computer) override;
  void stop() override;
  std::optional<QString> messageFor(const DesktopRemoteComputer& computer) const override;
  void clearMessage() override;

  // A whole session; completes when it has finished. Does nothing unless it may start.
  QCoro::Task<void> connectSession(DesktopRemoteComputer computer);
  // Ends the running session; completes when it has finished.
  QCoro::Task<void> stopSession();
  // Sign-out: forgets the list and the message, then stops.
  QCoro::Task<void> reset();
  // Shut-down, after stopSession.
  void dispose();

  bool sessionExists() const;

 private:
  struct Core;
  struct Connection;
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
