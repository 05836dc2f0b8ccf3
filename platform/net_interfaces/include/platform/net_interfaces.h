#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// A network interface with a device behind it, as /sys/class/net/<name> describes it. Bridges,
// tunnels, veth pairs and other virtual interfaces have no device and are never listed.
struct NetAdapter {
  std::string name;
  // The first 256 bytes of "ifindex", "operstate" ("up", "down", ...) and "speed" (megabits,
  // "-1" without a link) as the kernel wrote them, line feed included; empty when unreadable.
  std::string ifindex;
  std::string operstate;
  std::string speed;
  // A "wireless" or "phy80211" entry.
  bool wireless = false;
};

// Every such interface, in the order of their names (case ignored); hidden names (".x") are
// skipped. Empty when the folder cannot be read.
std::vector<NetAdapter> readNetAdapters(const std::string& sysClassNet = "/sys/class/net");

}  // namespace velmora::platform
