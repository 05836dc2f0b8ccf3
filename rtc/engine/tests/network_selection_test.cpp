// ICE server lists, STUN/TURN URIs (our limits within RFC 7064 / RFC 7065), the candidate
// address filter and the network filter over recorded interface fixtures.

#include "network_selection.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace m1::ice {
namespace {

struct UrlCase {
  std::string url;
  bool valid;
};

TEST(IceUrl, SchemesHostsPortsAndQueries) {
  const std::string long_host(507, 'a');
  const UrlCase cases[] = {
      {"stun:stun.example.org", true},
      {"stun:stun.example.org:3478", true},
      {"stun:192.0.2.1:19302", true},
      {"turn:turn.example.org:3478?transport=udp", true},
      {"turn:turn.example.org?transport=tcp", true},
      {"turns:turn.example.org:443?transport=tcp", true},
      {"turns:turn.example.org:5349", true},
      // Queries: only the transports each scheme carries, nothing on stun.
      {"turns:turn.example.org:443?transport=udp", false},
      {"stun:stun.example.org?transport=udp", false},
      {"stun:stun.example.org?", false},
      {"turn:turn.example.org?transport=sctp", false},
      {"turn:turn.example.org?transport=udp&x=1", false},
      {"turn:turn.example.org?", false},
      // Schemes are exact and lower case; "stuns" is not taken.
      {"STUN:stun.example.org", false},
      {"Turn:turn.example.org", false},
      {"stuns:stun.example.org", false},
      {"http:stun.example.org", false},
      {"stun.example.org", false},
      {"", false},
      // Ports 1-65535, one to five digits, nothing after.
      {"turn:turn.example.org:0", false},
      {"turn:turn.example.org:65536", false},
      {"turn:turn.example.org:65535", true},
      {"turn:turn.example.org:1", true},
      {"turn:turn.example.org:00001", true},
      {"turn:turn.example.org:123456", false},
      {"turn:turn.example.org:", false},
      {"turn:turn.example.org:34a", false},
      {"turn:turn.example.org:3478:3479", false},
      // IPv6 literals in brackets, with or without a port.
      {"turns:[2001:db8::1]:443", true},
      {"stun:[::1]", true},
      {"stun:[::ffff:192.0.2.1]:3478", true},
      {"stun:[]", false},
      {"stun:[2001:db8::1", false},
      {"stun:[2001:db8::1]x", false},
      {"stun:[2001:db8::1]:", false},
      {"stun:[g::1]", false},
      {"stun:[1:::2]", false},  // the right characters, but no IPv6 address
      {"stun:2001:db8::1", false},
      // Host names: letters, digits, "-" and "."; nothing empty.
      {"stun:host_name", false},
      {"stun:", false},
      {"turn:", false},
      {"turn::3478", false},
      {"stun://stun.example.org", false},  // RFC 7064 has no authority form
      {"stun:user@stun.example.org", false},
      {"stun:stun example.org", false},
      {"stun:st\x7fun.example.org", false},
      {"stun:st\xc3\xbcn.example.org", false},
      // At most 512 bytes.
      {"stun:" + long_host, true},
      {"stun:" + long_host + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_ice_url(c.url), c.valid) << c.url;
}

struct ListCase {
  const char* name;
  std::string tag;
  std::string body;
  bool relay_only;
  bool valid;
  size_t servers = 0;
};

std::string lines(size_t n, const std::string& line) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body += (i ? "\n" : "") + line;
  return body;
}

std::string urls(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\tstun:s" + std::to_string(i) + ".example.org";
  return out;
}

// A valid list of exactly `size` bytes: STUN lines without credentials, the first one longer.
std::string list_of_size(size_t size) {
  const size_t count = 16, line = (size - (count - 1)) / count;
  std::string body;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = line + (i == 0 ? (size - (count - 1)) % count : 0);
    body += (i ? "\n" : "") + std::string("\t\tstun:") + std::string(length - 7, 'a');
  }
  return body;
}

