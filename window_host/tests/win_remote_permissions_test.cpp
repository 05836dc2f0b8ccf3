// The remote-permissions channel over sysfs and interface fixtures, called by the app's adapter
// through the in-process messenger.
#include "win_remote_permissions.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::awaitTask;
using testing_support::TempDir;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One input device as the kernel lists its capability bitmaps.
void inputDevice(const fs::path& root, const std::string& event, const std::string& ev, const std::string& key,
                 const std::string& rel = "0", const std::string& abs = "0") {
  const fs::path caps = root / event / "device" / "capabilities";
  writeFile(caps / "ev", ev + "\n");
  writeFile(caps / "key", key + "\n");
  writeFile(caps / "rel", rel + "\n");
  writeFile(caps / "abs", abs + "\n");
}

// Bitmaps taken from real devices.
const char* kKeyboardKeys = "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe";
const char* kPowerButtonKeys = "10000000000000 0";
const char* kMouseKeys = "1f0000 0 0 0 0";

void netInterface(const fs::path& root, const std::string& name, const std::string& type, const std::string& mac,
                  bool hardware) {
  writeFile(root / name / "type", type + "\n");
  writeFile(root / name / "address", mac + "\n");
  if (hardware) fs::create_directories(root / name / "device");
}

TEST(RemotePermissionsTest, KeyboardAndMouseFollowUdevRules) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> devices;
    bool keyboard;
    bool mouse;
  };
  const Case cases[] = {
      {"keyboard and mouse",
       [](const fs::path& r) {
         inputDevice(r, "event0", "120013", kKeyboardKeys);
         inputDevice(r, "event1", "17", kMouseKeys, "1943");
       },
       true, true},
      {"no mouse: keyboard only", [](const fs::path& r) { inputDevice(r, "event0", "120013", kKeyboardKeys); }, true,
       false},
      {"power button is no keyboard", [](const fs::path& r) { inputDevice(r, "event2", "3", kPowerButtonKeys); }, false,
       false},
      {"touchpad is no mouse",
       [](const fs::path& r) { inputDevice(r, "event3", "b", "e520 10000 0 0 0 0", "0", "660800011000003"); }, false,
       false},
      {"virtual tablet is a mouse", [](const fs::path& r) { inputDevice(r, "event4", "1f", kMouseKeys, "0", "3"); },
       false, true},
      {"relative axes without buttons", [](const fs::path& r) { inputDevice(r, "event5", "7", "0", "3"); }, false,
       false},
      {"not an event node", [](const fs::path& r) { inputDevice(r, "mouse0", "17", kMouseKeys, "3"); }, false, false},
      {"garbled bitmap", [](const fs::path& r) { inputDevice(r, "event6", "zz", kKeyboardKeys); }, false, false},
      {"no devices", [](const fs::path&) {}, false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "input");
    c.devices(dir.path() / "input");
    const PeripheralPresence p = detectPeripherals((dir.path() / "input").string());
    EXPECT_EQ(p.keyboard, c.keyboard) << c.name;
    EXPECT_EQ(p.mouse, c.mouse) << c.name;
  }
  EXPECT_FALSE(detectPeripherals("/nonexistent/input").keyboard);
}

TEST(RemotePermissionsTest, WakeAddressIsThePhysicalAdapterThatHoldsTheAddress) {
  TempDir dir;
  const fs::path net = dir.path() / "net";
  netInterface(net, "veth0", "1", "02:42:ac:11:00:02", false);
  netInterface(net, "lo", "772", "00:00:00:00:00:00", false);
  netInterface(net, "wlp2s0", "1", "3C:A9:F4:1B:7E:D0", true);
  netInterface(net, "enp3s0", "1", "54:e1:ad:00:aa:01", true);
  netInterface(net, "bad0", "1", "54:e1:ad:00:aa", true);
  RemotePermissionSources sources;
  sources.netClassRoot = net.string();
  sources.addresses = [] {
    return std::vector<InterfaceAddress>{{"lo", "127.0.0.1"},    {"veth0", "172.17.0.2"}, {"wlp2s0", "192.168.1.20"},
                                         {"enp3s0", "10.0.0.5"}, {"bad0", "10.0.0.9"},    {"../lo", "10.0.0.7"},
                                         {"gone0", "10.0.0.8"}};
  };
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20", "3c:a9:f4:1b:7e:d0"},  // Wi-Fi, in lower case
      {"10.0.0.5", "54:e1:ad:00:aa:01"},
      {"172.17.0.2", ""},  // virtual
      {"127.0.0.1", ""},   // loopback
      {"10.0.0.9", ""},    // unreadable address
      {"10.0.0.7", ""},    // a name that leaves the folder
      {"10.0.0.8", ""},    // no sysfs entry
      {"10.0.0.99", ""},   // held by nobody
      {"fe80::1", ""},
      {"my-host.local", ""},
      {"192.168.1.20 ", ""},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(findWakeAddress(address, sources), expected) << address;
  }
}

class RemotePermissionsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "input");
    inputDevice(dir.path() / "input", "event0", "120013", kKeyboardKeys);
    netInterface(dir.path() / "net", "wlan0", "1", "AA:BB:CC:DD:EE:0F", true);
    RemotePermissionSources sources;
    sources.inputClassRoot = (dir.path() / "input").string();
    sources.netClassRoot = (dir.path() / "net").string();
    sources.addresses = [] { return std::vector<InterfaceAddress>{{"wlan0", "192.168.7.3"}}; };
    RegisterWindowsRemotePermissions(messenger.hostSide(), sources);
  }
  MethodResponse call(const std::string& method, EncodableValue argument = {}) {
    return awaitTask([](channels::MethodChannel* c, std::string m, EncodableValue a) -> QCoro::Task<MethodResponse> {
      co_return co_await c->respond(std::move(m), std::move(a));
    }(&raw, method, std::move(argument)));
  }
  TempDir dir;
  channels::InProcessMessenger messenger;
  channels::MethodChannel raw{messenger.appSide(), "com.velmora.desktop/remote_permissions"};
};

TEST_F(RemotePermissionsChannelTest, TheAppReadsGrantedPermissionsAndTheDevicesPresent) {
  PlatformRemoteHostAdapter adapter(messenger.appSide(), [] { return true; });
  EXPECT_EQ(awaitTask(adapter.capabilities()),
            (RemoteHostCapabilities{true, true, true, true, true, false, std::nullopt}));
  EXPECT_EQ(awaitTask(adapter.wakeAddress(QStringLiteral("http://192.168.7.3:41000"))),
            QStringLiteral("aa:bb:cc:dd:ee:0f"));
  EXPECT_EQ(awaitTask(adapter.wakeAddress(QStringLiteral("http://localhost:41000"))), QString());
}

TEST_F(RemotePermissionsChannelTest, RequestsAnswerNullAndOtherArgumentsNoAddress) {
  for (int round = 0; round < 2; ++round) {
    for (const char* method : {"requestScreenCapture", "requestAccessibility", "requestInputMonitoring"}) {
      const MethodResponse r = call(method);
      ASSERT_EQ(r.kind, MethodResponse::Kind::kSuccess) << method;
      EXPECT_TRUE(r.value.isNull()) << method;
    }
  }
  const MethodResponse number = call("wakeAddress", EncodableValue(int64_t{3232237315}));
  ASSERT_EQ(number.kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(number.value.as<std::string>(), "");
  EXPECT_EQ(call("grantEverything").kind, MethodResponse::Kind::kNotImplemented);
}

TEST(RemotePermissionsSystemTest, ThisComputersReadingHasTheFiveMembers) {
  channels::InProcessMessenger messenger;
  RegisterWindowsRemotePermissions(messenger.hostSide());
  PlatformRemoteHostAdapter adapter(messenger.appSide(), [] { return true; });
  const RemoteHostCapabilities c = awaitTask(adapter.capabilities());
  EXPECT_TRUE(c.screenCapture && c.accessibility && c.inputMonitoring);
  EXPECT_FALSE(c.failureCode.has_value());
  EXPECT_EQ(awaitTask(adapter.wakeAddress(QStringLiteral("http://127.0.0.1:1"))), QString());
}

}  // namespace
}  // namespace velmora::host
