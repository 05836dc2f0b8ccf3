// Signing in against the local service stand-in over real HTTPS and WSS, with the secrets in
// an in-memory credential channel (the real keyring is covered with the window host's channel).
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "application/session/assistant_realtime_gateway.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/qr_login_controller.h"
#include "application/session/session_services.h"
#include "channels/argument_reader.h"
#include "common/temp_dir.h"
#include "data/service/assistant_api.h"
#include "data/session/local_session_store.h"
#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"
#include "memory_credentials.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using stand_in::ScriptedReply;

using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;

// One run of the app's sign-in services, as the composition root wires them; the account socket
// stands for the sharing services, and the run itself is what a QR sign-in signs into.
struct SignInServices : SessionServices, QrLoginController::Target {
  SignInServices(PreferencesStore& prefs, channels::BinaryMessenger& app, ServiceConfig config) {
    secure = std::make_unique<SecureAssistantStore>(prefs, app);
    store = std::make_unique<LocalSessionStore>(prefs, *secure);
    realtime = std::make_unique<AssistantRealtimeGateway>(
        [this] { return session ? session->state().token : QString(); }, config);
    api = std::make_unique<AssistantApi>(
        [this] {
          ++unauthorized;
          if (session && session->loggedIn()) detach(session->logout());
        },
        [this] { return session ? session->state().token : QString(); }, config);
    AssistantSessionController::Collaborators c;
    c.services = this;
    session = std::make_unique<AssistantSessionController>(*api, *store, std::move(c));
    qrGateway = std::make_unique<QrLoginRealtimeGateway>(config);
    qr = std::make_unique<QrLoginController>(*api, *this, *qrGateway);
  }
  ~SignInServices() override {
    qr->dispose();
    realtime->dispose();
    session->dispose();
  }
  QCoro::Task<void> start(AssistantScope, std::function<bool()> isCurrent) override {
    ++servicesStarted;
    if (isCurrent()) realtime->connect();
    co_return;
  }
  QCoro::Task<void> stop() override {
    ++servicesStopped;
    realtime->disconnect();
    co_return;
  }
  QString deviceId() const override { return session->state().deviceId; }
  QString deviceName() const override { return session->state().deviceName; }
  QString platform() const override { return QStringLiteral("windows"); }
  QCoro::Task<bool> acceptLoginResult(LoginResult r) override { return session->acceptLoginResult(r); }
  bool signedIn() const override { return session->loggedIn(); }
  std::unique_ptr<SecureAssistantStore> secure;
  std::unique_ptr<LocalSessionStore> store;
  std::unique_ptr<AssistantRealtimeGateway> realtime;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<AssistantSessionController> session;
  std::unique_ptr<QrLoginRealtimeGateway> qrGateway;
  std::unique_ptr<QrLoginController> qr;
  int unauthorized = 0;
  int servicesStarted = 0;
  int servicesStopped = 0;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount(
        {"13800000000", "secret pw", "token-alice", nlohmann::ordered_json{{"id", 42}, {"nickname", "Alice"}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    prefs = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
  }
  std::unique_ptr<SignInServices> run() {
    return std::make_unique<SignInServices>(*prefs, messenger.appSide(), config);
  }

  ServiceStandIn standIn;
  ServiceConfig config;
  testing_support::TempDir dir;
  std::unique_ptr<PreferencesStore> prefs;
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
};

TEST_F(SignInTest, PasswordSignInRestoreAndSignOut) {
  std::string deviceId;
  std::string signedInToken;
  {
    auto app = run();
    awaitTask(app->session->initialize());
    EXPECT_TRUE(app->session->state().initialized);
    EXPECT_FALSE(app->session->loggedIn());
    deviceId = app->session->state().deviceId.toStdString();
    EXPECT_EQ(deviceId.size(), 36u);

    awaitTask(app->session->login("secret pw", "  13800000000 "));
    EXPECT_TRUE(app->session->loggedIn());
    EXPECT_EQ(app->session->state().userId, "42");
    EXPECT_EQ(app->session->state().nickname, "Alice");
    EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("登录成功"));
    EXPECT_FALSE(app->session->state().statusIsError);
    signedInToken = app->session->state().token.toStdString();
    EXPECT_EQ(signedInToken, standIn.lastIssuedToken().toStdString());
    EXPECT_EQ(credentials.secrets["prod:auth_token"], signedInToken);
    EXPECT_EQ(prefs->getString("prod:last_phone"), std::optional<std::string>("13800000000"));
    // The login body: trimmed phone, the password as typed, members in their order.
    auto login = standIn.requestsTo("/auth/password-login");
    ASSERT_EQ(login.size(), 1u);
    auto body = login[0].json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"country_code", "phone", "password", "device_id", "device_type",
                                              "client_kind", "platform", "device_name", "app_version"}));
    EXPECT_EQ(body["phone"], "13800000000");
    EXPECT_EQ(body["device_id"], deviceId);
    // Signed in: the account socket is open with the session's token.
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount("token-alice") == 1; }));
  }
  // A restart restores the stored session: same device id, same token, profile read again.
  auto app = run();
  awaitTask(app->session->initialize());
  EXPECT_TRUE(app->session->loggedIn());
  EXPECT_EQ(app->session->state().deviceId.toStdString(), deviceId);
  EXPECT_EQ(app->session->state().token.toStdString(), signedInToken);
  EXPECT_EQ(standIn.requestsTo("/users/profile").back().header("authorization"),
            QByteArray::fromStdString("Bearer " + signedInToken));

  awaitTask(app->session->logout());
  EXPECT_FALSE(app->session->loggedIn());
  EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("已停止共享并退出登录"));
  EXPECT_FALSE(app->session->state().statusIsError);
  EXPECT_EQ(credentials.secrets.count("prod:auth_token"), 0u);
  EXPECT_TRUE(standIn.tokenRevoked(QString::fromStdString(signedInToken)));
  EXPECT_FALSE(standIn.tokenRevoked("token-alice"));  // only the sign-in's own token
  EXPECT_EQ(app->servicesStopped, 1);
  // The offline report went first, with its own two members.
  auto offline = standIn.requestsTo("/warehouse/computers/heartbeat").back().json();
  EXPECT_EQ(offline.dump(), nlohmann::ordered_json({{"device_id", deviceId}, {"online", false}}).dump());
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount("token-alice") == 0; }));
}

