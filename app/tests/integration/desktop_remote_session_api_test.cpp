// The session calls of the viewing side over HTTPS against the stand-in: waking, leases, their
// state and status posts, and claiming the credential of a host that proved its identity.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "data/storage/secure_assistant_store.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/wake_relay.h"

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
    // Online with a wake address, and one offline without.
    standIn.setComputers(
        test_api::kToken,
        ordered_json::array({
            {{"id", 3}, {"device_id", "pc-3"}, {"status", "online"}, {"wake_on_lan_mac", "aa:bb:cc:dd:ee:03"}},
            {{"id", 4}, {"device_id", "pc-4"}, {"status", "offline"}},
        }));
    ASSERT_TRUE(relay.bound());
    ASSERT_TRUE(standIn.setWakeRelay(QStringLiteral("127.0.0.1"), relay.port()));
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
  test_api::WakeRelayReceiver relay;
};

TEST_F(DesktopRemoteSessionApiTest, WakeClampsTheRetryAndNamesFailures) {
  const std::pair<ordered_json, long> retries[] = {{900, 300}, {-5, 0}, {2.7, 2}, {1e300, 300}, {nullptr, 0}};
  for (const auto& [value, seconds] : retries) {
    standIn.setWakeRetryAfter(value);
    const DesktopWakeResult r = awaitTask(remote()->wake(computer));
    EXPECT_EQ(r.retryAfter.count(), seconds) << value;
    EXPECT_EQ(r.message, "已发送唤醒请求");
  }
  EXPECT_EQ(standIn.wakeRequests(), std::vector<std::int64_t>(5, 3));

  // A computer without a wake address, and a deployment without a relay.
  DesktopRemoteComputer noAddress = computer;
  noAddress.id = 4;
  EXPECT_EQ(failureOf(remote()->wake(noAddress)).message(), "电脑的唤醒地址无效，请重新打开电脑助手");
  standIn.clearWakeRelay();
  EXPECT_EQ(failureOf(remote()->wake(computer)).message(), "当前部署没有可用的局域网唤醒中继");
  EXPECT_EQ(standIn.wakeRequests().size(), 7u);
  // The service's own words, and a failure of the service.
  const std::pair<ScriptedReply, std::string> failures[] = {
      {ScriptedReply::json(409, {{"message", "中继忙"}}), "中继忙"},
      {ScriptedReply::json(500, {{"message", "x"}}), "电脑唤醒失败，请稍后重试"},
  };
  for (const auto& [reply, text] : failures) {
    standIn.script("POST", "/warehouse/computers/3/wake", reply);
    const DesktopRemoteFailure f = failureOf(remote()->wake(computer));
    EXPECT_EQ(f.message(), text);
    EXPECT_FALSE(f.reconnectable());
  }
}

// The stand-in plays the service's LAN wake relay: one magic packet per wake, to the relay,
// for a wake address written strictly; any other address is refused before anything is sent.
TEST_F(DesktopRemoteSessionApiTest, WakeSendsOneMagicPacketForAStrictAddress) {
  struct Case {
    const char* address;
    const char* bytes;  // nullptr: refused as invalid
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:03", "aabbccddee03"},
      {"0A-1b-2C-3d-4E-5f", "0a1b2c3d4e5f"},
      {"02:00:00:00:00:00", "020000000000"},
      {"aa:bb:cc:dd:ee", nullptr},
      {"aa:bb:cc:dd:ee:03:04", nullptr},
      {"aa:bb:cc:dd:ee:0g", nullptr},
      {"aa:bb-cc:dd:ee:03", nullptr},
      {"aabbccddee03", nullptr},
      {"aa.bb.cc.dd.ee.03", nullptr},
      {" aa:bb:cc:dd:ee:03", nullptr},
      {"aa:bb:cc:dd:ee:03 ", nullptr},
      {"a:bb:cc:dd:ee:033", nullptr},
      {"+a:bb:cc:dd:ee:03", nullptr},
      {"00:00:00:00:00:00", nullptr},
      // Group addresses (broadcast among them) belong to no network card.
      {"ff:ff:ff:ff:ff:ff", nullptr},
      {"01:00:5e:00:00:fb", nullptr},
  };
  for (const Case& c : cases) {
    standIn.setComputers(
        test_api::kToken,
        ordered_json::array(
            {{{"id", 3}, {"device_id", "pc-3"}, {"status", "offline"}, {"wake_on_lan_mac", c.address}}}));
    if (c.bytes) {
      EXPECT_EQ(awaitTask(remote()->wake(computer)).message, "已发送唤醒请求") << c.address;
      const QByteArray packet = relay.next();
      EXPECT_EQ(packet.size(), 102) << c.address;
      EXPECT_EQ(packet.toHex(), test_api::WakeRelayReceiver::magicPacket(c.bytes).toHex()) << c.address;
    } else {
      EXPECT_EQ(failureOf(remote()->wake(computer)).message(), "电脑的唤醒地址无效，请重新打开电脑助手") << c.address;
    }
  }
  // Packets from one socket arrive in order: a last good wake is the next packet only when no
  // refused one sent anything.
  standIn.setComputers(
      test_api::kToken,
      ordered_json::array(
          {{{"id", 3}, {"device_id", "pc-3"}, {"status", "offline"}, {"wake_on_lan_mac", "aa:bb:cc:dd:ee:04"}}}));
  awaitTask(remote()->wake(computer));
  EXPECT_EQ(relay.next(), test_api::WakeRelayReceiver::magicPacket("aabbccddee04"));
  EXPECT_FALSE(relay.pending());
  EXPECT_EQ(standIn.wakeRequests().size(), std::size(cases) + 1);
}

