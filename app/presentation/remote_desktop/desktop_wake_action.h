#pragma once

#include <QString>
#include <QVariantMap>

#include "application/remote_desktop/desktop_wake_controller.h"

namespace velmora {

// What the wake button of an offline computer shows for the computer's wake state.
struct DesktopWakeActionLook {
  QString label;
  bool enabled = false;

  // "正在发送…" while a request is in flight, the seconds left and " 秒后可重试" while the last
  // answer's delay runs, else "唤醒电脑", the only state in which it can be pressed.
  static DesktopWakeActionLook of(const DesktopWakeState& state);
  QVariantMap toVariantMap() const;  // {label, enabled}
};

// The state as the screens hand it to the button ({message, seconds, sending}), and back; a
// missing member reads as in the state without a wake.
QVariantMap desktopWakeStateMap(const DesktopWakeState& state);
DesktopWakeState desktopWakeStateFrom(const QVariantMap& map);

}  // namespace velmora
