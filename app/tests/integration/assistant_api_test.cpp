// The service API client against the local service stand-in: real HTTPS over loopback.
#include "data/service/assistant_api.h"

#include <functional>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "common/closed_port.h"
#include "core/clock.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/pending_delays.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using namespace std::chrono_literals;

std::vector<std::string> keysOf(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

template <typename T>
AssistantHttpFailure httpFailureOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const AssistantHttpFailure& failure) {
    return failure;
  }
  throw std::runtime_error("the call did not fail");
}

using testing_support::closedPort;

using test_support::hasPendingDelay;

class AssistantApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "secret", "token-a", {{"id", 42}, {"nickname", "甲"}}});
    standIn.addAccount({"13900000000", "secret", "token-b", {{"id", 43}, {"nickname", "乙"}}});
  }

  ServiceConfig config() const { return ServiceConfig(standIn.apiBase(), standIn.caCertificates()); }

  std::unique_ptr<AssistantApi> makeApi(Clock* clock = nullptr, ServiceConfig cfg = {}) {
    if (cfg.extraAuthorities().isEmpty() && cfg.apiBase() == QUrl(ServiceConfig::kDefaultApiBase)) {
      cfg = config();
    }
    return std::make_unique<AssistantApi>([this] { ++unauthorizedCalls; }, [this] { return currentToken; }, cfg, clock);
  }

  ServiceStandIn standIn;
  QString currentToken;
  int unauthorizedCalls = 0;
};

TEST_F(AssistantApiTest, PasswordLoginThenProfileCarriesTheBearerToken) {
  auto api = makeApi();
  LoginResult login = awaitTask(api->passwordLogin("dev-1", "书房电脑", "secret", "13800000000"));
  EXPECT_FALSE(login.token.isEmpty());
  EXPECT_EQ(login.token, standIn.lastIssuedToken());

  auto logins = standIn.requestsTo("/auth/password-login");
  ASSERT_EQ(logins.size(), 1u);
  const auto& request = logins[0];
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_TRUE(request.header("authorization").isEmpty());
  ordered_json body = request.json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"country_code", "phone", "password", "device_id", "device_type",
                                                    "client_kind", "platform", "device_name", "app_version"}));
  EXPECT_EQ(body["country_code"], "+86");
  EXPECT_EQ(body["device_type"], "desktop");
  EXPECT_EQ(body["client_kind"], "desktop_assistant");
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["device_name"], "书房电脑");
  EXPECT_EQ(body["app_version"], "1.3.2+207");

  api->bindSession(login.token);
  QVariantMap profile = awaitTask(api->currentUser());
  EXPECT_EQ(profile.value("id").toString(), "42");
  EXPECT_EQ(profile.value("nickname").toString(), "甲");
  auto profiles = standIn.requestsTo("/users/profile");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].header("authorization"), "Bearer " + login.token.toUtf8());
}

TEST_F(AssistantApiTest, LoginReplyWithoutTokenGivesAnEmptyToken) {
  standIn.script("POST", "/auth/password-login", ScriptedReply::json(200, {{"data", ordered_json::object()}}));
  auto api = makeApi();
  EXPECT_TRUE(awaitTask(api->passwordLogin("d", "n", "p", "1")).token.isEmpty());
}

TEST_F(AssistantApiTest, HeartbeatSendsItsMembersInOrderAndReadsTheTrimmedKey) {
  standIn.script(
      "POST", "/warehouse/computers/heartbeat",
      ScriptedReply::json(
          200, {{"data", {{"computer", {{"id", 7}, {"remote_public_key", "  a2V5  "}, {"remote_key_revision", 3}}}}}}));
  auto api = makeApi();
  api->bindSession("token-a");
  RemoteHostIdentitySnapshot snapshot =
      awaitTask(api->heartbeat("dev-1", "0123456789abcdef0123456789abcdef", "http://192.168.1.5:8123", "书房电脑",
                               {"screen", "peripheral"}, "a2V5", "ready", "aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(snapshot.remotePublicKey, "a2V5");
  EXPECT_EQ(snapshot.id, 7);
  EXPECT_EQ(snapshot.remoteKeyRevision, 3);

  auto sent = standIn.requestsTo("/warehouse/computers/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  ordered_json body = sent[0].json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"device_id", "name", "platform", "app_version", "lan_base_url",
                                                    "lan_access_token", "remote_status", "remote_public_key",
                                                    "wake_on_lan_mac", "remote_capabilities"}));
  EXPECT_EQ(body["remote_capabilities"], ordered_json::array({"screen", "peripheral"}));
  EXPECT_EQ(body["lan_base_url"], "http://192.168.1.5:8123");

  // Without a key the snapshot's key is empty; a computer that is not an object fails.
  standIn.script("POST", "/warehouse/computers/heartbeat",
                 ScriptedReply::json(200, {{"data", {{"computer", {{"id", 7}}}}}}));
  EXPECT_TRUE(awaitTask(api->heartbeat("d", "k", "", "n", {}, "", "unavailable", "")).remotePublicKey.isEmpty());
  standIn.script("POST", "/warehouse/computers/heartbeat", ScriptedReply::json(200, {{"data", {{"computer", "x"}}}}));
  EXPECT_EQ(httpFailureOf(api->heartbeat("d", "k", "", "n", {}, "", "unavailable", "")).kind(),
            AssistantHttpFailureKind::badData);
}