// Only a loopback relay is taken; a refused one leaves the relay in use as it was.
TEST_F(DesktopRemoteSessionApiTest, WakeRelayIsOnLoopbackOnly) {
  const std::pair<const char*, quint16> refused[] = {
      {"192.168.1.5", 9},      {"0.0.0.0", 9}, {"255.255.255.255", 9}, {"224.0.0.1", 9}, {"::1", 9},
      {"::ffff:127.0.0.1", 9}, {"127.1", 9},   {"127.0.0.1 ", 9},      {"localhost", 9}, {"", 9},
      {"127.0.0.1", 0},
  };
  for (const auto& [address, port] : refused) {
    EXPECT_FALSE(standIn.setWakeRelay(QString::fromUtf8(address), port)) << address << ":" << port;
  }
  awaitTask(remote()->wake(computer));
  EXPECT_EQ(relay.next(), test_api::WakeRelayReceiver::magicPacket("aabbccddee03"));

  // Anywhere on 127.0.0.0/8.
  test_api::WakeRelayReceiver other(QHostAddress(QStringLiteral("127.0.0.2")));
  ASSERT_TRUE(other.bound());
  ASSERT_TRUE(standIn.setWakeRelay(QStringLiteral("127.0.0.2"), other.port()));
  awaitTask(remote()->wake(computer));
  EXPECT_EQ(other.next(), test_api::WakeRelayReceiver::magicPacket("aabbccddee03"));
  EXPECT_FALSE(relay.pending());
}

