// The computer-list calls over HTTPS against the stand-in, and the device directory reading
// through them: the query, the list as read, the user texts of failed list actions, an
// unreadable list, and a reply that never comes ending on the calls' own time-out.
#include <gtest/gtest.h>

#include "application/session/desktop_device_directory.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;

class DesktopRemoteApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.setComputers(
        test_api::kToken,
        ordered_json::array({
            {{"id", 1}, {"device_id", "own"}, {"platform", "windows"}, {"status", "online"}},
            {{"id", 2},
             {"device_id", "mac-2"},
             {"platform", "macos"},
             {"status", "offline"},
             {"saved", true},
             {"name", "客厅"}},
            {{"id", 3}, {"device_id", "pc-3"}, {"platform", "windows"}, {"status", "online"}, {"name", "书房"}},
        }));
  }
  std::unique_ptr<DesktopRemoteApi> remote() {
    return std::make_unique<WarehouseDesktopRemoteApi>(api->httpClient(), false, false);
  }

  ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
};

TEST_F(DesktopRemoteApiTest, ListsTheOtherComputersWithPreloginIncluded) {
  auto list = awaitTask(remote()->list("own"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "书房");
  EXPECT_EQ(list[1].name, "客厅");
  EXPECT_TRUE(list[1].offline);
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers").back().query, "include_prelogin=1");
}

TEST_F(DesktopRemoteApiTest, ListActionsChangeTheServiceAndFailWithUserTexts) {
  awaitTask(remote()->setSaved(3, true));
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/3/saved").back().json(), (ordered_json{{"saved", true}}));
  awaitTask(remote()->remove(2));
  EXPECT_EQ(awaitTask(remote()->list("own")).size(), 1u);
  try {
    awaitTask(remote()->remove(2));
    FAIL() << "removing a computer twice";
  } catch (const DesktopRemoteFailure& failure) {
    EXPECT_EQ(failure.message(), "删除设备失败（HTTP 404）");
    EXPECT_FALSE(failure.reconnectable());
  }
  standIn.script("PUT", "/warehouse/computers/3/saved",
                 ScriptedReply::json(409, {{"message", " 设备已被其他操作修改 "}}));
  try {
    awaitTask(remote()->setSaved(3, false));
    FAIL() << "a refused save";
  } catch (const DesktopRemoteFailure& failure) {
    EXPECT_EQ(failure.message(), "设备已被其他操作修改");
  }
}

TEST_F(DesktopRemoteApiTest, UnreadableListFailsAsBadDataAndTheDirectoryShowsItsError) {
  ScriptedReply badId = ScriptedReply::json(200, {{"data", {{"computers", {{{"id", "7"}, {"device_id", "x"}}}}}}});
  badId.times = 1;
  standIn.script("GET", "/warehouse/computers", badId);
  try {
    awaitTask(remote()->list("own"));
    FAIL() << "an id that is not a number was read";
  } catch (const AssistantHttpFailure& failure) {
    EXPECT_EQ(failure.kind(), AssistantHttpFailureKind::badData);
  }

  ScriptedReply page = ScriptedReply::plain(200, "<html>");
  page.times = 1;
  standIn.script("GET", "/warehouse/computers", page);
  int notified = 0;
  std::vector<DesktopRemoteComputer> published;
  DesktopDeviceDirectory directory([this] { return remote(); }, [] { return std::string("own"); }, [&] { ++notified; },
                                   [&](const auto& list) { published = list; });
  awaitTask(directory.refresh(false));
  EXPECT_EQ(directory.error(), std::optional<std::string>(DesktopDeviceDirectory::kListError));
  EXPECT_TRUE(directory.computers().empty());
  // The next read succeeds and clears the error.
  awaitTask(directory.refresh(true));
  EXPECT_FALSE(directory.error());
  EXPECT_EQ(published.size(), 2u);
  EXPECT_GE(notified, 2);
}

TEST_F(DesktopRemoteApiTest, ListCallsCarryTheirOwnTimeouts) {
  auto client = api->httpClient();
  std::optional<AssistantHttpRequest> seen;
  client->addInterceptor({[&](AssistantHttpRequest& request) { seen = request; }, {}});
  awaitTask(remote()->list("own"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->receiveTimeout, WarehouseDesktopRemoteApi::kTimeout);
  EXPECT_EQ(seen->sendTimeout, WarehouseDesktopRemoteApi::kTimeout);
}

}  // namespace
}  // namespace velmora
