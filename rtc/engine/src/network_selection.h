#pragma once

// ICE server lists as the app sends them, and the guards that keep ICE off virtual adapters and
// away from proxy and link-local addresses. Pure functions, apart from the interface reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "m1/peer_transport.h"

namespace m1::ice {

inline constexpr size_t kMaxListBytes = 8192;
inline constexpr size_t kMaxLines = 16;
inline constexpr size_t kMaxUrlsPerEntry = 16;
inline constexpr size_t kMaxFieldBytes = 512;
inline constexpr std::string_view kCurrentListTag = "ice-v1";

// One STUN or TURN URI as the list carries it ("stun:", "turn:", "turns:"; RFC 7064 / 7065, with
// the list's own limits on characters, host names and queries).
bool validate_ice_url(std::string_view url);

struct ParsedIceList {
  std::vector<IceServer> servers;
  bool has_relay = false;  // some URL is a TURN one
};

// The list of a tag and body, or nothing when any line, field or URL is invalid. With
// `relay_only` a list without a TURN server is invalid too.
std::optional<ParsedIceList> parse_ice_servers(std::string_view tag, std::string_view body, bool relay_only);

// Addresses no real peer has: loopback, link-local and the ranges proxy tools hand out
// (127.0.0.0/8, 169.254.0.0/16, 198.18.0.0/15, ::1, fe80::/10, fdfe:dcba:9876::/48).
bool is_fake_candidate_address(std::string_view address);
bool is_loopback_address_text(std::string_view address);

// ---- network selection --------------------------------------------------------------------------

// What the system tells about one network interface.
struct NetworkFacts {
  std::string name;         // interface name, e.g. "eth0"
  std::string description;  // its alias, or else its driver or device kind ("" when none is known)
  std::vector<std::string> addresses;
  bool up = true;
  bool loopback = false;
};

// Whether ICE must not gather on the interface: its text (name, one space, description, lower
// case) names a VPN, proxy or virtual adapter, unless it names Tailscale or ZeroTier.
bool network_hidden(const NetworkFacts& network);

// Lists the interfaces with their addresses (getifaddrs) and describes each from `sys_class_net`
// (normally /sys/class/net): ifalias, else the driver, else the device kind.
std::vector<NetworkFacts> read_networks(const std::string& sys_class_net = "/sys/class/net");
// The description of one interface from its sysfs folder.
std::string describe_interface(const std::string& sys_class_net, const std::string& name);

// The addresses ICE may gather on, in the system's order: of interfaces that are up, not loopback
// and not hidden; link-local and proxy addresses left out.
std::vector<std::string> gathering_addresses(const std::vector<NetworkFacts>& networks);

class FilteredNetworkManager {
 public:
  explicit FilteredNetworkManager(std::string sys_class_net = "/sys/class/net") : sys_(std::move(sys_class_net)) {}
  // The networks ICE may use, read afresh at every call (before every gathering).
  std::vector<NetworkFacts> networks() const;
  std::vector<std::string> addresses() const { return gathering_addresses(networks()); }

 private:
  std::string sys_;
};

}  // namespace m1::ice
