// The session calls of the viewing side over HTTPS against the stand-in: waking, leases, their
// state and status posts, and claiming the credential of a host that proved its identity.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "data/remote_host_identity.h"
#include "data/secure_assistant_store.h"
#include "data/warehouse_desktop_remote_api.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;

constexpr const char* kSessions = "/warehouse/computers/remote-sessions";

class MemorySecrets : public AssistantSecretStore {
 public:
  QCoro::Task<void> writeSecret(std::string key, std::string value) override {
    secrets[key] = value;
    co_return;
  }
  QCoro::Task<std::optional<std::string>> readSecret(std::string key) override {
    std::optional<std::string> v;
    if (secrets.count(key)) v = secrets[key];
    co_return v;
  }
  QCoro::Task<void> deleteSecret(std::string key) override {
    secrets.erase(key);
    co_return;
  }
  std::map<std::string, std::string> secrets;
};

class DesktopRemoteSessionApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    Clock::setInstance(&clock);
    computer.id = 3;
    computer.platform = "windows";
    computer.peripheralKeyboard = true;
  }
  void TearDown() override { Clock::setInstance(nullptr); }
  std::unique_ptr<WarehouseDesktopRemoteApi> remote(bool viewer = true, bool peripheralViewer = true) {
    return std::make_unique<WarehouseDesktopRemoteApi>(api->httpClient(), viewer, peripheralViewer);
  }
  // The failure a call ends with.
  template <typename T>
  DesktopRemoteFailure failureOf(QCoro::Task<T> task) {
    try {
      awaitTask(std::move(task));
    } catch (const DesktopRemoteFailure& f) {
      return f;
    }
    return DesktopRemoteFailure("(succeeded)");
  }
  static ordered_json data(ordered_json inner) { return ordered_json{{"data", std::move(inner)}}; }
  QString expiry(int secondsFromNow) const { return clock.now().addSecs(secondsFromNow).toString(Qt::ISODate); }

  ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  ManualClock clock{QDateTime::currentDateTimeUtc()};
  DesktopRemoteComputer computer;
};

TEST_F(DesktopRemoteSessionApiTest, WakeClampsTheRetryAndNamesFailures) {
  const std::pair<ordered_json, long> retries[] = {{900, 300}, {-5, 0}, {2.7, 2}, {1e300, 300}, {nullptr, 0}};
  for (const auto& [value, seconds] : retries) {
    ordered_json wake{{"message", " 已发送 "}};
    if (!value.is_null()) wake["retry_after_seconds"] = value;
    standIn.script("POST", "/warehouse/computers/3/wake", ScriptedReply::json(200, data({{"wake", wake}})));
    const DesktopWakeResult r = awaitTask(remote()->wake(computer));
    EXPECT_EQ(r.retryAfter.count(), seconds) << value;
    EXPECT_EQ(r.message, "已发送");
  }
  const std::pair<ScriptedReply, std::string> failures[] = {
      {ScriptedReply::json(409, {}), "当前部署没有可用的局域网唤醒中继"},
      {ScriptedReply::json(409, {{"message", "中继忙"}}), "中继忙"},
      {ScriptedReply::json(422, {}), "电脑的唤醒地址无效，请重新打开电脑助手"},
      {ScriptedReply::json(500, {{"message", "x"}}), "电脑唤醒失败，请稍后重试"},
  };
  for (const auto& [reply, text] : failures) {
    standIn.script("POST", "/warehouse/computers/3/wake", reply);
    const DesktopRemoteFailure f = failureOf(remote()->wake(computer));
    EXPECT_EQ(f.message(), text);
    EXPECT_FALSE(f.reconnectable());
  }
}

