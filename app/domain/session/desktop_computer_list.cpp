#include "domain/session/desktop_computer_list.h"

#include <algorithm>

namespace velmora {

using nlohmann::ordered_json;

namespace {

std::string trimmedField(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Absent and null read as empty; any other kind fails the whole list.
std::string fieldText(const ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) throw DesktopComputerListFormatError(std::string("computer \"") + key + "\" is not a text");
  return trimmedField(it->get<std::string>());
}

bool isTrue(const ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<DesktopRemoteComputer> readDesktopComputerList(const ordered_json& data, const std::string& ownDeviceId,
                                                           bool peripheralViewerAvailable) {
  if (!data.is_object()) throw DesktopComputerListFormatError("computer list data is not an object");
  auto list = data.find("computers");
  if (list == data.end() || list->is_null()) return {};
  if (!list->is_array()) throw DesktopComputerListFormatError("\"computers\" is not a list");
  std::vector<DesktopRemoteComputer> online, waiting, offline;
  for (const auto& entry : *list) {
    if (!entry.is_object()) throw DesktopComputerListFormatError("a computer entry is not an object");
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_number_integer()) {
      throw DesktopComputerListFormatError("computer \"id\" is not an integer");
    }
    DesktopRemoteComputer c;
    c.id = id->get<int64_t>();
    c.name = fieldText(entry, "name");
    c.platform = fieldText(entry, "platform");
    c.deviceId = fieldText(entry, "device_id");
    const std::string status = fieldText(entry, "status");
    const std::string publicKey = fieldText(entry, "remote_public_key");
    const std::string remoteStatus = fieldText(entry, "remote_status");
    const std::string wakeMac = fieldText(entry, "wake_on_lan_mac");
    auto device = entry.find("device_id");
    const bool hasDeviceId = device != entry.end() && device->is_string();
    c.offline = status != "online";
    c.waitingForLogin = status == "offline" && isTrue(entry, "prelogin_online");
    c.saved = isTrue(entry, "saved");
    if (!hasDeviceId || c.deviceId == ownDeviceId) continue;
    if (c.platform != "macos" && c.platform != "windows") continue;
    if (c.offline && !c.waitingForLogin && !c.saved) continue;
    c.remotePublicKey = c.offline ? std::string() : publicKey;
    c.remoteReady = !c.offline && remoteStatus == "ready" && !publicKey.empty();
    c.wakeable = !wakeMac.empty();
    auto capabilities = entry.find("remote_capabilities");
    const bool listed = capabilities != entry.end() && capabilities->is_array();
    auto has = [&](const char* word) {
      return listed && std::any_of(capabilities->begin(), capabilities->end(),
                                   [&](const ordered_json& item) { return item.is_string() && item == word; });
    };
    c.nativeRtcHost = has("native_rtc_host");
    const bool peripheral = listed && !c.offline && peripheralViewerAvailable && !publicKey.empty();
    c.peripheralKeyboard = peripheral && has("peripheral_keyboard");
    c.peripheralMouse = peripheral && has("peripheral_mouse");
    if (!c.offline) {
      online.push_back(std::move(c));
    } else if (c.waitingForLogin) {
      waiting.push_back(std::move(c));
    } else {
      offline.push_back(std::move(c));
    }
  }
  online.insert(online.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  online.insert(online.end(), std::make_move_iterator(offline.begin()), std::make_move_iterator(offline.end()));
  return online;
}

std::string desktopComputerKey(const DesktopRemoteComputer& computer) {
  return computer.deviceId.empty() ? std::to_string(computer.id) : computer.deviceId;
}

}  // namespace velmora
