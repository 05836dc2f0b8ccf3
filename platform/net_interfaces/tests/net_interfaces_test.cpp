// Adapter facts from a tree laid out like /sys/class/net: entries are links into a device tree.
#include "platform/net_interfaces.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

std::vector<std::string> names(const std::vector<NetAdapter>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) out.push_back(a.name);
  return out;
}

TEST(NetAdapters, LinkedEntriesWithADeviceInNameOrder) {
  TempDir dir;
  const fs::path devices = dir / "devices";
  const fs::path net = dir / "class-net";
  fs::create_directories(net);
  // name, has a device link, its wireless marker
  auto adapter = [&](const std::string& name, bool device, const char* wireless) {
    const fs::path real = devices / name;
    writeFile(real / "ifindex", "7\n");
    writeFile(real / "operstate", "up\n");
    writeFile(real / "speed", "1000\n");
    if (device) fs::create_directory_symlink(devices / ("pci-" + name), real / "device");
    if (device) fs::create_directories(devices / ("pci-" + name));
    if (wireless) fs::create_directories(real / wireless);
    fs::create_directory_symlink(real, net / name);
  };
  adapter("wlp4s0", true, "wireless");
  adapter("Enp3s0", true, nullptr);
  adapter("enp2s0", true, nullptr);
  adapter("wlx0", true, "phy80211");
  adapter("br0", false, nullptr);
  adapter(".hidden0", true, nullptr);
  // A device link that leads nowhere is no device.
  writeFile(devices / "dangling" / "operstate", "up\n");
  fs::create_directory_symlink(devices / "gone", devices / "dangling" / "device");
  fs::create_directory_symlink(devices / "dangling", net / "dangling");
  // Neither a plain file nor a link to nothing is an adapter.
  writeFile(net / "bonding_masters", "\n");
  fs::create_symlink(devices / "nothing", net / "stale");

  const auto adapters = readNetAdapters(net.string());
  EXPECT_EQ(names(adapters), (std::vector<std::string>{"enp2s0", "Enp3s0", "wlp4s0", "wlx0"}));
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_FALSE(adapters[0].wireless);
  EXPECT_TRUE(adapters[2].wireless);
  EXPECT_TRUE(adapters[3].wireless);
  // The facts as written, for the caller to read.
  EXPECT_EQ(adapters[0].ifindex, "7\n");
  EXPECT_EQ(adapters[0].operstate, "up\n");
  EXPECT_EQ(adapters[0].speed, "1000\n");
  EXPECT_EQ(readNetAdapters((net / "").string()).size(), 4u);
}

TEST(NetAdapters, UnreadableFactsAreEmptyAndLongOnesCut) {
  TempDir dir;
  fs::create_directories(dir / "eth0" / "device");
  fs::create_directories(dir / "eth0" / "speed");  // a folder, not a fact
  writeFile(dir / "eth0" / "operstate", std::string(300, 'u'));
  const auto adapters = readNetAdapters(dir.path().string());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].ifindex, "");
  EXPECT_EQ(adapters[0].speed, "");
  EXPECT_EQ(adapters[0].operstate, std::string(256, 'u'));
  EXPECT_FALSE(adapters[0].wireless);
  EXPECT_TRUE(readNetAdapters((dir / "missing").string()).empty());
}

}  // namespace
}  // namespace velmora::platform