TEST_F(SignInTest, PasswordFailuresBecomeTheirMessages) {
  auto app = run();
  awaitTask(app->session->initialize());
  awaitTask(app->session->login("pw", "   "));
  EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("请输入手机号和密码"));
  EXPECT_TRUE(app->session->state().statusIsError);
  EXPECT_TRUE(standIn.requestsTo("/auth/password-login").empty());

  struct Case {
    const char* name;
    ScriptedReply reply;
    QString message;
  };
  std::vector<Case> cases = {
      {"service message", ScriptedReply::json(400, {{"message", " 密码错误 "}}), QStringLiteral("密码错误")},
      {"bare 500", ScriptedReply::plain(500, ""), QStringLiteral("登录失败，请检查账号密码（HTTP 500）")},
      {"not JSON", ScriptedReply::plain(200, "<html>"), QStringLiteral("登录失败，请检查账号密码")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.reply.times = 1;
    standIn.script("POST", "/auth/password-login", c.reply);
    awaitTask(app->session->login("pw", "13800000000"));
    EXPECT_FALSE(app->session->loggedIn());
    EXPECT_FALSE(app->session->state().busy);
    EXPECT_EQ(app->session->state().statusMessage, c.message);
    EXPECT_TRUE(app->session->state().statusIsError);
  }
  // A profile without a usable id: the partial session is signed out again.
  standIn.script("GET", "/users/profile", ScriptedReply::json(200, {{"data", {{"id", 0}, {"nickname", "x"}}}}));
  awaitTask(app->session->login("secret pw", "13800000000"));
  EXPECT_FALSE(app->session->loggedIn());
  EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("登录失败，请稍后重试"));
  EXPECT_TRUE(app->session->state().statusIsError);
  EXPECT_EQ(credentials.secrets.count("prod:auth_token"), 0u);
}

TEST_F(SignInTest, UnauthorizedSignsOutOnlyTheCurrentFullSession) {
  credentials.secrets["prod:auth_token"] = "token-alice";
  // Restore with a token the service rejects: no sign-out, the token stays stored.
  standIn.rejectToken("token-alice");
  {
    auto app = run();
    awaitTask(app->session->initialize());
    EXPECT_FALSE(app->session->loggedIn());
    EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("连接失败，请重新登录或检查网络"));
    EXPECT_TRUE(app->session->state().statusIsError);
    // The 401 callback is posted so that the failing call ends first; it may still be queued.
    EXPECT_TRUE(spinUntil([&] { return app->unauthorized == 1; }));
    EXPECT_EQ(app->unauthorized, 1);
    EXPECT_EQ(credentials.secrets["prod:auth_token"], "token-alice");
  }
  // Signed in, a 401 on an authenticated call ends the session.
  standIn.addAccount({"13900000000", "pw2", "token-bob", nlohmann::ordered_json{{"id", "7"}, {"nickname", "Bob"}}});
  auto app = run();
  awaitTask(app->session->initialize());
  awaitTask(app->session->login("pw2", "13900000000"));
  ASSERT_TRUE(app->session->loggedIn());
  standIn.rejectToken(app->session->state().token);
  EXPECT_THROW(awaitTask(app->api->currentUser()), AssistantHttpFailure);
  ASSERT_TRUE(spinUntil([&] { return !app->session->loggedIn() && !app->session->state().busy; }));
  EXPECT_EQ(credentials.secrets.count("prod:auth_token"), 0u);
  EXPECT_EQ(app->session->state().statusMessage,
            QStringLiteral("已停止共享；部分退出清理失败，请检查网络和系统安全存储"));
  EXPECT_TRUE(app->session->state().statusIsError);
}

