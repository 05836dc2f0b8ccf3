#include "win_remote_permissions.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sstream>

#include "channels/method_channel.h"

namespace velmora::host {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;

namespace {

// Linux input event codes (linux/input-event-codes.h), as udev's input_id reads them.
constexpr int kEvKey = 0x01;
constexpr int kEvRel = 0x02;
constexpr int kEvAbs = 0x03;
constexpr int kRelX = 0x00;
constexpr int kRelY = 0x01;
constexpr int kAbsX = 0x00;
constexpr int kAbsY = 0x01;
constexpr int kBtnLeft = 0x110;
constexpr int kBtnToolPen = 0x140;
constexpr int kBtnTouch = 0x14a;
constexpr int kBtnStylus = 0x14b;

std::string readSmallFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text;
  std::getline(in, text, '\0');
  if (text.size() > 4096) text.resize(4096);
  return text;
}

// A sysfs capability bitmap: hexadecimal longs separated by spaces, the most significant first.
class Bitmap {
 public:
  explicit Bitmap(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    std::vector<unsigned long long> words;
    while (in >> word) {
      if (word.size() > 16 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        words.clear();
        break;
      }
      words.push_back(std::stoull(word, nullptr, 16));
    }
    words_.assign(words.rbegin(), words.rend());
  }
  bool test(int bit) const {
    const size_t index = static_cast<size_t>(bit) / 64;
    return index < words_.size() && ((words_[index] >> (bit % 64)) & 1ULL);
  }
  // udev: a full keyboard has every one of the first 31 keys (Esc, digits, Q to D).
  bool fullKeyboard() const { return !words_.empty() && (words_[0] & 0xFFFFFFFEULL) == 0xFFFFFFFEULL; }

 private:
  std::vector<unsigned long long> words_;
};

EncodableValue capabilitiesReply(const RemotePermissionSources& sources) {
  const PeripheralPresence presence = detectPeripherals(sources.inputClassRoot);
  EncodableMap map;
  map.emplace_back(EncodableValue("screenCapture"), EncodableValue(true));
  map.emplace_back(EncodableValue("accessibility"), EncodableValue(true));
  map.emplace_back(EncodableValue("inputMonitoring"), EncodableValue(true));
  map.emplace_back(EncodableValue("peripheralKeyboard"), EncodableValue(presence.keyboard));
  map.emplace_back(EncodableValue("peripheralMouse"), EncodableValue(presence.mouse));
  return EncodableValue(std::move(map));
}

}  // namespace

PeripheralPresence detectPeripherals(const std::string& inputClassRoot) {
  PeripheralPresence presence;
  std::error_code ec;
  fs::directory_iterator it(inputClassRoot, ec);
  if (ec) return presence;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("event", 0) != 0) continue;
    const fs::path caps = entry.path() / "device" / "capabilities";
    const Bitmap ev(readSmallFile(caps / "ev"));
    if (!ev.test(kEvKey)) continue;
    const Bitmap key(readSmallFile(caps / "key"));
    if (key.fullKeyboard()) presence.keyboard = true;
    if (!key.test(kBtnLeft)) continue;
    const Bitmap rel(readSmallFile(caps / "rel"));
    const Bitmap abs(readSmallFile(caps / "abs"));
    const bool relative = ev.test(kEvRel) && rel.test(kRelX) && rel.test(kRelY);
    // An absolute pointer with mouse buttons and no touch or pen is a virtual tablet (udev
    // counts it as a mouse); touchpads and tablets are not.
    const bool absolute = ev.test(kEvAbs) && abs.test(kAbsX) && abs.test(kAbsY) && !key.test(kBtnTouch) &&
                          !key.test(kBtnToolPen) && !key.test(kBtnStylus);
    if (relative || absolute) presence.mouse = true;
  }
  return presence;
}

std::vector<InterfaceAddress> systemInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    out.push_back({a->ifa_name, text});
  }
  freeifaddrs(list);
  return out;
}

std::string findWakeAddress(const std::string& ipv4, const RemotePermissionSources& sources) {
  in_addr wanted{};
  if (inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1) return {};
  const std::vector<InterfaceAddress> addresses = sources.addresses ? sources.addresses() : systemInterfaceAddresses();
  for (const InterfaceAddress& a : addresses) {
    in_addr held{};
    if (inet_pton(AF_INET, a.ipv4.c_str(), &held) != 1 || held.s_addr != wanted.s_addr) continue;
    if (a.interfaceName.empty() || a.interfaceName.find('/') != std::string::npos || a.interfaceName[0] == '.') {
      continue;
    }
    const fs::path dir = fs::path(sources.netClassRoot) / a.interfaceName;
    // Type 1 is ARPHRD_ETHER (Ethernet and Wi-Fi); a device link marks hardware, which virtual
    // interfaces (veth, bridges, tunnels) lack.
    std::string type = readSmallFile(dir / "type");
    while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
    std::error_code ec;
    if (type != "1" || !fs::exists(dir / "device", ec)) continue;
    std::string mac = readSmallFile(dir / "address");
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
    unsigned int b[6];
    char tail = 0;
    if (mac.size() != 17 ||
        std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
      continue;
    }
    char formatted[18];
    std::snprintf(formatted, sizeof formatted, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return formatted;
  }
  return {};
}

void RegisterWindowsRemotePermissions(channels::BinaryMessenger& messenger, RemotePermissionSources sources) {
  auto shared = std::make_shared<const RemotePermissionSources>(std::move(sources));
  channels::setMethodCallHandler(
      messenger, "com.velmora.desktop/remote_permissions",
      [shared](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        if (call.method == "capabilities") {
          result->success(capabilitiesReply(*shared));
        } else if (call.method == "wakeAddress") {
          const std::string address =
              call.arguments.is<std::string>() ? findWakeAddress(call.arguments.as<std::string>(), *shared) : "";
          result->success(EncodableValue(address));
        } else if (call.method == "requestScreenCapture" || call.method == "requestAccessibility" ||
                   call.method == "requestInputMonitoring") {
          result->success();
        } else {
          result->notImplemented();
        }
      });
}

}  // namespace velmora::host
