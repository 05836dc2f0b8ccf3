#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// The workspace's pages, in their declared order. remotePreferences is never current: it opens
// settings at the remote tab.
enum class AssistantDestination {
  overview,
  fileSharing,
  transfers,
  remoteControl,
  hostControlled,
  settings,
  remotePreferences
};
enum class AssistantSettingsTab { general, remote, files, device, about };

const char* destinationName(AssistantDestination destination);
std::optional<AssistantDestination> destinationFromName(const QString& name);
const char* settingsTabName(AssistantSettingsTab tab);
std::optional<AssistantSettingsTab> settingsTabFromName(const QString& name);

// A key event as the page area's focus sees it.
struct ShortcutKey {
  bool press = true;
  bool autoRepeat = false;
  int key = 0;             // Qt::Key
  unsigned modifiers = 0;  // Qt::KeyboardModifiers
};

// The navigation state of the signed-in window: where the user is, which settings tab is shown,
// which computer the overview shows and which device the shared pool page opens on. Lives as
// long as the signed-in workspace; every navigation but a re-press of the shown computer clears
// the pages' notices.
class WorkspaceNavigation {
 public:
  explicit WorkspaceNavigation(std::function<void()> clearNotices) : clearNotices_(std::move(clearNotices)) {}

  AssistantDestination destination() const { return destination_; }
  AssistantSettingsTab settingsTab() const { return tab_; }
  const std::optional<std::string>& selectedKey() const { return selectedKey_; }
  const std::optional<int64_t>& preferredFileDevice() const { return preferredFileDevice_; }

  void select(AssistantDestination destination, std::optional<int64_t> preferredFileDevice = std::nullopt);
  void selectDevice(const DesktopRemoteComputer& computer);
  // The open-permissions action: settings at the device tab.
  void openPermissions();
  // The sidebar's account button: settings at the about tab.
  void openAccount();
  // A tab chosen inside the settings panel; keeps the notices.
  void setSettingsTab(AssistantSettingsTab tab) { tab_ = tab; }
  // Handled when it is a first press with Control alone (no Meta, Alt, Shift or keypad) on a
  // main-row digit 0-5 or the comma.
  bool handleShortcut(const ShortcutKey& key);

  // The computer the overview shows: the selected one, else the first that is up, else the
  // first listed, else none.
  std::optional<DesktopRemoteComputer> overviewComputer(const std::vector<DesktopRemoteComputer>& devices) const;

 private:
  std::function<void()> clearNotices_;
  AssistantDestination destination_ = AssistantDestination::overview;
  AssistantSettingsTab tab_ = AssistantSettingsTab::general;
  std::optional<std::string> selectedKey_;
  std::optional<int64_t> preferredFileDevice_;
};

// The computers the sidebar and the pages list: the directory's, one per key at its first
// place (a later duplicate replaces it there), then the viewed computer and then the computer
// whose keyboard and mouse are borrowed, each while no earlier entry has its key.
std::vector<DesktopRemoteComputer> workspaceDevices(const std::vector<DesktopRemoteComputer>& directory,
                                                    const std::optional<DesktopRemoteComputer>& viewed,
                                                    const std::optional<DesktopRemoteComputer>& borrowed);

// 220 from a width of 800 up, else 176.
int workspaceSidebarWidth(double availableWidth);

}  // namespace velmora