TEST(IceServerList, LinesFieldsSizesAndTheSingleServerForm) {
  const std::string turn = "user\tsecret\tturn:turn.example.org:3478?transport=udp";
  const std::string stun = "\t\tstun:stun.example.org";
  const std::string max_field(512, 'x'), over_field(513, 'x');
  const std::string exact = list_of_size(8192);
  ASSERT_EQ(exact.size(), 8192u);
  const ListCase cases[] = {
      {"empty list", "ice-v1", "", false, true, 0},
      {"empty list, relay only", "ice-v1", "", true, false},
      {"one STUN line with a port", "ice-v1", "user\tsecret\tstun:stun.example.org:3478", false, true, 1},
      {"STUN without credentials", "ice-v1", stun, false, true, 1},
      {"TURN without credentials", "ice-v1", "\t\tturn:turn.example.org", false, false},
      {"TURN without credential", "ice-v1", "user\t\tturn:turn.example.org", false, false},
      {"TURN without username", "ice-v1", "\tsecret\tturns:turn.example.org:443?transport=tcp", false, false},
      {"TURN", "ice-v1", turn, false, true, 1},
      {"TURN, relay only", "ice-v1", turn, true, true, 1},
      {"STUN only, relay only", "ice-v1", stun, true, false},
      {"16 lines", "ice-v1", lines(16, stun), false, true, 16},
      {"17 lines", "ice-v1", lines(17, stun), false, false},
      {"newline after the last line", "ice-v1", stun + "\n", false, false},
      {"an empty line between", "ice-v1", stun + "\n\n" + stun, false, false},
      {"two fields", "ice-v1", "user\tsecret", false, false},
      {"an empty URL", "ice-v1", "user\tsecret\t", false, false},
      {"16 URLs", "ice-v1", "user\tsecret" + urls(16), false, true, 1},
      {"17 URLs", "ice-v1", "user\tsecret" + urls(17), false, false},
      {"one invalid URL among valid ones", "ice-v1", "user\tsecret" + urls(3) + "\tstun:bad_host", false, false},
      {"one invalid line among valid ones", "ice-v1", turn + "\n" + stun + "\nuser\tsecret\tSTUN:x", false, false},
      {"username with a space", "ice-v1", "us er\tsecret\tturn:t.example.org", false, false},
      {"credential with a control byte", "ice-v1", "user\tsec\x01ret\tturn:t.example.org", false, false},
      {"512-byte credentials", "ice-v1", max_field + "\t" + max_field + "\tturn:t.example.org", false, true, 1},
      {"513-byte username", "ice-v1", over_field + "\tsecret\tturn:t.example.org", false, false},
      {"513-byte credential", "ice-v1", "user\t" + over_field + "\tturn:t.example.org", false, false},
      {"8192 bytes", "ice-v1", exact, false, true, 16},
      {"8193 bytes", "ice-v1", exact + "a", false, false},
      {"8193 bytes of nothing valid", "ice-v1", std::string(8193, '\n'), false, false},
      // The older form: the tag is the one TURN URL, the body "username\ncredential".
      {"single server", "turn:turn.example.org:3478", "user\nsecret", false, true, 1},
      {"single server, relay only", "turn:turn.example.org:3478?transport=tcp", "user\nsecret", true, true, 1},
      {"single server, ':' and '@' in credentials", "turn:t.example.org", "us:er@x\np@ss:w", false, true, 1},
      {"single server, three pieces", "turn:turn.example.org", "user\nsecret\n", false, false},
      {"single server, one piece", "turn:turn.example.org", "usersecret", false, false},
      {"single server, no username", "turn:turn.example.org", "\nsecret", false, false},
      {"single server, turns tag", "turns:turn.example.org", "user\nsecret", false, false},
      {"single server, stun tag", "stun:stun.example.org", "user\nsecret", false, false},
      {"single server, bare scheme", "turn:", "user\nsecret", false, false},
      {"single server, invalid URL", "turn:turn.example.org:0", "user\nsecret", false, false},
      {"no tag", "", "user\nsecret", false, false},
      {"single server, 8193 bytes", "turn:turn.example.org", "user\n" + std::string(8188, 's'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = parse_ice_servers(c.tag, c.body, c.relay_only);
    ASSERT_EQ(list.has_value(), c.valid);
    if (list) {
      EXPECT_EQ(list->servers.size(), c.servers);
    }
  }
}

TEST(IceServerList, EntriesKeepTheirOrderUrlsAndCredentials) {
  const auto list = parse_ice_servers(
      "ice-v1",
      "\t\tstun:a.example.org:3478\tstun:b.example.org\nu:1@x\tp@2:y\tturn:[2001:db8::5]:3478\tturns:c.example.org",
      false);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->has_relay);
  ASSERT_EQ(list->servers.size(), 2u);
  EXPECT_EQ(list->servers[0].urls, (std::vector<std::string>{"stun:a.example.org:3478", "stun:b.example.org"}));
  EXPECT_EQ(list->servers[0].username, "");
  EXPECT_EQ(list->servers[1].urls, (std::vector<std::string>{"turn:[2001:db8::5]:3478", "turns:c.example.org"}));
  EXPECT_EQ(list->servers[1].username, "u:1@x");
  EXPECT_EQ(list->servers[1].credential, "p@2:y");
  const auto single = parse_ice_servers("turn:t.example.org:3478", "user\nsecret", true);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->servers.size(), 1u);
  EXPECT_EQ(single->servers[0].urls, std::vector<std::string>{"turn:t.example.org:3478"});
  EXPECT_EQ(single->servers[0].credential, "secret");
}

