#include "presentation/remote_desktop/peripheral_input_look.h"

namespace velmora {

PeripheralInputLook PeripheralInputLook::of(const DesktopRemoteComputer& computer, const PeripheralInputSnapshot& s,
                                            bool viewing) {
  const bool isTarget = s.target && sameDesktopComputer(*s.target, computer);
  const bool keyboardOn = isTarget && s.keyboardRequested;
  const bool mouseOn = isTarget && s.mouseRequested;
  const bool connectingHere = isTarget && s.connecting;
  const bool locked = viewing || computer.waitingForLogin || !s.available || (s.connecting && !isTarget) ||
                      (s.stopping && !isTarget) || (s.hasWindow && !isTarget);
  PeripheralInputLook look;
  look.showMapping = keyboardOn && s.supportsMapping;
  look.mappingSelected = s.mappingEnabled;
  look.mappingEnabled = !locked && !connectingHere;
  look.keyboardSelected = keyboardOn;
  look.keyboardEnabled = !locked && computer.peripheralKeyboard && !(connectingHere && !keyboardOn);
  look.mouseSelected = mouseOn;
  look.mouseEnabled = !locked && computer.peripheralMouse && !(connectingHere && !mouseOn);
  if (connectingHere) {
    look.status = QStringLiteral("正在连接");
  } else if (isTarget && (s.keyboardActive || s.mouseActive)) {
    look.status = s.rttMs ? QStringLiteral("调用中 · %1 ms").arg(*s.rttMs) : QStringLiteral("调用中");
  }
  return look;
}

QVariantMap PeripheralInputLook::toVariantMap() const {
  return {{QStringLiteral("showMapping"), showMapping},         {QStringLiteral("mappingSelected"), mappingSelected},
          {QStringLiteral("mappingEnabled"), mappingEnabled},   {QStringLiteral("keyboardSelected"), keyboardSelected},
          {QStringLiteral("keyboardEnabled"), keyboardEnabled}, {QStringLiteral("mouseSelected"), mouseSelected},
          {QStringLiteral("mouseEnabled"), mouseEnabled},       {QStringLiteral("status"), status}};
}

}  // namespace velmora
