// The portal's desktop settings on a private bus: the real xdg-desktop-portal with its GTK
// backend (on an X server of its own) over the keyfile settings of a fresh folder, changed with
// gsettings; and a bus without a portal. Driven by the GLib main context of the test's thread.
#include "platform/desktop_settings.h"

#include <chrono>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace velmora::platform {

void PrintTo(const DesktopSettingsValues& v, std::ostream* os) {
  *os << "{animations " << (v.animationsEnabled ? "on" : "off") << ", text scale " << v.textScale << "}";
}

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::XvfbServer;

// Runs this thread's main context until `done()` holds or the time-out passed.
template <typename Pred>
bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// What a source reported.
struct Heard {
  std::vector<DesktopSettingsValues> changes;
  int reads = 0;
};

DesktopSettingsSource::Events recording(const std::shared_ptr<Heard>& heard) {
  return {.changed = [heard](const DesktopSettingsValues& v) { heard->changes.push_back(v); },
          .read = [heard] { ++heard->reads; }};
}

GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A session bus that starts nothing by itself: the portal must not pull in the document portal,
// the keyring or anything else installed on the machine.
class QuietBus {
 public:
  explicit QuietBus(const TempDir& dir)
      : daemon_(
            [&] {
              testing_support::writeFile(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + dir.path().string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
              return std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                                              "--nofork", "--nopidfile", "--print-address=1"};
            }(),
            ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true}) {
    std::optional<std::string> address = daemon_.readLine(std::chrono::seconds(10));
    if (!address) throw std::runtime_error("dbus-daemon did not start: " + daemon_.stderrNow());
    address_ = *address;
  }
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

// Whether `name` gets an owner on the bus in time (watched, not polled).
bool waitForOwner(const std::string& address, const char* name) {
  GDBusConnection* watcher = connect(address);
  if (!watcher) return false;
  bool owned = false;
  const guint watch = g_bus_watch_name_on_connection(
      watcher, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr,
      &owned, nullptr);
  runUntil([&] { return owned; });
  g_bus_unwatch_name(watch);
  g_dbus_connection_close_sync(watcher, nullptr, nullptr);
  g_object_unref(watcher);
  return owned;
}

class PortalDesktopSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    bus_ = std::make_unique<QuietBus>(dir_);
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"DISPLAY", xvfb_.display()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CURRENT_DESKTOP", "gnome"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"}};
  }

  // Both portal programs, the backend first: the portal looks for it once, as it starts.
  void startPortal() {
    const ChildProcess::Options options{.env = env_, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true};
    backend_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal-gtk", "-r"}, options);
    ASSERT_TRUE(waitForOwner(bus_->address(), "org.freedesktop.impl.portal.desktop.gtk"))
        << "xdg-desktop-portal-gtk did not start: " << backend_->stderrNow();
    portal_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "-r"}, options);
    ASSERT_TRUE(waitForOwner(bus_->address(), "org.freedesktop.portal.Desktop"))
        << "xdg-desktop-portal did not start: " << portal_->stderrNow();
  }

  void gsettings(const std::string& key, const std::string& value) {
    ChildProcess set({"/usr/bin/gsettings", "set", "org.gnome.desktop.interface", key, value},
                     {.env = env_, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
    ASSERT_EQ(set.wait(std::chrono::seconds(20)), 0) << set.stderrText();
  }

  TempDir dir_;
  TempDir runtime_;
  XvfbServer xvfb_{"320x240x24"};
  std::unique_ptr<QuietBus> bus_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> backend_;
  std::unique_ptr<ChildProcess> portal_;
};

TEST_F(PortalDesktopSettingsTest, ReadsTheStoredValuesAndFollowsTheirChangesFromThePortalOnly) {
  gsettings("enable-animations", "false");
  gsettings("text-scaling-factor", "1.5");
  startPortal();

  auto heard = std::make_shared<Heard>();
  PortalDesktopSettings settings(bus_->address());
  settings.start(recording(heard));
  ASSERT_TRUE(runUntil([&] { return heard->reads == 1; }));
  EXPECT_EQ(settings.values(), (DesktopSettingsValues{.animationsEnabled = false, .textScale = 1.5}));
  ASSERT_FALSE(heard->changes.empty());
  EXPECT_EQ(heard->changes.back(), settings.values());

  // Another program on the bus sends the portal's signal; the bus has routed it before it
  // answers that program's next call, so it would come before the real change below.
  GDBusConnection* spoofer = connect(bus_->address());
  ASSERT_NE(spoofer, nullptr);
  g_dbus_connection_emit_signal(
      spoofer, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      g_variant_new("(ssv)", "org.gnome.desktop.interface", "text-scaling-factor", g_variant_new_double(2.5)), nullptr);
  GVariant* id =
      g_dbus_connection_call_sync(spoofer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_dbus_connection_close_sync(spoofer, nullptr, nullptr);
  g_object_unref(spoofer);

  heard->changes.clear();
  gsettings("text-scaling-factor", "1.25");
  ASSERT_TRUE(runUntil([&] { return !heard->changes.empty(); }));
  EXPECT_EQ(heard->changes.front(), (DesktopSettingsValues{.animationsEnabled = false, .textScale = 1.25}))
      << "the first change heard is the portal's";
  gsettings("enable-animations", "true");
  ASSERT_TRUE(runUntil([&] { return settings.values().animationsEnabled; }));
  EXPECT_EQ(heard->changes.back(), (DesktopSettingsValues{.animationsEnabled = true, .textScale = 1.25}));
  EXPECT_EQ(heard->reads, 1);
}

TEST_F(PortalDesktopSettingsTest, ASourceGoneWithReadsUnderWayHearsNothing) {
  gsettings("text-scaling-factor", "2.0");
  startPortal();
  auto gone = std::make_shared<Heard>();
  auto kept = std::make_shared<Heard>();
  auto first = std::make_unique<PortalDesktopSettings>(bus_->address());
  first->start(recording(gone));
  PortalDesktopSettings second(bus_->address());
  second.start(recording(kept));
  first.reset();  // both of its reads are on their way
  ASSERT_TRUE(runUntil([&] { return kept->reads == 1; }));
  EXPECT_EQ(second.values().textScale, 2.0);
  gsettings("text-scaling-factor", "1.0");
  ASSERT_TRUE(runUntil([&] { return second.values().textScale == 1.0; }));
  EXPECT_TRUE(gone->changes.empty());
  EXPECT_EQ(gone->reads, 0);
}

TEST(PortalDesktopSettingsWithoutPortal, TheDefaultsHold) {
  TempDir dir;
  QuietBus bus(dir);
  const std::string missing = "unix:path=" + (dir / "no-bus").string();
  for (const std::string& address : {bus.address(), missing}) {
    auto heard = std::make_shared<Heard>();
    PortalDesktopSettings settings(address);
    settings.start(recording(heard));
    ASSERT_TRUE(runUntil([&] { return heard->reads == 1; })) << address;
    EXPECT_EQ(settings.values(), DesktopSettingsValues{}) << address;
    EXPECT_TRUE(heard->changes.empty()) << address;
  }
}

}  // namespace
}  // namespace velmora::platform
