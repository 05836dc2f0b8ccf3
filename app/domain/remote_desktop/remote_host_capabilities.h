#pragma once

#include <optional>
#include <string>

namespace velmora {

// What the remote-control host can do on this computer right now.
struct RemoteHostCapabilities {
  bool hostAvailable = false;
  bool screenCapture = false;
  bool accessibility = false;
  bool inputMonitoring = false;
  bool peripheralKeyboard = false;
  bool peripheralMouse = false;
  // Why the reading is not usable; it does not enter `ready`, but a coded reading is never
  // disclosed as ready.
  std::optional<std::string> failureCode;
  bool ready() const { return hostAvailable && screenCapture && accessibility; }

  friend bool operator==(const RemoteHostCapabilities&, const RemoteHostCapabilities&) = default;
};

}  // namespace velmora
