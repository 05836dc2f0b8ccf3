#include "presentation/remote_desktop/desktop_wake_action.h"

namespace velmora {

DesktopWakeActionLook DesktopWakeActionLook::of(const DesktopWakeState& state) {
  if (state.sending) return {QStringLiteral("正在发送…"), false};
  if (state.seconds >= 1) return {QString::number(state.seconds) + QStringLiteral(" 秒后可重试"), false};
  return {QStringLiteral("唤醒电脑"), true};
}

QVariantMap DesktopWakeActionLook::toVariantMap() const {
  return {{QStringLiteral("label"), label}, {QStringLiteral("enabled"), enabled}};
}

QVariantMap desktopWakeStateMap(const DesktopWakeState& state) {
  return {{QStringLiteral("message"), state.message},
          {QStringLiteral("seconds"), state.seconds},
          {QStringLiteral("sending"), state.sending}};
}

DesktopWakeState desktopWakeStateFrom(const QVariantMap& map) {
  DesktopWakeState state;
  const QVariant message = map.value(QStringLiteral("message"));
  if (message.typeId() == QMetaType::QString) state.message = message.toString();
  bool ok = false;
  const int seconds = map.value(QStringLiteral("seconds")).toInt(&ok);
  if (ok) state.seconds = seconds;
  const QVariant sending = map.value(QStringLiteral("sending"));
  if (sending.typeId() == QMetaType::Bool) state.sending = sending.toBool();
  return state;
}

}  // namespace velmora
