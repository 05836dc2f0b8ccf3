#include "network_selection.h"

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace m1::ice {
namespace {

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

bool valid_field(std::string_view s) { return s.size() <= kMaxFieldBytes && printable(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool valid_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// host [":" port], the query already cut off.
bool valid_host_and_port(std::string_view s) {
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string literal(s.substr(1, close - 1));
    for (char c : literal)
      if (!is_hex(c) && c != '.' && c != ':') return false;
    // The characters alone let "[:::]" through; the literal must be an IPv6 address.
    in6_addr v6{};
    if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
    rest = s.substr(close + 1);
  } else {
    const size_t colon = s.find(':');
    const std::string_view host = s.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host)
      if (!is_digit(c) && !is_letter(c) && c != '-' && c != '.') return false;
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && valid_port(rest.substr(1));
}

bool parse_entry(const std::vector<std::string_view>& fields, size_t first_url, ParsedIceList& list) {
  const std::string_view username = fields[0], credential = fields[1];
  if (!valid_field(username) || !valid_field(credential)) return false;
  const size_t urls = fields.size() - first_url;
  if (urls < 1 || urls > kMaxUrlsPerEntry) return false;
  IceServer server;
  server.username = std::string(username);
  server.credential = std::string(credential);
  for (size_t i = first_url; i < fields.size(); ++i) {
    const std::string_view url = fields[i];
    if (!validate_ice_url(url)) return false;
    if (url.substr(0, 5) != "stun:") {
      if (username.empty() || credential.empty()) return false;
      list.has_relay = true;
    }
    server.urls.emplace_back(url);
  }
  list.servers.push_back(std::move(server));
  return true;
}

bool in_v4(uint32_t ip, uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); }

bool fake_v4(uint32_t ip) {
  return in_v4(ip, 0x7F000000u, 8) || in_v4(ip, 0xA9FE0000u, 16) || in_v4(ip, 0xC6120000u, 15);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Bounded by non-letters on both sides (or the text's ends).
bool contains_word(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool start = at == 0 || !is_letter(text[at - 1]);
    const size_t end = at + word.size();
    if (start && (end == text.size() || !is_letter(text[end]))) return true;
  }
  return false;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool validate_ice_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxFieldBytes || !printable(url)) return false;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme != "stun" && scheme != "turn" && scheme != "turns") return false;
  std::string_view rest = url.substr(colon + 1);
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    const std::string_view query = rest.substr(q);
    const bool allowed = (scheme == "turn" && (query == "?transport=udp" || query == "?transport=tcp")) ||
                         (scheme == "turns" && query == "?transport=tcp");
    if (!allowed) return false;
    rest = rest.substr(0, q);
  }
  return valid_host_and_port(rest);
}

std::optional<ParsedIceList> parse_ice_servers(std::string_view tag, std::string_view body, bool relay_only) {
  if (body.size() > kMaxListBytes) return std::nullopt;
  ParsedIceList list;
  if (tag == kCurrentListTag) {
    if (!body.empty()) {
      const auto lines = split(body, '\n');
      if (lines.size() > kMaxLines) return std::nullopt;
      for (const auto line : lines) {
        const auto fields = split(line, '\t');
        if (fields.size() < 3 || !parse_entry(fields, 2, list)) return std::nullopt;
      }
    }
  } else {
    // The older single-server form: the tag is the one TURN URL, the body its two credentials.
    if (tag.size() < 5 || !std::string_view(tag).starts_with("turn:")) return std::nullopt;
    auto fields = split(body, '\n');
    if (fields.size() != 2) return std::nullopt;
    fields.push_back(tag);
    if (!parse_entry(fields, 2, list)) return std::nullopt;
  }
  if (relay_only && !list.has_relay) return std::nullopt;
  return list;
}

bool is_fake_candidate_address(std::string_view address) {
  const std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return fake_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xfd && b[1] == 0xfe && b[2] == 0xdc && b[3] == 0xba && b[4] == 0x98 && b[5] == 0x76) return true;
  // An IPv4-mapped address is judged as the IPv4 address it carries.
  if (IN6_IS_ADDR_V4MAPPED(&v6))
    return fake_v4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]);
  return false;
}

bool is_loopback_address_text(std::string_view address) {
  const std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool network_hidden(const NetworkFacts& network) {
  const std::string name = lower(network.name);
  const std::string text = name + " " + lower(network.description);
  if (text.find("tailscale") != std::string::npos || text.find("zerotier") != std::string::npos) return false;
  // ZeroTier names its Linux adapters "zt" and a network id.
  if (std::string_view(name).starts_with("zt")) return false;
  static constexpr std::string_view kWords[] = {"wintun",      "clash",   "mihomo",    "sing-box",
                                                "tap-windows", "hyper-v", "vethernet", "vmware",
                                                "virtualbox",  "wsl",     "utun",      "wireguard"};
  for (auto word : kWords)
    if (text.find(word) != std::string::npos) return true;
  // "meta" as a bare substring would hide adapters described as "metadata" and the like.
  if (contains_word(text, "meta")) return true;
  // Linux adapters of the same purposes: tunnels, WireGuard, container and VM bridges and links.
  static constexpr std::string_view kNamePrefixes[] = {"tun",   "tap", "wg",    "veth",   "docker",
                                                       "virbr", "br-", "vmnet", "vboxnet"};
  for (auto prefix : kNamePrefixes)
    if (std::string_view(name).starts_with(prefix)) return true;
  const std::string kind = lower(network.description);
  return kind == "tun" || kind == "tap" || kind == "wireguard" || kind == "veth";
}

std::string describe_interface(const std::string& sys_class_net, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  const std::string dir = sys_class_net + "/" + name;
  if (auto alias = read_first_line(dir + "/ifalias"); !alias.empty()) return alias;
  char target[512];
  const ssize_t n = ::readlink((dir + "/device/driver").c_str(), target, sizeof target - 1);
  if (n > 0) {
    const std::string link(target, static_cast<size_t>(n));
    const size_t slash = link.rfind('/');
    const std::string driver = slash == std::string::npos ? link : link.substr(slash + 1);
    if (!driver.empty()) return driver;
  }
  std::ifstream uevent(dir + "/uevent");
  for (std::string line; std::getline(uevent, line);)
    if (std::string_view(line).starts_with("DEVTYPE=") && line.size() > 8) return line.substr(8);
  if (exists(dir + "/tun_flags")) return "tun";
  return {};
}

std::vector<NetworkFacts> read_networks(const std::string& sys_class_net) {
  std::vector<NetworkFacts> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    NetworkFacts* facts = nullptr;
    for (auto& f : out)
      if (f.name == i->ifa_name) facts = &f;
    if (!facts) {
      out.push_back(NetworkFacts{i->ifa_name, describe_interface(sys_class_net, i->ifa_name), {}, false, false});
      facts = &out.back();
    }
    facts->up = facts->up || (i->ifa_flags & IFF_UP);
    facts->loopback = facts->loopback || (i->ifa_flags & IFF_LOOPBACK);
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    facts->addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> gathering_addresses(const std::vector<NetworkFacts>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) {
    if (!n.up || n.loopback || network_hidden(n)) continue;
    for (const auto& a : n.addresses)
      if (!is_fake_candidate_address(a)) out.push_back(a);
  }
  return out;
}

std::vector<NetworkFacts> FilteredNetworkManager::networks() const {
  std::vector<NetworkFacts> kept;
  for (auto& n : read_networks(sys_))
    if (!network_hidden(n)) kept.push_back(std::move(n));
  return kept;
}

}  // namespace m1::ice
