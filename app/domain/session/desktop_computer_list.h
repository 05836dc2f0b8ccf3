#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// A computer-list reply that cannot be read: an entry that is not an object, an "id" that is not
// an integer, a text member of another kind.
class DesktopComputerListFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The computers of the account from the list reply's "data" object: entries of other devices
// on a supported platform that are online, waiting for login or saved; online ones first, then
// those waiting for login, then the other offline ones, each group in the service's order.
std::vector<DesktopRemoteComputer> readDesktopComputerList(const nlohmann::ordered_json& data,
                                                           const std::string& ownDeviceId,
                                                           bool peripheralViewerAvailable);

// The key the screens match computers by: the device id when set, else the numeric id.
std::string desktopComputerKey(const DesktopRemoteComputer& computer);

}  // namespace velmora