TEST_F(DesktopRemoteSessionApiTest, LeasesAreNativeRtcWithAValidExpiry) {
  standIn.script("POST", kSessions,
                 ScriptedReply::json(200, data({{"session",
                                                 {{"id", 41},
                                                  {"transport", "native_rtc"},
                                                  {"challenge", " ch-41 "},
                                                  {"expires_at", expiry(120).toStdString()}}}})));
  const DesktopRemoteLease lease = awaitTask(remote()->request(computer));
  EXPECT_EQ(lease.id, 41);
  EXPECT_EQ(lease.challenge, "ch-41");
  EXPECT_EQ(lease.sessionKind, "desktop");
  EXPECT_EQ(standIn.requestsTo(kSessions).back().json(), (ordered_json{{"computer_id", 3}, {"native_rtc", true}}));
  awaitTask(remote(false)->request(computer));
  EXPECT_EQ(standIn.requestsTo(kSessions).back().json(), (ordered_json{{"computer_id", 3}}));

  // Another transport is closed again and refused; an unreadable expiry is refused.
  standIn.script("POST", kSessions,
                 ScriptedReply::json(200, data({{"session", {{"id", 42}, {"transport", "webrtc"}}}})));
  standIn.script("POST", "/warehouse/computers/remote-sessions/42/status/closed", ScriptedReply::json(200, data({})));
  EXPECT_EQ(failureOf(remote()->request(computer)).message(), "远程会话传输类型不可用");
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/remote-sessions/42/status/closed").size(), 1u);
  standIn.script(
      "POST", kSessions,
      ScriptedReply::json(200, data({{"session", {{"id", 43}, {"transport", "native_rtc"}, {"expires_at", "soon"}}}})));
  EXPECT_EQ(failureOf(remote()->request(computer)).message(), "远程会话有效期无效，请重试");
}

TEST_F(DesktopRemoteSessionApiTest, RequestFailuresAreReconnectableOnlyWhenTheHostMayReturn) {
  struct Case {
    ScriptedReply reply;
    std::string text;
    bool reconnectable;
  };
  const Case cases[] = {
      {ScriptedReply::json(400, {{"message", "电脑已离线，请保持电脑助手运行"}}), "电脑已离线，请保持电脑助手运行",
       true},
      {ScriptedReply::json(400, {{"message", "别的原因"}}), "别的原因", false},
      {ScriptedReply::plain(503, ""), "无法发起远程控制，请稍后重试（HTTP 503）", true},
      {ScriptedReply::json(429, {}), "无法发起远程控制，请稍后重试（HTTP 429）", true},
      {ScriptedReply::json(409, {}), "无法发起远程控制，请稍后重试（HTTP 409）", false},
      {ScriptedReply::json(403, {}), "无法发起远程控制，请稍后重试（HTTP 403）", false},
  };
  for (const Case& c : cases) {
    standIn.script("POST", kSessions, c.reply);
    const DesktopRemoteFailure f = failureOf(remote()->request(computer));
    EXPECT_EQ(f.message(), c.text);
    EXPECT_EQ(f.reconnectable(), c.reconnectable) << c.text;
    EXPECT_FALSE(f.network());
  }
}

TEST_F(DesktopRemoteSessionApiTest, PeripheralLeasesNeedTheViewerAndALentDevice) {
  EXPECT_EQ(failureOf(remote(true, false)->requestPeripheral(computer)).message(), "这台电脑暂不支持外设调用");
  DesktopRemoteComputer none = computer;
  none.peripheralKeyboard = false;
  EXPECT_EQ(failureOf(remote()->requestPeripheral(none)).message(), "这台电脑暂不支持外设调用");
  EXPECT_TRUE(standIn.requestsTo(kSessions).empty());
  standIn.script("POST", kSessions,
                 ScriptedReply::json(200, data({{"session",
                                                 {{"id", 51},
                                                  {"transport", "native_rtc"},
                                                  {"session_kind", "desktop"},
                                                  {"expires_at", expiry(60).toStdString()}}}})));
  EXPECT_EQ(failureOf(remote()->requestPeripheral(computer)).message(), "外设会话响应无效，请重试");
  EXPECT_EQ(standIn.requestsTo(kSessions).back().json(),
            (ordered_json{{"computer_id", 3}, {"native_rtc", true}, {"session_kind", "peripheral"}}));
}