TEST_F(AssistantApiTest, RebindingCancelsTheOldBindingsRequestsAndDropsTheirResults) {
  ScriptedReply slow;
  slow.hang = true;
  slow.times = 1;
  standIn.script("GET", "/users/profile", slow);
  auto api = makeApi();
  api->bindSession("token-a");
  bool returned = false;
  std::optional<AssistantHttpFailure> failure;
  // The lambda must outlive its coroutine (the coroutine reads the captures through it).
  auto body = [&]() -> QCoro::Task<void> {
    try {
      co_await api->currentUser();
      returned = true;
    } catch (const AssistantHttpFailure& f) {
      failure = f;
    }
  };
  auto old = body();
  ASSERT_TRUE(spinUntil([&] { return standIn.requestsTo("/users/profile").size() == 1; }));
  api->bindSession("token-b");
  ASSERT_TRUE(spinUntil([&] { return failure.has_value(); }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(failure->kind(), AssistantHttpFailureKind::cancelled);
  EXPECT_EQ(failure->message(), "会话结束");
  EXPECT_EQ(assistantErrorMessage(*failure, "读取失败"), "读取失败");

  // Requests after the rebinding carry the new token.
  QVariantMap profile = awaitTask(api->currentUser());
  EXPECT_EQ(profile.value("id").toString(), "43");
  EXPECT_EQ(standIn.requestsTo("/users/profile").back().header("authorization"), "Bearer token-b");
}

TEST_F(AssistantApiTest, ARequestWithItsOwnCancellationOutlivesRebinding) {
  ScriptedReply delayed = ScriptedReply::json(200, {{"data", {{"ok", true}}}});
  delayed.delay = 150ms;
  standIn.script("GET", "/custom", delayed);
  auto api = makeApi();
  api->bindSession("token-a");
  AssistantHttpRequest request;
  request.path = "/custom";
  request.cancellation = std::make_shared<AssistantCancellation>();
  auto task = api->httpClient()->send(request);
  ASSERT_TRUE(spinUntil([&] { return standIn.requestsTo("/custom").size() == 1; }));
  api->bindSession("token-b");
  AssistantHttpResponse response = awaitTask(std::move(task));
  EXPECT_EQ(response.body["data"]["ok"], true);
  EXPECT_EQ(standIn.requestsTo("/custom")[0].header("authorization"), "Bearer token-a");
}

TEST_F(AssistantApiTest, CancelRequestsFailsLaterRequestsAtOnceUntilTheNextBinding) {
  auto api = makeApi();
  api->bindSession("token-a");
  api->cancelRequests();
  AssistantHttpFailure failure = httpFailureOf(api->currentUser());
  EXPECT_EQ(failure.kind(), AssistantHttpFailureKind::cancelled);
  EXPECT_EQ(failure.message(), "会话结束");
  EXPECT_TRUE(standIn.requests().empty());  // nothing went out

  api->bindSession("token-a");
  EXPECT_EQ(awaitTask(api->currentUser()).value("id").toString(), "42");
}

TEST_F(AssistantApiTest, AnUnauthorizedAnswerSignsOutOnlyForTheSessionsCurrentToken) {
  struct Case {
    const char* name;
    QString bound;
    QString current;
    bool ownCancellation;
    int expectedCalls;
  };
  const std::vector<Case> cases = {
      {"current token", "token-a", "token-a", false, 1},
      {"current token, own cancellation", "token-a", "token-a", true, 1},
      {"answer to an older token", "token-a", "token-b", false, 0},
      {"signed out", "token-a", "", false, 0},
      {"no token bound", "", "", false, 0},
  };
  standIn.rejectToken("token-a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unauthorizedCalls = 0;
    auto api = makeApi();
    api->bindSession(c.bound);
    currentToken = c.current;
    AssistantHttpRequest request;
    request.path = "/users/profile";
    if (c.ownCancellation) request.cancellation = std::make_shared<AssistantCancellation>();
    AssistantHttpFailure failure = httpFailureOf(api->httpClient()->send(request));
    EXPECT_EQ(failure.statusCode(), 401);  // the caller sees the failure either way
    EXPECT_EQ(assistantErrorMessage(failure, "x"), "登录已失效，请重新登录");
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(unauthorizedCalls, c.expectedCalls);
  }
}

TEST_F(AssistantApiTest, AnUnauthorizedAnswerArrivingAfterReloginDoesNotSignTheNewSessionOut) {
  ScriptedReply late = ScriptedReply::json(401, {{"code", "unauthorized"}});
  late.delay = 100ms;
  late.times = 1;
  standIn.script("GET", "/late", late);
  auto api = makeApi();
  api->bindSession("token-a");
  currentToken = "token-a";
  AssistantHttpRequest request;
  request.path = "/late";
  request.cancellation = std::make_shared<AssistantCancellation>();  // survives the rebinding
  auto task = api->httpClient()->send(request);
  ASSERT_TRUE(spinUntil([&] { return standIn.requestsTo("/late").size() == 1; }));
  api->bindSession("token-b");
  currentToken = "token-b";
  EXPECT_EQ(httpFailureOf(std::move(task)).statusCode(), 401);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(unauthorizedCalls, 0);
}

// Each failure kind, produced for real over loopback, and the text users see for it.
TEST_F(AssistantApiTest, EveryFailureKindBecomesItsUserMessage) {
  const QString fallback = "登录失败，请检查账号密码";
  ManualClock clock;
  struct Case {
    const char* name;
    std::function<AssistantHttpFailure()> produce;
    AssistantHttpFailureKind kind;
    QString expected;  // empty: only checked to start with `prefix`
    QString prefix = {};
  };
  auto scripted = [this](int status, QByteArray body, QByteArray type = "application/json") {
    return [this, status, body, type] {
      ScriptedReply reply;
      reply.status = status;
      reply.body = body;
      reply.contentType = type;
      standIn.script("GET", "/users/profile", reply);
      auto api = makeApi();
      api->bindSession("token-a");
      return httpFailureOf(api->currentUser());
    };
  };
  const std::vector<Case> cases = {
      {"500 with a message", scripted(500, R"({"message":"  服务繁忙  "})"), AssistantHttpFailureKind::badResponse,
       "服务繁忙"},
      {"500 with data.message", scripted(500, R"({"message":"  ","data":{"message":"内部错误"}})"),
       AssistantHttpFailureKind::badResponse, "内部错误"},
      {"500 with error", scripted(500, R"({"data":{"message":""},"error":" 维护中 "})"),
       AssistantHttpFailureKind::badResponse, "维护中"},
      {"500 without a body", scripted(500, ""), AssistantHttpFailureKind::badResponse, fallback + "（HTTP 500）"},
      {"503 with a text body", scripted(503, "down", "text/plain"), AssistantHttpFailureKind::badResponse,
       fallback + "（HTTP 503）"},
      {"401 without a message", scripted(401, R"({"code":1})"), AssistantHttpFailureKind::badResponse,
       "登录已失效，请重新登录"},
      {"401 with a message", scripted(401, R"({"message":"账号已在别处登录"})"), AssistantHttpFailureKind::badResponse,
       "账号已在别处登录"},
      {"a redirect is not followed",
       [this] {
         ScriptedReply redirect;
         redirect.status = 302;
         redirect.headers = {{"Location", standIn.apiBase().toString().toUtf8() + "/elsewhere"}};
         standIn.script("GET", "/users/profile", redirect);
         auto api = makeApi();
         api->bindSession("token-a");
         auto failure = httpFailureOf(api->currentUser());
         EXPECT_TRUE(standIn.requestsTo("/elsewhere").empty());
         return failure;
       },
       AssistantHttpFailureKind::badResponse, fallback + "（HTTP 302）"},
      {"bad JSON", scripted(200, "{not json"), AssistantHttpFailureKind::badData, fallback},
      {"data is not an object", scripted(200, R"({"data":[1,2]})"), AssistantHttpFailureKind::badData, fallback},
      {"no data member", scripted(200, R"({"ok":true})"), AssistantHttpFailureKind::badData, fallback},
      {"body over 8 MiB", scripted(200, "{\"data\":{\"pad\":\"" + QByteArray(8 * 1024 * 1024, 'a') + "\"}}"),
       AssistantHttpFailureKind::badData, fallback},
      {"chunked body over 8 MiB",
       [this] {
         ScriptedReply big;
         big.chunked = true;
         big.body = "{\"data\":{\"pad\":\"" + QByteArray(9 * 1024 * 1024, 'a') + "\"}}";
         standIn.script("GET", "/users/profile", big);
         auto api = makeApi();
         api->bindSession("token-a");
         auto failure = httpFailureOf(api->currentUser());
         EXPECT_TRUE(failure.message().contains("larger")) << failure.message().toStdString();
         return failure;
       },
       AssistantHttpFailureKind::badData, fallback},
      {"connect time-out",
       [&] {
         standIn.setStallHandshake(true);
         auto api = makeApi(&clock);
         auto task = api->currentUser();
         EXPECT_TRUE(spinUntil([&] { return standIn.acceptedConnections() > 0; }));
         EXPECT_TRUE(hasPendingDelay(clock, 10s));
         clock.advance(10s);
         auto failure = httpFailureOf(std::move(task));
         standIn.setStallHandshake(false);
         return failure;
       },
       AssistantHttpFailureKind::connectTimeout, fallback + "（连接超时）"},
      {"receive time-out",
       [&] {
         ScriptedReply hang;
         hang.hang = true;
         standIn.script("GET", "/users/profile", hang);
         auto api = makeApi(&clock);
         api->bindSession("token-a");
         auto task = api->currentUser();
         EXPECT_TRUE(spinUntil([&] { return hasPendingDelay(clock, 30s); }));
         EXPECT_FALSE(hasPendingDelay(clock, 10s));  // past the connect phase
         clock.advance(29s);
         clock.advance(1s);
         return httpFailureOf(std::move(task));
       },
       AssistantHttpFailureKind::receiveTimeout, fallback + "（连接超时）"},
      {"send time-out",
       [&] {
         ScriptedReply stall;
         stall.stallBody = true;
         standIn.script("POST", "/upload", stall);
         AssistantHttpOptions options;
         options.baseUrl = standIn.apiBase();
         options.sslConfiguration = config().sslConfiguration();
         options.sendTimeout = 1s;
         auto client = std::make_shared<AssistantHttpClient>(options, &clock);
         // Far more than the loopback socket buffers hold: the upload cannot finish.
         auto task = client->post("/upload", ordered_json(std::string(48 * 1024 * 1024, 'x')));
         EXPECT_TRUE(spinUntil([&] { return !standIn.requestsTo("/upload").empty(); }, 10000));
         EXPECT_TRUE(spinUntil([&] { return hasPendingDelay(clock, 1s); }));
         clock.advance(1s);
         return httpFailureOf(std::move(task));
       },
       AssistantHttpFailureKind::sendTimeout, fallback + "（连接超时）"},
      {"no network: a closed port",
       [&] {
         QUrl base = standIn.apiBase();
         base.setPort(closedPort());
         auto api = makeApi(nullptr, ServiceConfig(base, standIn.caCertificates()));
         return httpFailureOf(api->currentUser());
       },
       AssistantHttpFailureKind::connectionError,
       {},
       fallback + "（连接失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantHttpFailure failure = c.produce();
    EXPECT_EQ(failure.kind(), c.kind) << toString(failure.kind());
    QString message = assistantErrorMessage(failure, fallback);
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(message, c.expected);
    } else {
      EXPECT_TRUE(message.startsWith(c.prefix)) << message.toStdString();
      EXPECT_TRUE(message.endsWith("）"));
      EXPECT_GT(message.size(), c.prefix.size() + 1);  // the client's error text is inside
    }
    standIn.clearScripts();
  }
}

TEST(AssistantErrorMessage, AConnectionErrorWithoutTextSaysTheNetworkIsUnavailable) {
  AssistantHttpFailure failure(AssistantHttpFailureKind::connectionError, "");
  EXPECT_EQ(assistantErrorMessage(failure, "同步失败"), "同步失败（连接失败：网络不可用）");
  AssistantHttpFailure other(AssistantHttpFailureKind::other, "boom");
  EXPECT_EQ(assistantErrorMessage(other, "同步失败"), "同步失败");
  EXPECT_EQ(assistantErrorMessage(std::make_exception_ptr(std::runtime_error("x")), "同步失败"), "同步失败");
}

TEST_F(AssistantApiTest, RevokeSessionReportsOfflineThenSignsTheTokenOut) {
  auto api = makeApi();
  api->bindSession("token-b");  // the bound client is not used for sign-out
  awaitTask(api->revokeSession("token-a", "dev-1"));
  const auto& sent = standIn.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v1/warehouse/computers/heartbeat");
  EXPECT_EQ(sent[0].json().dump(), R"({"device_id":"dev-1","online":false})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer token-a");
  EXPECT_EQ(sent[1].path, "/api/v1/auth/logout");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_TRUE(sent[1].body.isEmpty());
  EXPECT_EQ(sent[1].header("authorization"), "Bearer token-a");
  EXPECT_TRUE(standIn.tokenRevoked("token-a"));

  // An empty token sends nothing.
  standIn.clearRequests();
  awaitTask(api->revokeSession("", "dev-1"));
  EXPECT_TRUE(standIn.requests().empty());
}

TEST_F(AssistantApiTest, RevokeSessionIgnoresAFailedOfflineReportButPassesOnAFailedSignOut) {
  standIn.script("POST", "/warehouse/computers/heartbeat", ScriptedReply::json(500, {}));
  auto api = makeApi();
  awaitTask(api->revokeSession("token-a", "dev-1"));
  EXPECT_EQ(standIn.requestsTo("/auth/logout").size(), 1u);

  standIn.script("POST", "/auth/logout", ScriptedReply::json(502, {{"message", "网关错误"}}));
  EXPECT_EQ(httpFailureOf(api->revokeSession("token-a", "dev-1")).statusCode(), 502);

  // The sign-out client has no 401 rule: a rejected token fails the call and signs nobody out.
  currentToken = "token-a";
  standIn.clearScripts();
  standIn.rejectToken("token-a");
  EXPECT_EQ(httpFailureOf(api->revokeSession("token-a", "dev-1")).statusCode(), 401);
  QCoreApplication::processEvents();
  EXPECT_EQ(unauthorizedCalls, 0);

  // Unreachable service: the offline report fails silently and the sign-out failure arrives.
  QUrl base = standIn.apiBase();
  base.setPort(closedPort());
  auto offline = makeApi(nullptr, ServiceConfig(base, standIn.caCertificates()));
  EXPECT_EQ(httpFailureOf(offline->revokeSession("token-a", "dev-1")).kind(),
            AssistantHttpFailureKind::connectionError);
}

TEST_F(AssistantApiTest, MarkOfflineIsBestEffortAndNeedsTokenAndDeviceId) {
  auto api = makeApi();
  awaitTask(api->markOffline("dev-1", "书房电脑", ""));
  awaitTask(api->markOffline("", "书房电脑", "token-a"));
  EXPECT_TRUE(standIn.requests().empty());

  awaitTask(api->markOffline("dev-1", "书房电脑", "token-a"));
  auto sent = standIn.requestsTo("/warehouse/computers/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().dump(),
            R"({"device_id":"dev-1","name":"书房电脑","platform":"windows","app_version":"1.3.2+207","online":false})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer token-a");

  ScriptedReply drop;
  drop.drop = true;
  standIn.script("POST", "/warehouse/computers/heartbeat", drop);
  awaitTask(api->markOffline("dev-1", "书房电脑", "token-a"));  // does not fail
  standIn.script("POST", "/warehouse/computers/heartbeat", ScriptedReply::json(500, {}));
  awaitTask(api->markOffline("dev-1", "书房电脑", "token-a"));
}

TEST_F(AssistantApiTest, QrSessionCreateConfirmAndExchange) {
  ManualClock clock;
  auto api = makeApi(&clock);
  QrLoginCreateResult created = awaitTask(api->createSession("dev-1", "书房电脑", "windows"));
  EXPECT_FALSE(created.sessionId.isEmpty());
  EXPECT_FALSE(created.nonce.isEmpty());
  EXPECT_FALSE(created.exchangeCode.isEmpty());
  EXPECT_FALSE(created.qrPayload.isEmpty());
  EXPECT_EQ(created.expiresAt, clock.now().addSecs(120));
  auto sent = standIn.requestsTo("/auth/qr/sessions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].json().dump(),
      R"({"device_id":"dev-1","device_type":"desktop","client_kind":"desktop_assistant","platform":"windows","device_name":"书房电脑","app_version":"1.3.2+207"})");
  EXPECT_TRUE(sent[0].header("authorization").isEmpty());

  // Not confirmed yet: the service refuses with 409 and its message.
  AssistantHttpFailure early = httpFailureOf(api->exchangeSession(created.exchangeCode, created.sessionId));
  EXPECT_EQ(early.statusCode(), 409);
  EXPECT_EQ(assistantErrorMessage(early, "x"), "二维码尚未确认");

  ASSERT_TRUE(standIn.qrConfirm(created.sessionId, "token-b"));
  LoginResult login = awaitTask(api->exchangeSession(created.exchangeCode, created.sessionId));
  EXPECT_FALSE(login.token.isEmpty());
  EXPECT_EQ(login.token, standIn.lastIssuedToken());
  api->bindSession(login.token);
  EXPECT_EQ(awaitTask(api->currentUser()).value("id").toString(), "43");  // the account that confirmed
  api->bindSession({});
  auto exchanged = standIn.requestsTo("/auth/qr/sessions/" + created.sessionId + "/exchange");
  ASSERT_EQ(exchanged.size(), 2u);
  EXPECT_EQ(exchanged[1].json().dump(), "{\"exchange_code\":\"" + created.exchangeCode.toStdString() + "\"}");

  auto second = awaitTask(api->createSession("dev-1", "书房电脑", "windows"));
  awaitTask(api->cancelSession(second.nonce, second.sessionId));
  auto cancels = standIn.requestsTo("/auth/qr/sessions/" + second.sessionId + "/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].json().dump(), "{\"nonce\":\"" + second.nonce.toStdString() + "\"}");
}

TEST_F(AssistantApiTest, QrSessionExpiryAndEncodedSessionIds) {
  ManualClock clock;
  auto api = makeApi(&clock);
  auto reply = [](ordered_json data) { return ScriptedReply::json(200, {{"data", data}}); };
  standIn.script("POST", "/auth/qr/sessions",
                 reply({{"session_id", "s1"}, {"expires_at", "2031-01-02T03:04:05Z"}, {"expires_in", 5}}));
  EXPECT_EQ(awaitTask(api->createSession("d", "n", "windows")).expiresAt,
            QDateTime(QDate(2031, 1, 2), QTime(3, 4, 5), Qt::UTC));
  standIn.script("POST", "/auth/qr/sessions", reply({{"expires_at", "soon"}, {"expires_in", 45.9}}));
  auto fractional = awaitTask(api->createSession("d", "n", "windows"));
  EXPECT_EQ(fractional.expiresAt, clock.now().addSecs(45));
  EXPECT_TRUE(fractional.sessionId.isEmpty());
  standIn.script("POST", "/auth/qr/sessions", reply(ordered_json::object()));
  EXPECT_EQ(awaitTask(api->createSession("d", "n", "windows")).expiresAt, clock.now().addSecs(120));
  standIn.script("POST", "/auth/qr/sessions", ScriptedReply::json(200, {{"data", "x"}}));
  EXPECT_EQ(httpFailureOf(api->createSession("d", "n", "windows")).kind(), AssistantHttpFailureKind::badData);

  standIn.script("POST", "/auth/qr/sessions/a%2Fb%20c%3F/exchange", reply(ordered_json::object()));
  EXPECT_TRUE(awaitTask(api->exchangeSession("code", "a/b c?")).token.isEmpty());
  EXPECT_EQ(standIn.requestsTo("/auth/qr/sessions/a%2Fb%20c%3F/exchange").size(), 1u);
}

TEST_F(AssistantApiTest, TheClientProviderFollowsTheLatestBinding) {
  auto api = makeApi();
  auto provider = api->httpClientProvider();
  auto first = provider();
  api->bindSession("token-a");
  EXPECT_NE(provider(), first);
  EXPECT_EQ(provider(), api->httpClient());
  awaitTask(provider()->get("/users/profile"));
  EXPECT_EQ(standIn.requests().back().header("authorization"), "Bearer token-a");
}

}  // namespace
}  // namespace velmora
