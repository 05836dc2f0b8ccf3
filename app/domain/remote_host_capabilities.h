#pragma once

namespace velmora {

// What the remote-control host can do on this computer right now.
struct RemoteHostCapabilities {
  bool hostAvailable = false;
  bool screenCapture = false;
  bool accessibility = false;
  bool inputMonitoring = false;
  bool peripheralKeyboard = false;
  bool peripheralMouse = false;
  bool ready() const { return hostAvailable && screenCapture && accessibility; }
};

}  // namespace velmora