TEST_F(DesktopRemoteSessionApiTest, StateOfALostSessionBlocksReconnectAndClosingAnEndedOneSucceeds) {
  standIn.script("GET", "/warehouse/computers/remote-sessions/41", ScriptedReply::json(404, {}));
  const DesktopRemoteState lost = awaitTask(remote()->state(41));
  EXPECT_EQ(lost.status, "closed");
  EXPECT_EQ(lost.failureCode, "access_lost");
  EXPECT_TRUE(lost.blocksReconnect());

  const auto sessionState = [&](const char* status) {
    standIn.script(
        "GET", "/warehouse/computers/remote-sessions/41",
        ScriptedReply::json(
            200,
            data({{"session", {{"status", status}, {"credential_ready", true}, {"failure_code", " host_offline "}}}})));
  };
  sessionState("failed");
  const DesktopRemoteState failed = awaitTask(remote()->state(41));
  EXPECT_TRUE(failed.interrupted());
  EXPECT_TRUE(failed.credentialReady);
  EXPECT_FALSE(failed.blocksReconnect());

  standIn.script("POST", "/warehouse/computers/remote-sessions/41/status/closed", ScriptedReply::json(409, {}));
  sessionState("closed");
  awaitTask(remote()->update(41, "closed"));  // already ended
  sessionState("connected");
  const DesktopRemoteFailure f = failureOf(remote()->update(41, "closed"));
  EXPECT_TRUE(f.reconnectable());
  EXPECT_EQ(f.message(), "无法更新远程会话状态（HTTP 409）");
  standIn.script("POST", "/warehouse/computers/remote-sessions/41/status/starting", ScriptedReply::json(409, {}));
  sessionState("closed");
  EXPECT_TRUE(failureOf(remote()->update(41, "starting")).reconnectable());  // not an ending: no state read
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/remote-sessions/41/status/starting").back().json(),
            ordered_json::object());
}

TEST_F(DesktopRemoteSessionApiTest, OnlyAHostThatSignedTheChallengeIsClaimed) {
  MemorySecrets secrets;
  RemoteHostIdentityStore host(secrets, "prod");
  const RemoteHostChallengeProof proof = awaitTask(host.signChallenge(QStringLiteral("ch-41")));
  computer.remotePublicKey = proof.publicKey.toStdString();
  DesktopRemoteLease lease;
  lease.id = 41;
  lease.sessionKind = "desktop";
  lease.challenge = "ch-41";
  const ordered_json good{{"id", 41},
                          {"computer_id", 3},
                          {"session_kind", "desktop"},
                          {"public_key", proof.publicKey.toStdString()},
                          {"challenge", "ch-41"},
                          {"challenge_signature", proof.signature.toStdString()},
                          {"expires_at", expiry(60).toStdString()}};
  const char* path = "/warehouse/computers/remote-sessions/41/claim-credential";
  standIn.script("POST", path, ScriptedReply::json(200, data({{"credential", good}})));
  EXPECT_EQ(awaitTask(remote()->claim(computer, lease)).sessionId, 41);

  MemorySecrets otherSecrets;
  RemoteHostIdentityStore other(otherSecrets, "prod");
  const RemoteHostChallengeProof foreign = awaitTask(other.signChallenge(QStringLiteral("ch-41")));
  std::string altered = proof.signature.toStdString();
  altered[3] = altered[3] == 'A' ? 'B' : 'A';
  const std::pair<const char*, ordered_json> refused[] = {
      {"altered signature", {{"challenge_signature", altered}}},
      {"another host's key and signature",
       {{"public_key", foreign.publicKey.toStdString()}, {"challenge_signature", foreign.signature.toStdString()}}},
      {"another challenge", {{"challenge", "ch-42"}}},
      {"expired", {{"expires_at", expiry(-1).toStdString()}}},
      {"another session", {{"id", 40}}},
      {"another computer", {{"computer_id", 4}}},
      {"another kind", {{"session_kind", "peripheral"}}},
  };
  for (const auto& [name, change] : refused) {
    ordered_json credential = good;
    credential.update(change);
    standIn.script("POST", path, ScriptedReply::json(200, data({{"credential", credential}})));
    const DesktopRemoteFailure f = failureOf(remote()->claim(computer, lease));
    EXPECT_EQ(f.message(), "远程电脑的身份验证失败，请刷新列表后重试") << name;
    EXPECT_FALSE(f.reconnectable()) << name;
  }
  standIn.script("POST", path, ScriptedReply::json(200, data({{"credential", good}})));
  EXPECT_EQ(failureOf(remote(false)->claim(computer, lease)).message(), "远程电脑的身份验证失败，请刷新列表后重试");
  standIn.script("POST", path, ScriptedReply::json(409, {}));
  EXPECT_TRUE(failureOf(remote()->claim(computer, lease)).reconnectable());
}

}  // namespace
}  // namespace velmora
