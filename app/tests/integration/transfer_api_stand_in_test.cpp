// The transfer, upload-task, remote-session and file-request calls over HTTPS against the
// stand-in: request shapes, list readers and the status mappings.
#include <gtest/gtest.h>

#include "data/transfers/assistant_api_transfers.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;

class TransferApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    files = std::make_unique<FileRequestApi>(api->httpClientProvider());
  }
  ordered_json lastBody(const char* path) { return standIn.requestsTo(path).back().json(); }

  ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<FileRequestApi> files;
};

TEST_F(TransferApiTest, PendingRemoteSessionsKeepOnlyNativeRtcObjects) {
  standIn.setTransferList("/warehouse/computers/remote-sessions/pending",
                          ordered_json::array({
                              5,
                              {{"id", 11}, {"transport", "webrtc"}},
                              {{"id", 12},
                               {"transport", "native_rtc"},
                               {"status", "connected"},
                               {"controller_device_id", "phone-1"},
                               {"controller_nickname", " Ann "},
                               {"controller_device_name", "Pixel"},
                               {"session_kind", "peripheral"},
                               {"requested_at", "2026-01-02T03:04:05.000Z"}},
                              {{"transport", "native_rtc"}, {"controller_device_id", "phone-2"}},
                          }));
  auto sessions = awaitTask(transfers->pendingRemoteSessions("dev"));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/remote-sessions/pending")[0].query, "device_id=dev");
  EXPECT_EQ(sessions[0].status, RemoteHostSessionStatus::active);
  EXPECT_EQ(sessions[0].requestId, "12");
  EXPECT_EQ(sessions[0].id, 12);
  EXPECT_EQ(sessions[0].sessionKind, "peripheral");
  EXPECT_EQ(sessions[0].controllerLabel, QStringLiteral("Ann的 Pixel"));
  EXPECT_EQ(sessions[0].requestedAt, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
  EXPECT_EQ(sessions[1].status, RemoteHostSessionStatus::awaitingApproval);
  EXPECT_EQ(sessions[1].requestId, "");
  EXPECT_FALSE(sessions[1].id);
  EXPECT_EQ(sessions[1].controllerLabel, "phone-2");
  // Only a session the service opened takes posts.
  stand_in::StandInRemoteSession opened;
  opened.id = 12;
  standIn.addRemoteSession(opened);
  // A session without a server id reports nothing and cannot be registered.
  EXPECT_THROW(awaitTask(transfers->registerNativeRtcHost(sessions[1], {"PK", "SIG"})), std::invalid_argument);
  standIn.clearRequests();
  awaitTask(transfers->updateRemoteSessionStatus(sessions[1], "closed"));
  EXPECT_TRUE(standIn.requests().empty());
  awaitTask(transfers->registerNativeRtcHost(sessions[0], {"PK", "SIG"}));
  EXPECT_EQ(lastBody("/warehouse/computers/remote-sessions/12/native-rtc/ready"),
            (ordered_json{{"public_key", "PK"}, {"challenge_signature", "SIG"}, {"session_kind", "peripheral"}}));
  awaitTask(transfers->updateRemoteSessionStatus(sessions[0], "failed", "host_crashed"));
  ordered_json body = lastBody("/warehouse/computers/remote-sessions/12/status/failed");
  EXPECT_EQ(body, (ordered_json{{"failure_code", "host_crashed"}, {"error_message", ""}}));
}

// The runtime's teardown can drop the calls' object while a list is on its way.
TEST_F(TransferApiTest, APendingSessionsListOutlivesTheObjectThatAskedForIt) {
  standIn.setTransferList("/warehouse/computers/remote-sessions/pending",
                          ordered_json::array({{{"id", 3}, {"transport", "native_rtc"}}}));
  QCoro::Task<std::vector<RemoteHostSession>> reading = transfers->pendingRemoteSessions("dev");
  transfers.reset();
  const auto sessions = awaitTask(std::move(reading));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, 3);
}