TEST_F(SignInTest, SecureStoreFailureWhileRestoringKeepsTheSession) {
  credentials.failing = true;
  auto app = run();
  awaitTask(app->session->initialize());
  EXPECT_TRUE(app->session->state().initialized);
  EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("安全存储初始化失败：Cannot read Windows credentials"));
  EXPECT_TRUE(app->session->state().statusIsError);
}

TEST_F(SignInTest, QrSignInFromCodeToSession) {
  auto app = run();
  awaitTask(app->session->initialize());
  awaitTask(app->qr->start());
  awaitTask(app->qr->start());  // a second start keeps the live code
  ASSERT_EQ(app->qr->status(), QrLoginStatus::pending);
  EXPECT_EQ(standIn.qrSessions().size(), 1u);
  auto created = standIn.newestQrSession();
  ASSERT_TRUE(created);
  EXPECT_EQ(app->qr->session()->sessionId, created->id);
  EXPECT_FALSE(app->qr->qrPayload().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return standIn.qrSocketCount(created->id) == 1; }));

  ASSERT_TRUE(standIn.qrScan(created->id));
  ASSERT_TRUE(spinUntil([&] { return app->qr->status() == QrLoginStatus::scanned; }));
  ASSERT_TRUE(standIn.qrConfirm(created->id, "token-alice"));
  ASSERT_TRUE(spinUntil([&] { return app->qr->status() == QrLoginStatus::success; }, 10000));
  EXPECT_EQ(app->qr->exchangesStarted(), 1);
  EXPECT_TRUE(app->session->loggedIn());
  EXPECT_EQ(app->session->state().nickname, "Alice");
  EXPECT_EQ(app->session->state().token, standIn.lastIssuedToken());
  EXPECT_EQ(credentials.secrets["prod:auth_token"], standIn.lastIssuedToken().toStdString());
  // A QR sign-in leaves the last phone number alone.
  EXPECT_FALSE(prefs->getString("prod:last_phone").has_value());
  ASSERT_TRUE(spinUntil([&] { return standIn.qrSocketCount(created->id) == 0; }));
}

TEST_F(SignInTest, ASignOutBeforeTheQrHandOverReturnsLeavesTheCodeAtTheStart) {
  // The keyring is slow to answer the token's write: the session reads signed in, the user signs
  // out, and the panel comes back (and starts over) before the QR hand-over has returned.
  auto app = run();
  awaitTask(app->session->initialize());
  awaitTask(app->qr->start());
  auto created = standIn.newestQrSession();
  ASSERT_TRUE(created);
  ASSERT_TRUE(spinUntil([&] { return standIn.qrSocketCount(created->id) == 1; }));
  credentials.holdWrites = true;
  ASSERT_TRUE(standIn.qrScan(created->id));
  ASSERT_TRUE(standIn.qrConfirm(created->id, "token-alice"));
  ASSERT_TRUE(spinUntil([&] { return credentials.heldWrites() == 1; }, 10000));
  EXPECT_TRUE(app->session->loggedIn());
  EXPECT_EQ(app->qr->status(), QrLoginStatus::exchanging);
  // The sign-out clears the session at once and then waits for the keyring behind the write.
  auto signingOut = app->session->logout();
  ASSERT_TRUE(spinUntil([&] { return !app->session->loggedIn(); }));
  app->qr->startOver();
  credentials.holdWrites = false;
  credentials.answerHeldWrites();
  awaitTask(std::move(signingOut), 15000);
  ASSERT_TRUE(spinUntil([&] { return app->qr->status() != QrLoginStatus::exchanging; }));
  EXPECT_FALSE(app->session->loggedIn());
  EXPECT_EQ(app->qr->status(), QrLoginStatus::idle);
  EXPECT_FALSE(app->qr->session().has_value());
  EXPECT_EQ(credentials.secrets.count("prod:auth_token"), 0u);
}

