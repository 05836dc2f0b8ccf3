// The signed-in workspace's navigation: every way to reach each destination, the settings tab
// and the shared pool's device each sets, when the page notices are cleared, the shortcut
// rules, the computer list and the overview's computer, and the 20-s refresh on the clock.
#include "presentation/workspace/workspace_navigation.h"

#include <gtest/gtest.h>

#include <Qt>

#include "presentation/workspace/workspace_device_refresh.h"

namespace velmora {
namespace {

using D = AssistantDestination;
using T = AssistantSettingsTab;

DesktopRemoteComputer deviceComputer(int64_t id, std::string deviceId, bool offline = false, bool waiting = false,
                                     std::string name = {}) {
  DesktopRemoteComputer c;
  c.id = id;
  c.deviceId = std::move(deviceId);
  c.offline = offline || waiting;
  c.waitingForLogin = waiting;
  c.name = name.empty() ? "电脑" + std::to_string(id) : name;
  return c;
}

struct Fixture {
  int cleared = 0;
  WorkspaceNavigation nav{[this] { ++cleared; }};
};

TEST(WorkspaceNavigation, EveryWayToEachDestination) {
  struct Case {
    const char* what;
    std::function<void(WorkspaceNavigation&)> act;
    D destination;
    T tab;
    std::optional<int64_t> preferred;
  };
  // Each case starts from settings at the files tab with a preferred device, so that what a
  // step leaves alone shows.
  const std::vector<Case> cases = {
      {"sidebar file sharing", [](auto& n) { n.select(D::fileSharing); }, D::fileSharing, T::files, std::nullopt},
      {"overview file action", [](auto& n) { n.select(D::fileSharing, 42); }, D::fileSharing, T::files, 42},
      {"transfers", [](auto& n) { n.select(D::transfers); }, D::transfers, T::files, 7},
      {"all devices", [](auto& n) { n.select(D::remoteControl); }, D::remoteControl, T::files, 7},
      {"host page", [](auto& n) { n.select(D::hostControlled); }, D::hostControlled, T::files, 7},
      {"overview", [](auto& n) { n.select(D::overview); }, D::overview, T::files, 7},
      {"settings button", [](auto& n) { n.select(D::settings); }, D::settings, T::general, 7},
      {"remote preferences", [](auto& n) { n.select(D::remotePreferences); }, D::settings, T::remote, 7},
      {"account button", [](auto& n) { n.openAccount(); }, D::settings, T::about, 7},
      {"open permissions", [](auto& n) { n.openPermissions(); }, D::settings, T::device, 7},
      {"a computer", [](auto& n) { n.selectDevice(deviceComputer(3, "pc-3")); }, D::overview, T::files, 7},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.nav.select(D::fileSharing, 7);
    f.nav.select(D::settings);
    f.nav.setSettingsTab(T::files);
    f.cleared = 0;
    c.act(f.nav);
    EXPECT_EQ(f.nav.destination(), c.destination) << c.what;
    EXPECT_EQ(f.nav.settingsTab(), c.tab) << c.what;
    EXPECT_EQ(f.nav.preferredFileDevice(), c.preferred) << c.what;
    EXPECT_EQ(f.cleared, 1) << c.what << ": every navigation clears the page notices";
  }
}

TEST(WorkspaceNavigation, StartsAtTheOverviewAndKeepsATabChosenInsideSettings) {
  Fixture f;
  EXPECT_EQ(f.nav.destination(), D::overview);
  EXPECT_EQ(f.nav.settingsTab(), T::general);
  EXPECT_FALSE(f.nav.selectedKey());
  f.nav.select(D::remotePreferences);
  f.nav.setSettingsTab(T::about);
  EXPECT_EQ(f.cleared, 1) << "a tab change keeps the notices";
  f.nav.select(D::transfers);
  EXPECT_EQ(f.nav.settingsTab(), T::about);
}

TEST(WorkspaceNavigation, PressingTheShownComputerAgainKeepsTheNotices) {
  Fixture f;
  const auto a = deviceComputer(1, "pc-1");
  const auto b = deviceComputer(2, "");
  f.nav.selectDevice(a);  // shown only by default until now
  EXPECT_EQ(f.cleared, 1);
  f.nav.selectDevice(a);
  EXPECT_EQ(f.cleared, 1);
  f.nav.selectDevice(b);
  EXPECT_EQ(f.cleared, 2);
  EXPECT_EQ(f.nav.selectedKey(), std::optional<std::string>("2")) << "keyed by the numeric id without a device id";
  f.nav.select(D::transfers);
  f.nav.selectDevice(b);  // the same computer from another page
  EXPECT_EQ(f.cleared, 4);
  EXPECT_EQ(f.nav.destination(), D::overview);
}

TEST(WorkspaceNavigation, ShortcutsNeedControlAloneOnAMainRowKeyAndAFirstPress) {
  const unsigned ctrl = Qt::ControlModifier;
  struct Case {
    ShortcutKey key;
    std::optional<D> destination;
  };
  const std::vector<Case> cases = {
      {{true, false, Qt::Key_0, ctrl}, D::overview},
      {{true, false, Qt::Key_1, ctrl}, D::fileSharing},
      {{true, false, Qt::Key_2, ctrl}, D::transfers},
      {{true, false, Qt::Key_3, ctrl}, D::remoteControl},
      {{true, false, Qt::Key_4, ctrl}, D::fileSharing},
      {{true, false, Qt::Key_5, ctrl}, D::hostControlled},
      {{true, false, Qt::Key_Comma, ctrl}, D::settings},
      {{true, false, Qt::Key_6, ctrl}, std::nullopt},
      {{true, false, Qt::Key_1, ctrl | Qt::ShiftModifier}, std::nullopt},
      {{true, false, Qt::Key_1, ctrl | Qt::AltModifier}, std::nullopt},
      {{true, false, Qt::Key_1, ctrl | Qt::MetaModifier}, std::nullopt},
      {{true, false, Qt::Key_1, ctrl | Qt::KeypadModifier}, std::nullopt},
      {{true, false, Qt::Key_1, Qt::NoModifier}, std::nullopt},
      {{true, false, Qt::Key_1, Qt::MetaModifier}, std::nullopt},
      {{true, true, Qt::Key_1, ctrl}, std::nullopt},
      {{false, false, Qt::Key_1, ctrl}, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.nav.select(D::settings, std::nullopt);
    f.nav.setSettingsTab(T::about);
    f.nav.select(D::fileSharing, 9);
    f.nav.select(D::hostControlled);
    f.cleared = 0;
    const bool handled = f.nav.handleShortcut(c.key);
    const std::string what = "key " + std::to_string(c.key.key) + " modifiers " + std::to_string(c.key.modifiers) +
                             (c.key.autoRepeat ? " repeat" : "") + (c.key.press ? "" : " release");
    EXPECT_EQ(handled, c.destination.has_value()) << what;
    EXPECT_EQ(f.nav.destination(), c.destination.value_or(D::hostControlled)) << what;
    EXPECT_EQ(f.cleared, handled ? 1 : 0) << what;
    if (c.destination == D::fileSharing) {
      EXPECT_FALSE(f.nav.preferredFileDevice()) << what;
    }
    if (c.destination == D::settings) {
      EXPECT_EQ(f.nav.settingsTab(), T::general);
    }
  }
}

TEST(WorkspaceNavigation, OverviewComputerIsTheSelectedThenFirstUpThenFirst) {
  Fixture f;
  const auto waiting = deviceComputer(1, "w", false, true);
  const auto offline = deviceComputer(2, "o", true);
  const auto up = deviceComputer(3, "u");
  EXPECT_FALSE(f.nav.overviewComputer({}));
  EXPECT_EQ(f.nav.overviewComputer({waiting, offline})->id, 1);
  EXPECT_EQ(f.nav.overviewComputer({waiting, offline, up})->id, 3);
  f.nav.selectDevice(offline);
  EXPECT_EQ(f.nav.overviewComputer({waiting, offline, up})->id, 2);
  // A selected computer that left the list falls back to the first one that is up.
  EXPECT_EQ(f.nav.overviewComputer({waiting, up})->id, 3);
}

TEST(WorkspaceDevices, OneEntryPerKeyAtItsFirstPlaceAndTheViewedOrBorrowedStayListed) {
  const auto a = deviceComputer(1, "a");
  auto a2 = deviceComputer(9, "a", false, false, "新名字");
  const auto b = deviceComputer(2, "");
  const auto c = deviceComputer(3, "c");
  const auto d = deviceComputer(4, "d");
  auto list = workspaceDevices({a, b, a2}, std::nullopt, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "新名字") << "a later duplicate replaces the first at its place";
  EXPECT_EQ(list[1].id, 2);
  list = workspaceDevices({a}, c, d);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, 3);
  EXPECT_EQ(list[2].id, 4);
  EXPECT_EQ(workspaceDevices({a}, a, a).size(), 1u);
  EXPECT_EQ(workspaceDevices({}, c, c).size(), 1u) << "the borrowed computer is the viewed one";
}

TEST(WorkspaceLayout, SidebarIs220FromAWidthOf800Up) {
  EXPECT_EQ(workspaceSidebarWidth(799.5), 176);
  EXPECT_EQ(workspaceSidebarWidth(800), 220);
  EXPECT_EQ(workspaceSidebarWidth(1280), 220);
}

TEST(WorkspaceDeviceRefresh, OnceAtStartEvery20sNoneWhileHiddenAndAtOnceOnReturn) {
  ManualClock clock;
  std::vector<bool> refreshes;  // the silent flag of each
  int permissionReads = 0;
  auto refresh = std::make_unique<WorkspaceDeviceRefresh>(
      clock, [&](bool silent) { refreshes.push_back(silent); }, [&] { ++permissionReads; });
  refresh->start();
  EXPECT_EQ(refreshes, (std::vector<bool>{false}));
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(refreshes.size(), 1u);
  clock.advance(std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true, true}));

  refresh->setForeground(false);
  EXPECT_FALSE(refresh->timerRunning());
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(permissionReads, 0);

  refresh->setForeground(true);
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(permissionReads, 1);
  refresh->setForeground(true);  // no change, no extra load
  EXPECT_EQ(refreshes.size(), 4u);
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(refreshes.size(), 5u);
  // Ending with the timer running leaves nothing behind.
  refresh.reset();
  clock.advance(std::chrono::seconds(40));
  EXPECT_EQ(refreshes.size(), 5u);
}

TEST(WorkspaceDeviceRefresh, HiddenAtStartLoadsOnceAndWaitsForTheForeground) {
  ManualClock clock;
  int loads = 0;
  WorkspaceDeviceRefresh refresh(
      clock, [&](bool) { ++loads; }, nullptr);
  refresh.setForeground(false);
  refresh.start();
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(loads, 1);
  refresh.setForeground(true);
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(refresh.timerRunning());
}

}  // namespace
}  // namespace velmora