TEST(CandidateFilter, ProxyLinkLocalAndLoopbackRangesBothWays) {
  const std::vector<std::string> fake = {"127.0.0.1",
                                         "127.255.255.254",
                                         "169.254.0.1",
                                         "169.254.255.255",
                                         "198.18.0.1",
                                         "198.19.255.255",
                                         "::1",
                                         "fe80::1",
                                         "febf:ffff::1",
                                         "fdfe:dcba:9876::1",
                                         "fdfe:dcba:9876:ffff::2",
                                         "::ffff:127.0.0.1",
                                         "::ffff:198.18.3.4"};
  const std::vector<std::string> real = {
      "126.255.255.255", "128.0.0.1", "169.253.255.255",  "169.255.0.1",  "198.17.255.255",    "198.20.0.1",
      "192.168.1.7",     "10.0.0.1",  "203.0.113.5",      "fec0::1",      "fdfe:dcba:9877::1", "fc00::1",
      "2001:db8::1",     "::",        "::ffff:192.0.2.1", "host-1.local", "not-an-address"};
  for (const auto& a : fake) EXPECT_TRUE(is_fake_candidate_address(a)) << a;
  for (const auto& a : real) EXPECT_FALSE(is_fake_candidate_address(a)) << a;
}

struct NetworkCase {
  const char* name;
  const char* description;
  bool hidden;
};