TEST_F(TransferApiTest, PendingRemoteSessionIdsMustBeWholeNumbers) {
  const char* path = "/warehouse/computers/remote-sessions/pending";
  standIn.setTransferList(path, ordered_json::array({{{"id", 7.9}, {"transport", "native_rtc"}}}));
  auto sessions = awaitTask(transfers->pendingRemoteSessions("dev"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, 7);
  EXPECT_EQ(sessions[0].requestId, "7");
  // A text id, or one beyond 64 bits, fails the whole list rather than guess a session.
  for (const ordered_json& id : {ordered_json("7"), ordered_json(1e19), ordered_json(18446744073709551615ULL)}) {
    standIn.setTransferList(path, ordered_json::array({{{"id", 1}, {"transport", "native_rtc"}},
                                                       {{"id", id}, {"transport", "native_rtc"}}}));
    EXPECT_THROW(awaitTask(transfers->pendingRemoteSessions("dev")), AssistantHttpFailure) << id.dump();
  }
  // Entries of other transports are not read at all.
  standIn.setTransferList(path, ordered_json::array({{{"id", "x"}, {"transport", "webrtc"}}}));
  EXPECT_TRUE(awaitTask(transfers->pendingRemoteSessions("dev")).empty());
}

TEST_F(TransferApiTest, StatusPostsForSessionsTheServiceNeverOpenedAreRefused) {
  RemoteHostSession unknown;
  unknown.id = 404;
  try {
    awaitTask(transfers->updateRemoteSessionStatus(unknown, "closed"));
    ADD_FAILURE() << "the post was accepted";
  } catch (const AssistantHttpFailure& failure) {
    EXPECT_EQ(failure.statusCode(), 404);
  }
  EXPECT_EQ(awaitTask(transfers->remoteHostSessionStatus(404)), "closed");
}

TEST_F(TransferApiTest, StatusMappingsOfClaimsAndSessions) {
  for (int status : {403, 404, 409}) {
    standIn.script("POST", "/warehouse/computers/uploads/3/archive-claim", ScriptedReply::json(status, {}));
    EXPECT_FALSE(awaitTask(transfers->claimComputerArchiveUpload(3))) << status;
    standIn.clearScripts();
  }
  EXPECT_TRUE(awaitTask(transfers->claimComputerArchiveUpload(3)));
  standIn.script("POST", "/warehouse/computers/uploads/3/archive-claim", ScriptedReply::json(500, {}));
  EXPECT_THROW(awaitTask(transfers->claimComputerArchiveUpload(3)), AssistantHttpFailure);

  standIn.script("GET", "/warehouse/computers/remote-sessions/8", ScriptedReply::json(404, {}));
  EXPECT_EQ(awaitTask(transfers->remoteHostSessionStatus(8)), "closed");
  standIn.script("GET", "/warehouse/computers/remote-sessions/9",
                 ScriptedReply::json(200, {{"data", {{"session", {{"status", "stopping"}}}}}}));
  EXPECT_EQ(awaitTask(transfers->remoteHostSessionStatus(9)), "stopping");
  standIn.script("GET", "/warehouse/computers/remote-sessions/10", ScriptedReply::json(500, {}));
  EXPECT_THROW(awaitTask(transfers->remoteHostSessionStatus(10)), AssistantHttpFailure);
}

TEST_F(TransferApiTest, UploadTasksAndPeerSessions) {
  awaitTask(transfers->completeComputerUploadTask(4, 1234, "ab", std::nullopt));
  EXPECT_EQ(lastBody("/warehouse/computers/uploads/4/complete"), (ordered_json{{"file_size", 1234}, {"sha256", "ab"}}));
  awaitTask(transfers->completeComputerUploadTask(4, 1, "cd", QStringLiteral("a (1).txt")));
  EXPECT_EQ(lastBody("/warehouse/computers/uploads/4/complete")["stored_name"], "a (1).txt");
  awaitTask(transfers->updateP2PCandidates(6, {"candidate:1", "candidate:2"}));
  EXPECT_EQ(lastBody("/warehouse/computers/p2p-sessions/6/candidates"),
            (ordered_json{{"role", "computer"}, {"candidates", {"candidate:1", "candidate:2"}}}));
  awaitTask(transfers->updateP2PStatus(6, "cancelled", QStringLiteral("电脑已停止共享")));
  EXPECT_EQ(lastBody("/warehouse/computers/p2p-sessions/6/status")["status"], "cancelled");

  standIn.setTransferList(
      "/warehouse/computers/p2p-sessions/pending",
      ordered_json::array({{{"id", 6}, {"mode", "archive"}, {"range", "true"}, {"mobile_candidates", {"m1", 3}}}}));
  auto sessions = awaitTask(transfers->pendingP2PSessions("dev"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, 6);
  EXPECT_TRUE(sessions[0].archive);
  EXPECT_FALSE(sessions[0].range);  // only the boolean true
  EXPECT_EQ(sessions[0].status, "pending");
  EXPECT_EQ(sessions[0].mobileCandidates, QStringList{"m1"});

  standIn.script("GET", "/rtc/ice-servers",
                 ScriptedReply::json(200, {{"data", {{"servers", {{{"urls", "stun:x"}}}}, {"force_relay", "true"}}}}));
  IceConfiguration ice = awaitTask(transfers->iceConfiguration());
  EXPECT_EQ(ice.iceTransportPolicy, "all");
  EXPECT_EQ(ice.sdpSemantics, "unified-plan");
  EXPECT_EQ(ice.iceServers[0]["urls"], "stun:x");
  standIn.script("GET", "/rtc/ice-servers", ScriptedReply::json(200, {{"data", {{"force_relay", true}}}}));
  EXPECT_EQ(awaitTask(transfers->iceConfiguration()).iceTransportPolicy, "relay");
  // The list the service holds.
  standIn.clearScripts();
  standIn.setIceServers(ordered_json::array({{{"urls", "turn:127.0.0.1:3478"}}}), true);
  ice = awaitTask(transfers->iceConfiguration());
  EXPECT_EQ(ice.iceTransportPolicy, "relay");
  EXPECT_EQ(ice.iceServers[0]["urls"], "turn:127.0.0.1:3478");
}

TEST_F(TransferApiTest, FileRequestLists) {
  EXPECT_TRUE(awaitTask(files->pendingFileRequests("dev")).empty());
  standIn.script("GET", "/warehouse/computers/file-requests/recent",
                 ScriptedReply::json(200, {{"data", ordered_json::object()}}));
  EXPECT_TRUE(awaitTask(files->recentFileRequests("dev")).empty());  // no "requests": empty
  standIn.setTransferList(
      "/warehouse/computers/file-requests/pending",
      ordered_json::array({{{"id", 2}, {"folder_id", "7"}, {"file_name", "a.pdf"}, {"file_size", 10}}}));
  auto requests = awaitTask(files->pendingFileRequests("dev"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].record.folderId, 7);
  EXPECT_EQ(requests[0].record.status, "pending");
  EXPECT_EQ(requests[0].record.fileName, "a.pdf");
  EXPECT_FALSE(requests[0].sourceModifiedMicros);
  standIn.script("GET", "/warehouse/computers/file-requests/pending",
                 ScriptedReply::json(200, {{"data", {{"requests", "x"}}}}));
  EXPECT_THROW(awaitTask(files->pendingFileRequests("dev")), AssistantHttpFailure);
  awaitTask(files->failFileRequest(2, QStringLiteral("共享项已撤销或不再可读")));
  EXPECT_EQ(lastBody("/warehouse/computers/file-requests/2/fail")["error_message"],
            std::string("共享项已撤销或不再可读"));
}

}  // namespace
}  // namespace velmora