TEST_F(DesktopRemoteSessionApiTest, LeasesAreNativeRtcWithAValidExpiry) {
  const DesktopRemoteLease lease = awaitTask(remote()->request(computer));
  const auto opened = standIn.remoteSession(lease.id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(lease.challenge, opened->challenge.toStdString());
  EXPECT_FALSE(lease.challenge.empty());
  EXPECT_EQ(lease.sessionKind, "desktop");
  EXPECT_EQ(lease.expiresAt, opened->expiresAt);
  EXPECT_EQ(opened->computerId, 3);
  EXPECT_EQ(standIn.requestsTo(kSessions).back().json(), (ordered_json{{"computer_id", 3}, {"native_rtc", true}}));

  // Without the viewer the service offers another transport: that session is closed again and
  // refused; so is a native one under another service's name for it.
  const auto refusedTransport = [&](const std::unique_ptr<WarehouseDesktopRemoteApi>& api) {
    EXPECT_EQ(failureOf(api->request(computer)).message(), "远程会话传输类型不可用");
    const auto session = standIn.remoteSession(standIn.requestsTo(kSessions).size() + 499);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->statusPosts, QStringList{"closed"});
    EXPECT_EQ(session->status, QStringLiteral("closed"));
  };
  refusedTransport(remote(false));
  EXPECT_EQ(standIn.requestsTo(kSessions).back().json(), (ordered_json{{"computer_id", 3}}));
  standIn.setRemoteTransport(QStringLiteral("native-rtc-v0"));
  refusedTransport(remote());

  // An unreadable expiry is refused.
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
  // The offline computer, as the service refuses it.
  DesktopRemoteComputer offline = computer;
  offline.id = 4;
  const DesktopRemoteFailure away = failureOf(remote()->request(offline));
  EXPECT_EQ(away.message(), "电脑已离线，请保持电脑助手运行");
  EXPECT_TRUE(away.reconnectable());
  const Case cases[] = {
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
  const DesktopRemoteLease lease = awaitTask(remote()->requestPeripheral(computer));
  EXPECT_EQ(lease.sessionKind, "peripheral");
  EXPECT_EQ(standIn.remoteSession(lease.id)->sessionKind, QStringLiteral("peripheral"));
  EXPECT_EQ(standIn.requestsTo(kSessions).back().json(),
            (ordered_json{{"computer_id", 3}, {"native_rtc", true}, {"session_kind", "peripheral"}}));
  // A desktop session where a peripheral one was asked for is refused.
  standIn.script("POST", kSessions,
                 ScriptedReply::json(200, data({{"session",
                                                 {{"id", 51},
                                                  {"transport", "native_rtc"},
                                                  {"session_kind", "desktop"},
                                                  {"expires_at", expiry(60).toStdString()}}}})));
  EXPECT_EQ(failureOf(remote()->requestPeripheral(computer)).message(), "外设会话响应无效，请重试");
}

TEST_F(DesktopRemoteSessionApiTest, StateOfALostSessionBlocksReconnectAndClosingAnEndedOneSucceeds) {
  const DesktopRemoteState lost = awaitTask(remote()->state(41));  // never opened
  EXPECT_EQ(lost.status, "closed");
  EXPECT_EQ(lost.failureCode, "access_lost");
  EXPECT_TRUE(lost.blocksReconnect());

  const std::int64_t id = awaitTask(remote()->request(computer)).id;
  standIn.setRemoteSessionStatus(id, QStringLiteral("failed"), QStringLiteral(" host_offline "));
  standIn.proveRemoteHost(id, QStringLiteral("key"), QStringLiteral("signature"));
  const DesktopRemoteState failed = awaitTask(remote()->state(id));
  EXPECT_TRUE(failed.interrupted());
  EXPECT_TRUE(failed.credentialReady);
  EXPECT_EQ(failed.failureCode, "host_offline");
  EXPECT_FALSE(failed.blocksReconnect());

  // Closing a session that has already ended succeeds; a refused close of a live one does not.
  awaitTask(remote()->update(id, "closed"));
  EXPECT_EQ(standIn.remoteSession(id)->statusPosts, QStringList{"closed"});
  const std::int64_t live = awaitTask(remote()->request(computer)).id;
  standIn.setRemoteSessionStatus(live, QStringLiteral("connected"));
  standIn.script("POST", QStringLiteral("%1/%2/status/closed").arg(kSessions).arg(live), ScriptedReply::json(409, {}));
  const DesktopRemoteFailure f = failureOf(remote()->update(live, "closed"));
  EXPECT_TRUE(f.reconnectable());
  EXPECT_EQ(f.message(), "无法更新远程会话状态（HTTP 409）");
  // Not an ending: the refusal stands without a state read.
  const size_t reads = standIn.requestsTo(QStringLiteral("%1/%2").arg(kSessions).arg(id)).size();
  EXPECT_TRUE(failureOf(remote()->update(id, "starting")).reconnectable());
  EXPECT_EQ(standIn.requestsTo(QStringLiteral("%1/%2").arg(kSessions).arg(id)).size(), reads);
  EXPECT_EQ(standIn.requestsTo(QStringLiteral("%1/%2/status/starting").arg(kSessions).arg(id)).back().json(),
            ordered_json::object());
  EXPECT_EQ(standIn.remoteSession(id)->status, QStringLiteral("failed")) << "an ended session stays ended";
}

// A caller that stops waiting for a session's state ends the request at the service at once; a
// service that simply never answers fails as the network later.
TEST_F(DesktopRemoteSessionApiTest, AStoppedStateCallEndsAtOnceAndIsNoNetworkFailure) {
  const std::string path = std::string(kSessions) + "/7";
  ScriptedReply never;
  never.hang = true;
  standIn.script("GET", QString::fromStdString(path), never);
  auto stop = std::make_shared<DesktopRemoteCallStop>();
  std::optional<DesktopRemoteFailure> ended;
  auto watch = [](QCoro::Task<DesktopRemoteState> call, std::optional<DesktopRemoteFailure>* out) -> QCoro::Task<void> {
    try {
      co_await call;
      *out = DesktopRemoteFailure("(answered)");
    } catch (const DesktopRemoteFailure& f) {
      *out = f;
    }
  };
  auto waiting = watch(remote()->stoppableState(7, stop), &ended);
  ASSERT_TRUE(testing_support::spinUntil([&] {
    for (const auto& r : standIn.requests())
      if (r.path.endsWith(QString::fromStdString(path))) return true;
    return false;
  }));
  EXPECT_FALSE(ended);
  stop->stop();
  ASSERT_TRUE(testing_support::spinUntil([&] { return ended.has_value(); }));
  EXPECT_FALSE(ended->network());
  EXPECT_FALSE(ended->reconnectable());
  // A stop that comes after the answer changes nothing.
  standIn.script("GET", QString::fromStdString(path),
                 ScriptedReply::json(200, data({{"session", {{"status", "connected"}}}})));
  auto late = std::make_shared<DesktopRemoteCallStop>();
  EXPECT_EQ(awaitTask(remote()->stoppableState(7, late)).status, "connected");
  late->stop();
}

TEST_F(DesktopRemoteSessionApiTest, OnlyAHostThatSignedTheChallengeIsClaimed) {
  MemorySecrets secrets;
  RemoteHostIdentityStore host(secrets, "prod");
  MemorySecrets otherSecrets;
  RemoteHostIdentityStore other(otherSecrets, "prod");
  awaitTask(host.ensureLoaded());
  computer.remotePublicKey = host.publicKey();
  // Opens a session and has the host (or a stranger) prove its challenge.
  const auto proven = [&](RemoteHostIdentityStore& by, bool alter = false) {
    const DesktopRemoteLease lease = awaitTask(remote()->request(computer));
    const RemoteHostChallengeProof proof = awaitTask(by.signChallenge(QString::fromStdString(lease.challenge)));
    QString signature = proof.signature;
    if (alter) signature[3] = signature[3] == 'A' ? 'B' : 'A';
    standIn.proveRemoteHost(lease.id, proof.publicKey, signature);
    return lease;
  };
  const DesktopRemoteLease lease = proven(host);
  EXPECT_EQ(failureOf(remote()->claim(computer, lease)).message(), "(succeeded)");
  EXPECT_EQ(standIn.remoteSession(lease.id)->claims, 1);
  EXPECT_TRUE(failureOf(remote()->claim(computer, lease)).reconnectable()) << "handed out once";

  const std::pair<const char*, DesktopRemoteLease> strangers[] = {
      {"altered signature", proven(host, true)},
      {"another host's key and signature", proven(other)},
  };
  for (const auto& [name, l] : strangers) {
    const DesktopRemoteFailure f = failureOf(remote()->claim(computer, l));
    EXPECT_EQ(f.message(), "远程电脑的身份验证失败，请刷新列表后重试") << name;
    EXPECT_FALSE(f.reconnectable()) << name;
  }
  EXPECT_EQ(failureOf(remote(false)->claim(computer, proven(host))).message(),
            "远程电脑的身份验证失败，请刷新列表后重试");
  // Before the host's proof there is nothing to claim yet.
  EXPECT_TRUE(failureOf(remote()->claim(computer, awaitTask(remote()->request(computer)))).reconnectable());

  // A service that answers with another session's credential.
  const RemoteHostChallengeProof proof = awaitTask(host.signChallenge(QStringLiteral("ch-41")));
  DesktopRemoteLease scripted;
  scripted.id = 41;
  scripted.sessionKind = "desktop";
  scripted.challenge = "ch-41";
  const ordered_json good{{"id", 41},
                          {"computer_id", 3},
                          {"session_kind", "desktop"},
                          {"public_key", proof.publicKey.toStdString()},
                          {"challenge", "ch-41"},
                          {"challenge_signature", proof.signature.toStdString()},
                          {"expires_at", expiry(60).toStdString()}};
  const char* path = "/warehouse/computers/remote-sessions/41/claim-credential";
  const std::pair<const char*, ordered_json> mismatched[] = {
      {"another challenge", {{"challenge", "ch-42"}}},
      {"expired", {{"expires_at", expiry(-1).toStdString()}}},
      {"another session", {{"id", 40}}},
      {"another computer", {{"computer_id", 4}}},
      {"another kind", {{"session_kind", "peripheral"}}},
  };
  for (const auto& [name, change] : mismatched) {
    ordered_json credential = good;
    credential.update(change);
    standIn.script("POST", path, ScriptedReply::json(200, data({{"credential", credential}})));
    const DesktopRemoteFailure f = failureOf(remote()->claim(computer, scripted));
    EXPECT_EQ(f.message(), "远程电脑的身份验证失败，请刷新列表后重试") << name;
    EXPECT_FALSE(f.reconnectable()) << name;
  }
}

}  // namespace
}  // namespace velmora
