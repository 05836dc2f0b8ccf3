// The account's computer list as the service sends it: which entries are kept, in which order,
// what each field means, and replies that cannot be read fail as a whole with a format error.
#include "domain/session/desktop_computer_list.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::ordered_json;

ordered_json entry(int64_t id, const std::string& deviceId, const std::string& status, ordered_json extra = {}) {
  ordered_json e = {{"id", id},
                    {"device_id", deviceId},
                    {"platform", "windows"},
                    {"status", status},
                    {"name", "电脑" + std::to_string(id)}};
  if (extra.is_object()) e.update(extra);
  return e;
}

std::vector<int64_t> ids(const std::vector<DesktopRemoteComputer>& list) {
  std::vector<int64_t> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(DesktopComputerList, KeepsOtherUpOrSavedComputersOnlineFirst) {
  ordered_json data = {{"computers",
                        {
                            entry(1, "d1", "offline", {{"saved", true}}),
                            entry(2, "own", "online"),
                            entry(3, "d3", "offline", {{"prelogin_online", true}}),
                            entry(4, "d4", "online", {{"platform", "linux"}}),
                            entry(5, "d5", "online"),
                            entry(6, "d6", "offline"),
                            entry(7, "d7", "busy", {{"saved", true}}),
                            entry(8, "d8", "online", {{"platform", " macos "}}),
                            ordered_json{{"id", 9}, {"platform", "windows"}, {"status", "online"}},
                        }}};
  auto list = readDesktopComputerList(data, "own", false);
  // Online in the service's order, then waiting for login, then the saved offline ones; this
  // computer, linux, unsaved offline and entries without a device id are dropped.
  EXPECT_EQ(ids(list), (std::vector<int64_t>{5, 8, 3, 1, 7}));
  EXPECT_EQ(list[1].platform, "macos");
  EXPECT_TRUE(list[2].waitingForLogin);
  EXPECT_TRUE(list[2].offline);
  EXPECT_FALSE(list[3].waitingForLogin);
  EXPECT_TRUE(list[4].offline) << "any status but online is offline";
}

TEST(DesktopComputerList, FieldsFollowStatusKeysAndCapabilities) {
  ordered_json caps = {"native_rtc_host", "peripheral_keyboard", "peripheral_mouse", 5};
  ordered_json data = {
      {"computers",
       {
           entry(1, " d1 ", "online",
                 {{"remote_public_key", " key "},
                  {"remote_status", "ready"},
                  {"remote_capabilities", caps},
                  {"wake_on_lan_mac", " aa:bb "},
                  {"name", "  书房  "}}),
           entry(2, "d2", "offline",
                 {{"saved", true},
                  {"remote_public_key", "stale"},
                  {"remote_status", "ready"},
                  {"remote_capabilities", caps},
                  {"wake_on_lan_mac", "  "}}),
           entry(3, "d3", "online", {{"remote_status", "ready"}, {"remote_capabilities", "native_rtc_host"}}),
       }}};
  auto without = readDesktopComputerList(data, "own", false);
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without[0].deviceId, "d1");
  EXPECT_EQ(without[0].name, "书房");
  EXPECT_EQ(without[0].remotePublicKey, "key");
  EXPECT_TRUE(without[0].remoteReady);
  EXPECT_TRUE(without[0].nativeRtcHost);
  EXPECT_TRUE(without[0].wakeable);
  EXPECT_FALSE(without[0].peripheralKeyboard) << "no peripheral viewer program";
  // An offline computer never keeps its key, is never ready and lends nothing.
  const auto& offline = without[2];
  EXPECT_EQ(offline.id, 2);
  EXPECT_EQ(offline.remotePublicKey, "");
  EXPECT_FALSE(offline.remoteReady);
  EXPECT_FALSE(offline.wakeable);
  EXPECT_FALSE(without[1].remoteReady) << "ready without a public key";
  EXPECT_FALSE(without[1].nativeRtcHost) << "capabilities that are not a list";

  auto with = readDesktopComputerList(data, "own", true);
  EXPECT_TRUE(with[0].peripheralKeyboard);
  EXPECT_TRUE(with[0].peripheralMouse);
  EXPECT_FALSE(with[2].peripheralKeyboard);
  EXPECT_FALSE(with[1].peripheralMouse) << "no public key";
}

TEST(DesktopComputerList, UnreadableRepliesFailAsAWhole) {
  const std::vector<ordered_json> bad = {
      ordered_json::array(),
      {{"computers", "none"}},
      {{"computers", {5}}},
      {{"computers", {entry(1, "d1", "online"), ordered_json{{"id", "2"}, {"device_id", "d2"}}}}},
      {{"computers", {ordered_json{{"id", 2.5}, {"device_id", "d2"}}}}},
      {{"computers", {entry(1, "d1", "online", {{"name", 7}})}}},
      // Even an entry that would be dropped fails the read when a text member has another kind.
      {{"computers", {entry(1, "own", "online", {{"platform", true}})}}},
  };
  for (const auto& data : bad) {
    EXPECT_THROW(readDesktopComputerList(data, "own", false), DesktopComputerListFormatError) << data.dump();
  }
  EXPECT_TRUE(readDesktopComputerList(ordered_json::object(), "own", false).empty());
  EXPECT_TRUE(readDesktopComputerList({{"computers", nullptr}}, "own", false).empty());
}

TEST(DesktopComputerList, KeyIsTheDeviceIdElseTheNumericId) {
  DesktopRemoteComputer c;
  c.id = 42;
  EXPECT_EQ(desktopComputerKey(c), "42");
  c.deviceId = "dev-42";
  EXPECT_EQ(desktopComputerKey(c), "dev-42");
}

}  // namespace
}  // namespace velmora
