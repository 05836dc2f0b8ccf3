#pragma once

#include <QString>
#include <QVariantMap>

#include "application/remote_desktop/desktop_remote_controllers.h"

namespace velmora {

// What the keyboard and mouse sharing block of one computer shows: its pads and its status
// line, from the sharing state and whether a viewing session exists.
struct PeripheralInputLook {
  bool showMapping = false;
  bool mappingSelected = false;
  bool mappingEnabled = false;
  bool keyboardSelected = false;
  bool keyboardEnabled = false;
  bool mouseSelected = false;
  bool mouseEnabled = false;
  QString status;

  // While another computer holds, starts or ends a session, or a viewing session runs, every
  // pad of this computer is locked; the pad of the device being borrowed stays pressable while
  // connecting, to cancel the start.
  static PeripheralInputLook of(const DesktopRemoteComputer& computer, const PeripheralInputSnapshot& state,
                                bool viewing);
  // {showMapping, mappingSelected, mappingEnabled, keyboardSelected, keyboardEnabled,
  //  mouseSelected, mouseEnabled, status}
  QVariantMap toVariantMap() const;
};

}  // namespace velmora