// Interface lists as machines report them (Windows adapters by name and description, Linux ones
// by name and the description this engine reads from sysfs).
TEST(NetworkFilter, RecordedInterfaces) {
  const NetworkCase cases[] = {
      {"eth0", "e1000e", false},
      {"wlp2s0", "iwlwifi", false},
      {"Ethernet", "Intel(R) Ethernet Connection I219-V", false},
      {"Wi-Fi", "Realtek RTL8822CE 802.11ac PCIe Adapter", false},
      {"Tailscale", "Tailscale Tunnel (Wintun)", false},  // a wintun adapter, kept for Tailscale
      {"tailscale0", "tun", false},
      {"ZeroTier One [8056c2e21c000001]", "ZeroTier Virtual Port", false},
      {"ztabcdef12", "tun", false},
      {"vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", true},
      {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter #2", true},
      {"Clash", "Clash Tunnel", true},
      {"Mihomo", "Wintun Userspace Tunnel", true},
      {"singbox_tun", "sing-box Tunnel", true},
      {"Local Area Connection 2", "TAP-Windows Adapter V9", true},
      {"VMware Network Adapter VMnet8", "VMware Virtual Ethernet Adapter for VMnet8", true},
      {"VirtualBox Host-Only Network", "VirtualBox Host-Only Ethernet Adapter", true},
      {"utun3", "", true},
      // "meta" counts as a word only.
      {"Meta", "Meta Tunnel", true},
      {"clash-meta", "", true},
      {"eth0", "meta-1", true},
      {"eth1", "Realtek metadata offload port", false},
      {"enp5s0", "metaverse lab", false},
      {"Ethernet 3", "Metadata Network Adapter", false},
      // Linux tunnels, WireGuard, container and VM links and bridges.
      {"tun0", "tun", true},
      {"tap1", "tun", true},
      {"vpn0", "tun", true},
      {"wg0", "wireguard", true},
      {"office", "wireguard", true},
      {"veth3f2a1b", "veth", true},
      {"docker0", "bridge", true},
      {"br-5e1d2c3b4a59", "bridge", true},
      {"virbr0", "bridge", true},
      {"vmnet1", "", true},
      {"vboxnet0", "", true},
      {"br0", "bridge", false},  // a host's own LAN bridge
      {"eno1", "igb", false},
  };
  for (const auto& c : cases) {
    NetworkFacts facts{c.name, c.description, {"192.168.1.20"}, true, false};
    EXPECT_EQ(network_hidden(facts), c.hidden) << c.name << " / " << c.description;
  }
}

TEST(NetworkFilter, GatheringAddressesLeaveOutHiddenDownLoopbackAndFakeOnes) {
  const std::vector<NetworkFacts> networks = {
      {"lo", "", {"127.0.0.1", "::1"}, true, true},
      {"eth0", "e1000e", {"192.168.1.20", "fe80::1", "2001:db8::20"}, true, false},
      {"docker0", "bridge", {"172.17.0.1"}, true, false},
      {"eth1", "igb", {"10.1.2.3"}, false, false},
      {"wlan0", "iwlwifi", {"169.254.7.7", "10.9.8.7"}, true, false},
      {"tailscale0", "tun", {"100.100.1.2"}, true, false},
  };
  EXPECT_EQ(gathering_addresses(networks),
            (std::vector<std::string>{"192.168.1.20", "2001:db8::20", "10.9.8.7", "100.100.1.2"}));
}

// A sysfs folder as the kernel lays it out, for each way an interface is described.
TEST(NetworkFilter, InterfaceDescriptionsFromSysfs) {
  testing_support::TempDir sys("m1-sysfs");
  namespace fs = std::filesystem;
  testing_support::writeFile(sys / "eth0/ifalias", "\n");
  fs::create_directories(sys / "drivers/e1000e");
  fs::create_directories(sys / "eth0/device");
  fs::create_symlink(sys / "drivers/e1000e", sys / "eth0/device/driver");
  testing_support::writeFile(sys / "office/ifalias", "Office VPN (WireGuard)\n");
  testing_support::writeFile(sys / "wg0/uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\nIFINDEX=5\n");
  testing_support::writeFile(sys / "vpn0/uevent", "INTERFACE=vpn0\nIFINDEX=6\n");
  testing_support::writeFile(sys / "vpn0/tun_flags", "0x1001\n");
  testing_support::writeFile(sys / "bare/uevent", "INTERFACE=bare\n");
  const std::string root = sys.path().string();
  EXPECT_EQ(describe_interface(root, "eth0"), "e1000e");  // an empty alias falls through to the driver
  EXPECT_EQ(describe_interface(root, "office"), "Office VPN (WireGuard)");
  EXPECT_EQ(describe_interface(root, "wg0"), "wireguard");
  EXPECT_EQ(describe_interface(root, "vpn0"), "tun");
  EXPECT_EQ(describe_interface(root, "bare"), "");
  EXPECT_EQ(describe_interface(root, "missing"), "");
  EXPECT_EQ(describe_interface(root, "../eth0"), "");
  EXPECT_EQ(describe_interface(root, ".."), "");
  EXPECT_TRUE(network_hidden({"vpn0", describe_interface(root, "vpn0"), {}, true, false}));
  EXPECT_FALSE(network_hidden({"eth0", describe_interface(root, "eth0"), {}, true, false}));
}

// This machine's own interfaces: whatever they are, loopback never reaches the gathering list.
TEST(NetworkFilter, ThisMachinesInterfacesNeverGiveLoopback) {
  const auto networks = read_networks();
  bool loopback_seen = false;
  for (const auto& n : networks) loopback_seen |= n.loopback;
  EXPECT_TRUE(loopback_seen);
  for (const auto& a : FilteredNetworkManager().addresses()) EXPECT_FALSE(is_fake_candidate_address(a)) << a;
}

}  // namespace
}  // namespace m1::ice
