// Choosing the LAN address the heartbeat publishes: private addresses of physical adapters that
// are up, wired before wireless, faster first; adapter facts from a /sys/class/net tree.
#include "transport/lan/lan_interface_selection.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "core/clock.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(LanInterfaceSelection, PrivateAddresses) {
  for (const char* yes : {"10.0.0.1", "172.16.0.1", "172.31.255.1", "192.168.1.20"}) {
    EXPECT_TRUE(isPrivateLanAddress(yes)) << yes;
  }
  for (const char* no : {"172.15.0.1", "172.32.0.1", "100.64.0.1", "169.254.1.1", "8.8.8.8", "fd00::1", "x", ""}) {
    EXPECT_FALSE(isPrivateLanAddress(no)) << no;
  }
}

TEST(LanInterfaceSelection, OrderOfCandidates) {
  using K = LanInterfaceKind;
  struct Case {
    std::vector<LanCandidate> candidates;
    QString expected;
  };
  const std::vector<Case> cases = {
      {{{"192.168.1.2", K::ethernet, 100, "eth0"}, {"192.168.1.3", K::ethernet, 1000, "eth1"}}, "192.168.1.3"},
      {{{"192.168.1.2", K::wifi, 300, "wlp2"}, {"192.168.1.3", K::wifi, 300, "wlp1"}}, "192.168.1.3"},
      {{{"192.168.1.2", K::wifi, 1000, "wlan0"}, {"10.0.0.3", K::ethernet, 100, "eth0"}}, "10.0.0.3"},
      {{{"192.168.1.2", K::ethernet, 1000, "vEthernet (WSL)"}, {"10.0.0.3", K::ethernet, 10, "eth0"}}, "10.0.0.3"},
      {{{"192.168.1.2", K::ethernet, 1000, "Hyper-V Switch"}, {"192.168.9.9", K::ethernet, 1000, "tailscale0"}}, ""},
      {{{"100.64.0.1", K::ethernet, 1000, "eth0"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preferredLanAddress(c.candidates), c.expected);
  EXPECT_TRUE(isVirtualAdapterName("docker0"));
  EXPECT_TRUE(isVirtualAdapterName("lo"));
  EXPECT_TRUE(isVirtualAdapterName("wg0"));
  EXPECT_FALSE(isVirtualAdapterName("wlan0"));
  EXPECT_FALSE(isVirtualAdapterName("enp3s0"));
}

TEST(LanInterfaceSelection, AdapterFactsFromSysClassNet) {
  TempDir dir;
  auto adapter = [&](const std::string& name, const std::string& operstate, const std::string& speed, bool device,
                     bool wireless, int index) {
    writeFile(dir / name / "operstate", operstate + "\n");
    writeFile(dir / name / "speed", speed + "\n");
    writeFile(dir / name / "ifindex", std::to_string(index) + "\n");
    if (device) fs::create_directories(dir / name / "device");
    if (wireless) fs::create_directories(dir / name / "wireless");
  };
  adapter("enp3s0", "up", "1000", true, false, 2);
  adapter("wlp4s0", "up", "-1", true, true, 3);
  adapter("enp5s0", "down", "1000", true, false, 4);
  adapter("br0", "up", "1000", false, false, 5);
  auto facts = readLinuxAdapters(QString::fromStdString(dir.path().string()));
  ASSERT_TRUE(facts.count("enp3s0"));
  EXPECT_EQ(facts["enp3s0"].kind, LanInterfaceKind::ethernet);
  EXPECT_EQ(facts["enp3s0"].megabits, 1000);
  EXPECT_EQ(facts["2"].name, "enp3s0");
  EXPECT_EQ(facts["wlp4s0"].kind, LanInterfaceKind::wifi);
  EXPECT_EQ(facts["wlp4s0"].megabits, 0);
  EXPECT_FALSE(facts.count("enp5s0"));
  EXPECT_FALSE(facts.count("br0"));
  EXPECT_TRUE(readLinuxAdapters(QString::fromStdString((dir / "missing").string())).empty());
}

TEST(LanInterfaceSelection, SelectSkipsUnlistedAdaptersAndCachesFactsFor30Seconds) {
  ManualClock clock;
  std::map<QString, LanAdapterFacts> facts = {{"wlan0", {LanInterfaceKind::wifi, 300, "wlan0"}}};
  std::vector<LanSystemInterface> nics = {
      {"eth9", 7, {"192.168.5.5"}}, {"wlan0", 3, {"192.168.1.20"}}, {"docker0", 4, {"172.17.0.1"}}};
  LanInterfaceSelector selector([&] { return nics; }, [&] { return facts; }, &clock);
  EXPECT_EQ(selector.select(), "192.168.1.20");  // eth9 is not a listed physical adapter
  clock.advance(std::chrono::seconds(10));
  selector.select();
  EXPECT_EQ(selector.factReads(), 1);
  clock.advance(std::chrono::seconds(21));
  // Without facts every private address of a non-virtual interface competes, by name.
  facts.clear();
  EXPECT_EQ(selector.select(), "192.168.5.5");
  EXPECT_EQ(selector.factReads(), 2);
  nics = {{"eth0", 2, {"10.1.1.1"}}, {"docker0", 4, {"172.17.0.1"}}};
  EXPECT_EQ(selector.select(), "10.1.1.1");
}

}  // namespace
}  // namespace velmora