TEST_F(SignInTest, AfterASignOutTheAccountSignsInAgainByPasswordOrQr) {
  auto app = run();
  awaitTask(app->session->initialize());
  // Another device of the account stays signed in throughout.
  const QString otherDevice = awaitTask(app->api->passwordLogin("dev-2", "其他电脑", "secret pw", "13800000000")).token;
  auto qrSignIn = [&] {
    awaitTask(app->qr->start());
    auto created = standIn.newestQrSession();
    ASSERT_TRUE(created);
    ASSERT_TRUE(spinUntil([&] { return standIn.qrSocketCount(created->id) == 1; }));
    ASSERT_TRUE(standIn.qrScan(created->id));
    ASSERT_TRUE(standIn.qrConfirm(created->id, "token-alice"));
    ASSERT_TRUE(spinUntil([&] { return app->qr->status() == QrLoginStatus::success; }, 10000));
  };
  struct Step {
    const char* name;
    bool qr;
  };
  const std::vector<Step> steps = {
      {"password", false}, {"password again", false}, {"QR", true}, {"QR again", true}, {"password after QR", false}};
  std::set<QString> tokens = {otherDevice};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.qr) {
      qrSignIn();
    } else {
      awaitTask(app->session->login("secret pw", "13800000000"));
    }
    ASSERT_TRUE(app->session->loggedIn()) << app->session->state().statusMessage.toStdString();
    const QString token = app->session->state().token;
    EXPECT_TRUE(tokens.insert(token).second) << "every sign-in has a token of its own";
    EXPECT_EQ(credentials.secrets["prod:auth_token"], token.toStdString());
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(token) == 1; }));

    awaitTask(app->session->logout());
    EXPECT_FALSE(app->session->loggedIn());
    EXPECT_EQ(app->session->state().statusMessage, QStringLiteral("已停止共享并退出登录"));
    EXPECT_FALSE(app->session->state().statusIsError);
    EXPECT_TRUE(standIn.tokenRevoked(token));
    EXPECT_FALSE(standIn.tokenRevoked(otherDevice));
  }
  app->api->bindSession(otherDevice);
  EXPECT_EQ(awaitTask(app->api->currentUser()).value("nickname").toString(), "Alice");
}

TEST_F(SignInTest, AQrResultDuringAPasswordSignInIsDropped) {
  auto app = run();
  awaitTask(app->session->initialize());
  // The password sign-in is under way (its reply is held back a little).
  ScriptedReply slow = ScriptedReply::json(200, {{"data", {{"token", "token-alice"}}}});
  slow.delay = std::chrono::milliseconds(300);
  slow.times = 1;
  standIn.script("POST", "/auth/password-login", slow);
  auto password = app->session->login("secret pw", "13800000000");
  ASSERT_TRUE(app->session->state().busy);
  standIn.addAccount({"13700000000", "pw3", "token-carol", nlohmann::ordered_json{{"id", 9}, {"nickname", "Carol"}}});
  bool accepted = awaitTask(app->session->acceptLoginResult({"token-carol"}));
  EXPECT_FALSE(accepted);
  awaitTask(std::move(password));
  EXPECT_TRUE(app->session->loggedIn());
  EXPECT_EQ(app->session->state().nickname, "Alice");
  EXPECT_EQ(credentials.secrets["prod:auth_token"], "token-alice");
  EXPECT_THROW(awaitTask(app->session->acceptLoginResult({"  "})), std::runtime_error);
}

TEST_F(SignInTest, QrCreationFailureAndCancel) {
  auto app = run();
  awaitTask(app->session->initialize());
  ScriptedReply down = ScriptedReply::plain(503, "");
  down.times = 1;
  standIn.script("POST", "/auth/qr/sessions", down);
  awaitTask(app->qr->start());
  EXPECT_EQ(app->qr->status(), QrLoginStatus::failed);
  EXPECT_EQ(app->qr->message(), QStringLiteral("二维码创建失败，请稍后重试"));
  awaitTask(app->qr->start());
  ASSERT_EQ(app->qr->status(), QrLoginStatus::pending);
  auto created = standIn.newestQrSession();
  awaitTask(app->qr->cancel());
  EXPECT_EQ(app->qr->status(), QrLoginStatus::cancelled);
  auto cancels = standIn.requestsTo("/auth/qr/sessions/" + created->id + "/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].json()["nonce"], created->nonce.toStdString());
}

}  // namespace
}  // namespace velmora
