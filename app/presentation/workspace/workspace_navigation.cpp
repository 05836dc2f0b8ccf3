#include "presentation/workspace/workspace_navigation.h"

#include <algorithm>

#include "domain/session/desktop_computer_list.h"

namespace velmora {

namespace {

constexpr const char* kDestinations[] = {"overview",       "fileSharing", "transfers",        "remoteControl",
                                         "hostControlled", "settings",    "remotePreferences"};
constexpr const char* kTabs[] = {"general", "remote", "files", "device", "about"};

// Qt's values, so that this file needs no GUI header.
constexpr int kKey0 = 0x30, kKey5 = 0x35, kKeyComma = 0x2c;
constexpr unsigned kShift = 0x02000000, kControl = 0x04000000, kAlt = 0x08000000, kMeta = 0x10000000,
                   kKeypad = 0x20000000;

}  // namespace

const char* destinationName(AssistantDestination destination) { return kDestinations[static_cast<int>(destination)]; }

std::optional<AssistantDestination> destinationFromName(const QString& name) {
  for (int i = 0; i < 7; ++i) {
    if (name == QLatin1String(kDestinations[i])) return static_cast<AssistantDestination>(i);
  }
  return std::nullopt;
}

const char* settingsTabName(AssistantSettingsTab tab) { return kTabs[static_cast<int>(tab)]; }

std::optional<AssistantSettingsTab> settingsTabFromName(const QString& name) {
  for (int i = 0; i < 5; ++i) {
    if (name == QLatin1String(kTabs[i])) return static_cast<AssistantSettingsTab>(i);
  }
  return std::nullopt;
}

void WorkspaceNavigation::select(AssistantDestination destination, std::optional<int64_t> preferredFileDevice) {
  if (clearNotices_) clearNotices_();
  destination_ = destination == AssistantDestination::remotePreferences ? AssistantDestination::settings : destination;
  if (destination == AssistantDestination::fileSharing) preferredFileDevice_ = preferredFileDevice;
  if (destination == AssistantDestination::remotePreferences) tab_ = AssistantSettingsTab::remote;
  if (destination == AssistantDestination::settings) tab_ = AssistantSettingsTab::general;
}

void WorkspaceNavigation::selectDevice(const DesktopRemoteComputer& computer) {
  const std::string key = desktopComputerKey(computer);
  const bool again = destination_ == AssistantDestination::overview && selectedKey_ == key;
  if (!again && clearNotices_) clearNotices_();
  selectedKey_ = key;
  destination_ = AssistantDestination::overview;
}

void WorkspaceNavigation::openPermissions() {
  if (clearNotices_) clearNotices_();
  destination_ = AssistantDestination::settings;
  tab_ = AssistantSettingsTab::device;
}

void WorkspaceNavigation::openAccount() {
  if (clearNotices_) clearNotices_();
  destination_ = AssistantDestination::settings;
  tab_ = AssistantSettingsTab::about;
}

bool WorkspaceNavigation::handleShortcut(const ShortcutKey& key) {
  if (!key.press || key.autoRepeat) return false;
  if ((key.modifiers & kControl) == 0 || (key.modifiers & (kMeta | kAlt | kShift | kKeypad)) != 0) return false;
  static constexpr AssistantDestination kByDigit[] = {
      AssistantDestination::overview,      AssistantDestination::fileSharing, AssistantDestination::transfers,
      AssistantDestination::remoteControl, AssistantDestination::fileSharing, AssistantDestination::hostControlled};
  if (key.key >= kKey0 && key.key <= kKey5) {
    select(kByDigit[key.key - kKey0]);
    return true;
  }
  if (key.key == kKeyComma) {
    select(AssistantDestination::settings);
    return true;
  }
  return false;
}

std::optional<DesktopRemoteComputer> WorkspaceNavigation::overviewComputer(
    const std::vector<DesktopRemoteComputer>& devices) const {
  if (selectedKey_) {
    for (const auto& c : devices) {
      if (desktopComputerKey(c) == *selectedKey_) return c;
    }
  }
  for (const auto& c : devices) {
    if (!c.waitingForLogin && !c.offline) return c;
  }
  if (!devices.empty()) return devices.front();
  return std::nullopt;
}

std::vector<DesktopRemoteComputer> workspaceDevices(const std::vector<DesktopRemoteComputer>& directory,
                                                    const std::optional<DesktopRemoteComputer>& viewed,
                                                    const std::optional<DesktopRemoteComputer>& borrowed) {
  std::vector<DesktopRemoteComputer> out;
  std::vector<std::string> keys;
  auto place = [&](const DesktopRemoteComputer& c) {
    const std::string key = desktopComputerKey(c);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      out[static_cast<size_t>(it - keys.begin())] = c;
      return;
    }
    keys.push_back(key);
    out.push_back(c);
  };
  for (const auto& c : directory) place(c);
  const size_t listed = keys.size();
  auto listedKey = [&](const std::string& key) {
    return std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(listed), key) !=
           keys.begin() + static_cast<std::ptrdiff_t>(listed);
  };
  if (viewed && !listedKey(desktopComputerKey(*viewed))) place(*viewed);
  if (borrowed && !listedKey(desktopComputerKey(*borrowed)) &&
      (!viewed || desktopComputerKey(*viewed) != desktopComputerKey(*borrowed))) {
    place(*borrowed);
  }
  return out;
}

int workspaceSidebarWidth(double availableWidth) { return availableWidth >= 800 ? 220 : 176; }

}  // namespace velmora
