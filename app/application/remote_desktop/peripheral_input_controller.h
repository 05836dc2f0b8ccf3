#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "application/remote_desktop/desktop_remote_controllers.h"
#include "domain/remote_desktop/desktop_remote_preferences.h"
#include "domain/remote_desktop/desktop_remote_session.h"
#include "domain/remote_desktop/desktop_remote_window.h"

namespace velmora {

class Clock;

// Borrows the keyboard and/or mouse of another computer of the account: asks for a peripheral
// session, waits for the target to ready it, runs the peripheral viewer program and keeps the
// modes it sends in step with what the user asked for and the target reports. At most one
// session, never beside a viewing session. UI thread only; the steps of a session hold the
// controller's shared state, so a controller that goes with a session still running only
// stops notifying.
class PeripheralInputController : public PeripheralInputSession {
  Q_OBJECT
 public:
  // The service calls of a peripheral session; both usually point at one object.
  struct RemoteApi {
    std::shared_ptr<PeripheralDesktopRemoteApi> peripheral;
    std::shared_ptr<DesktopRemoteSessionApi> session;
  };
  using RemoteApiGetter = std::function<RemoteApi()>;
  using Probe = std::function<bool()>;
  using DeviceIdProbe = std::function<std::string()>;
  using PlatformGetter = std::function<std::string()>;
  using TargetHook = std::function<void(const DesktopRemoteComputer&)>;
  // Stores a new habit mapping; answers whether it was stored.
  using MappingSaver = std::function<bool(bool)>;
  using PreferencesGetter = std::function<DesktopRemotePreferences()>;

  static constexpr std::chrono::milliseconds kCredentialWindow{30000};
  static constexpr std::chrono::milliseconds kCredentialPause{200};
  static constexpr std::chrono::milliseconds kControlReadyWindow{15000};
  static constexpr std::chrono::milliseconds kModeWindow{8000};

  static constexpr const char* kViewing = "远程控制进行中，请先结束远控会话";
  static constexpr const char* kUnavailable = "外设调用组件暂不可用";
  static constexpr const char* kOtherTarget = "请先收回当前电脑的外设调用";
  static constexpr const char* kModeUnconfirmed = "对端外设切换未确认，已结束本次调用";
  static constexpr const char* kTargetOffline = "对端电脑已离线";
  static constexpr const char* kSessionUnavailable = "对端外设会话不可用";
  static constexpr const char* kNoCredential = "对端助手没有及时准备外设通道";
  static constexpr const char* kStartFailed = "外设调用失败，请检查两端助手状态";
  static constexpr const char* kDisconnected = "外设连接已断开";
  static constexpr const char* kMappingNotSaved = "无法保存键位习惯设置";
  static constexpr const char* kReclaimed = "对端已收回外设";
  static constexpr const char* kElevated = "管理员窗口限制，已收回";

  PeripheralInputController(RemoteApiGetter api, Probe desktopSessionActive, DeviceIdProbe deviceId,
                            PeripheralRemoteWindowLauncher& launcher, PlatformGetter localPlatform,
                            TargetHook targetSelected, MappingSaver saveMapping, PreferencesGetter preferences,
                            Clock& clock);
  ~PeripheralInputController() override;

  bool available() const;
  bool supportsMapping(const DesktopRemoteComputer& computer) const;
  bool mappingEnabled() const;

  bool connecting() const;
  bool stopping() const;
  bool hasWindow() const;
  bool keyboardRequested() const;
  bool mouseRequested() const;
  std::optional<int> rttMs() const;
  int64_t sessionId() const;

  // PeripheralInputSession.
  bool engaged() const override;
  std::optional<DesktopRemoteComputer> target() const override;
  bool keyboardActive() const override;
  bool mouseActive() const override;
  std::optional<QString> messageFor(const DesktopRemoteComputer& computer) const override;
  void clearMessage() override;
  PeripheralInputSnapshot snapshot(const DesktopRemoteComputer& computer) const override;
  void pressKeyboard(const DesktopRemoteComputer& computer, bool enabled) override;
  void pressMouse(const DesktopRemoteComputer& computer, bool enabled) override;
  void pressModifierMapping(bool enabled) override;

  // The toggles; each completes when its request has been handled.
  QCoro::Task<void> setKeyboard(DesktopRemoteComputer computer, bool enabled);
  QCoro::Task<void> setMouse(DesktopRemoteComputer computer, bool enabled);
  QCoro::Task<void> setModifierMapping(bool enabled);
  // Ends the session; one stop at a time, later callers wait for the running one.
  QCoro::Task<void> stop();
  // Sign-out: drops queued requests and the message, then stops.
  QCoro::Task<void> reset();
  // The viewing session changed: a message about it goes once no viewing session exists.
  void desktopStateChanged();
  // Shut-down, after stop.
  void dispose();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
