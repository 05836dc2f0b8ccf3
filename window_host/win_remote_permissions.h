#pragma once

#include <functional>
#include <string>
#include <vector>

#include "channels/binary_messenger.h"

namespace velmora::host {

// One IPv4 address of a network interface, as the system lists them.
struct InterfaceAddress {
  std::string interfaceName;
  std::string ipv4;  // dotted form
};

// Where the remote-permissions channel reads the computer's facts; tests point them at
// fixtures. By default: sysfs and getifaddrs.
struct RemotePermissionSources {
  // Holds event*/device/capabilities/{ev,key,rel,abs}.
  std::string inputClassRoot = "/sys/class/input";
  // Holds <interface>/{type,address,device}.
  std::string netClassRoot = "/sys/class/net";
  std::function<std::vector<InterfaceAddress>()> addresses;
};

// Whether the input devices under `inputClassRoot` hold a full keyboard and a pointer, by the
// rules udev's input_id uses for ID_INPUT_KEYBOARD and ID_INPUT_MOUSE.
struct PeripheralPresence {
  bool keyboard = false;
  bool mouse = false;
};
PeripheralPresence detectPeripherals(const std::string& inputClassRoot);

// The lower-case MAC address ("aa:bb:cc:dd:ee:ff") of the physical Ethernet or Wi-Fi interface
// that holds the IPv4 address `ipv4`, or "" (not an IPv4 address, virtual or loopback device).
std::string findWakeAddress(const std::string& ipv4, const RemotePermissionSources& sources);

// The IPv4 addresses of this computer's interfaces, in getifaddrs order.
std::vector<InterfaceAddress> systemInterfaceAddresses();

// Installs the handler of "com.velmora.desktop/remote_permissions". X11 needs no grant for
// capture or input, so the three permissions always answer true and the request methods null.
void RegisterWindowsRemotePermissions(channels::BinaryMessenger& messenger, RemotePermissionSources sources = {});

}  // namespace velmora::host
