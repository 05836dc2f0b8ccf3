// The local service stand-in itself: TLS chain, account and QR-login sockets, program mode.
#include <gtest/gtest.h>
#include <memory>

#include <QNetworkRequest>
#include <QProcess>
#include <QWebSocket>

#include "data/service/assistant_api.h"
#include "domain/session/realtime_event.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;

// A WebSocket client as the app opens them, recording what happens.
struct SocketProbe {
  explicit SocketProbe(const ServiceConfig& config) {
    socket.setSslConfiguration(config.sslConfiguration());
    QObject::connect(&socket, &QWebSocket::connected, [this] { connected = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { disconnected = true; });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) { messages.append(text); });
    QObject::connect(&socket, &QWebSocket::pong, [this](quint64, const QByteArray& payload) { pongs.append(payload); });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     [this](QAbstractSocket::SocketError) { failed = true; });
    QObject::connect(&socket, &QWebSocket::sslErrors, [this](const QList<QSslError>&) { sslFailed = true; });
  }
  void open(const QUrl& url, const QByteArray& header = {}, const QByteArray& value = {}) {
    QNetworkRequest request(url);
    if (!header.isEmpty()) request.setRawHeader(header, value);
    socket.open(request);
  }
  bool settled() const { return connected || disconnected || failed; }

  QWebSocket socket;
  bool connected = false;
  bool disconnected = false;
  bool failed = false;
  bool sslFailed = false;
  QStringList messages;
  QList<QByteArray> pongs;
};

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "secret", "token-a", {{"id", 42}, {"nickname", "甲"}}});
  }
  ServiceConfig config() const { return ServiceConfig(standIn.apiBase(), standIn.caCertificates()); }

  ServiceStandIn standIn;
};

TEST_F(StandInTest, TheTlsChainIsVerifiedAgainstTheConfiguredAuthorityOnly) {
  // Without the test CA the handshake fails and no request reaches the service.
  AssistantApi untrusting([] {}, [] { return QString(); }, ServiceConfig(standIn.apiBase(), {}));
  try {
    awaitTask(untrusting.passwordLogin("d", "n", "secret", "13800000000"));
    FAIL() << "an unknown authority was accepted";
  } catch (const AssistantHttpFailure& failure) {
    EXPECT_EQ(failure.kind(), AssistantHttpFailureKind::connectionError);
  }
  EXPECT_GT(standIn.acceptedConnections(), 0);
  EXPECT_TRUE(standIn.requests().empty());

  // A certificate from another run's authority is no better.
  ServiceStandIn other;
  ASSERT_TRUE(other.start());
  AssistantApi wrongAuthority([] {}, [] { return QString(); },
                              ServiceConfig(standIn.apiBase(), other.caCertificates()));
  EXPECT_THROW(awaitTask(wrongAuthority.passwordLogin("d", "n", "secret", "13800000000")), AssistantHttpFailure);

  SocketProbe socket{ServiceConfig(standIn.apiBase(), {})};
  socket.open(ServiceConfig(standIn.apiBase(), {}).socketUrl("/ws"), "Authorization", "Bearer token-a");
  ASSERT_TRUE(spinUntil([&] { return socket.settled(); }));
  EXPECT_FALSE(socket.connected);
  EXPECT_TRUE(socket.sslFailed);

  // With it, the same calls go through.
  AssistantApi trusting([] {}, [] { return QString(); }, config());
  const QString token = awaitTask(trusting.passwordLogin("d", "n", "secret", "13800000000")).token;
  EXPECT_FALSE(token.isEmpty());
  EXPECT_EQ(token, standIn.lastIssuedToken());
}

TEST_F(StandInTest, AccountSocketNeedsATokenPushesEventsAndAnswersPings) {
  SocketProbe anonymous{config()};
  anonymous.open(config().socketUrl("/ws"));
  ASSERT_TRUE(spinUntil([&] { return anonymous.settled(); }));
  EXPECT_FALSE(anonymous.connected);

  standIn.addAccount({"1", "p", "token-gone", {{"id", 1}}});
  standIn.rejectToken("token-gone");
  SocketProbe rejected{config()};
  rejected.open(config().socketUrl("/ws"), "Authorization", "Bearer token-gone");
  ASSERT_TRUE(spinUntil([&] { return rejected.settled(); }));
  EXPECT_FALSE(rejected.connected);

  SocketProbe socket{config()};
  socket.open(config().socketUrl("/ws"), "Authorization", "Bearer token-a");
  ASSERT_TRUE(spinUntil([&] { return socket.connected && standIn.socketCount("token-a") == 1; }));
  EXPECT_EQ(standIn.requests().back().path, "/api/v1/ws");

  QString id =
      standIn.pushEvent("token-a", "warehouse_shared_changed", {{"device_id", "dev-1"}, {"payload", {{"id", 5}}}});
  standIn.pushEvent("token-a", "warehouse_shared_changed", ordered_json::object(), id);  // duplicate
  standIn.pushRaw("token-a", "[not an event]");
  ASSERT_TRUE(spinUntil([&] { return socket.messages.size() == 3; }));
  auto event = RealtimeEvent::tryDecode(socket.messages[0]);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->eventId, id);
  EXPECT_EQ(event->type, "warehouse_shared_changed");
  EXPECT_EQ(event->payload["payload"]["id"], 5);
  EXPECT_EQ(RealtimeEvent::tryDecode(socket.messages[1])->eventId, id);
  EXPECT_EQ(socket.messages[2], "[not an event]");

  socket.socket.ping("are-you-there");
  ASSERT_TRUE(spinUntil([&] { return !socket.pongs.isEmpty(); }));
  EXPECT_EQ(socket.pongs[0], "are-you-there");

  socket.socket.sendTextMessage("hello");
  ASSERT_TRUE(spinUntil([&] { return standIn.socketMessages().contains("hello"); }));

  standIn.dropSockets();
  ASSERT_TRUE(spinUntil([&] { return socket.disconnected && standIn.socketCount() == 0; }));

  standIn.setRefuseSockets(true);
  SocketProbe refused{config()};
  refused.open(config().socketUrl("/ws"), "Authorization", "Bearer token-a");
  ASSERT_TRUE(spinUntil([&] { return refused.settled(); }));
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(standIn.socketCount(), 0);
}

TEST_F(StandInTest, QrSocketFollowsTheSessionWithItsNonce) {
  AssistantApi api([] {}, [] { return QString(); }, config());
  QrLoginCreateResult session = awaitTask(api.createSession("dev-1", "书房电脑", "windows"));
  const QUrl url = config().socketUrl("/auth/qr/sessions/" + session.sessionId + "/ws");

  SocketProbe wrongNonce{config()};
  wrongNonce.open(url, "X-QR-Nonce", "not-the-nonce");
  ASSERT_TRUE(spinUntil([&] { return wrongNonce.settled(); }));
  EXPECT_FALSE(wrongNonce.connected);

  SocketProbe socket{config()};
  socket.open(url, "X-QR-Nonce", session.nonce.toUtf8());
  ASSERT_TRUE(spinUntil([&] { return socket.connected && standIn.qrSocketCount(session.sessionId) == 1; }));
  EXPECT_EQ(standIn.socketCount(), 0);  // not an account socket

  ASSERT_TRUE(standIn.qrScan(session.sessionId));
  ASSERT_TRUE(standIn.qrConfirm(session.sessionId, "token-a"));
  ASSERT_TRUE(spinUntil([&] { return socket.messages.size() == 2; }));
  auto scanned = RealtimeEvent::tryDecode(socket.messages[0]);
  auto confirmed = RealtimeEvent::tryDecode(socket.messages[1]);
  ASSERT_TRUE(scanned && confirmed);
  EXPECT_EQ(scanned->type, "auth.qr.scanned");
  EXPECT_EQ(confirmed->type, "auth.qr.confirmed");
  EXPECT_EQ(confirmed->payload["session_id"], session.sessionId.toStdString());
  EXPECT_NE(scanned->eventId, confirmed->eventId);

  // The exchange signs in with a token of its own.
  const QString token = awaitTask(api.exchangeSession(session.exchangeCode, session.sessionId)).token;
  EXPECT_EQ(token, standIn.lastIssuedToken());
  EXPECT_NE(token, "token-a");
  // The exchange code works once.
  EXPECT_THROW(awaitTask(api.exchangeSession(session.exchangeCode, session.sessionId)), AssistantHttpFailure);

  QrLoginCreateResult second = awaitTask(api.createSession("dev-1", "书房电脑", "windows"));
  SocketProbe follower{config()};
  follower.open(config().socketUrl("/auth/qr/sessions/" + second.sessionId + "/ws"), "X-QR-Nonce",
                second.nonce.toUtf8());
  ASSERT_TRUE(spinUntil([&] { return follower.connected; }));
  ASSERT_TRUE(standIn.qrExpire(second.sessionId));
  ASSERT_TRUE(spinUntil([&] { return follower.messages.size() == 1; }));
  EXPECT_EQ(RealtimeEvent::tryDecode(follower.messages[0])->type, "auth.qr.expired");
  EXPECT_FALSE(standIn.qrConfirm(second.sessionId, "token-a"));
}

TEST_F(StandInTest, DeviceListCanBeSavedUnsavedAndRemoved) {
  standIn.setComputers("token-a", ordered_json::array({
                                      {{"id", 1}, {"device_id", "pc-1"}, {"saved", false}},
                                      {{"id", 2}, {"device_id", "pc-2"}, {"saved", true}},
                                  }));
  AssistantApi api([] {}, [] { return QString(); }, config());
  api.bindSession("token-a");
  auto client = api.httpClient();
  QUrlQuery query;
  query.addQueryItem("include_prelogin", "1");
  auto listed = awaitTask(client->get("/warehouse/computers", query));
  EXPECT_EQ(listed.body["data"]["computers"].size(), 2u);
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers").back().query, "include_prelogin=1");

  awaitTask(client->put("/warehouse/computers/1/saved", ordered_json{{"saved", true}}));
  awaitTask(client->del("/warehouse/computers/2"));
  listed = awaitTask(client->get("/warehouse/computers"));
  ASSERT_EQ(listed.body["data"]["computers"].size(), 1u);
  EXPECT_EQ(listed.body["data"]["computers"][0]["saved"], true);
  try {
    awaitTask(client->del("/warehouse/computers/2"));
    FAIL() << "a removed computer was removed again";
  } catch (const AssistantHttpFailure& failure) {
    EXPECT_EQ(failure.statusCode(), 404);
  }
}

TEST(StandInProgram, DemoModeServesTheDemoAccountAndConfirmsQrLoginsOnCommand) {
  QProcess program;
  program.setProcessChannelMode(QProcess::SeparateChannels);
  program.start(VELMORA_SERVICE_STAND_IN_PROGRAM, {"--demo"});
  ASSERT_TRUE(program.waitForStarted(5000));
  ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }, 10000));
  const QString line = QString::fromUtf8(program.readLine()).trimmed();
  ASSERT_TRUE(line.startsWith("url=https://127.0.0.1:")) << line.toStdString();
  const QStringList parts = line.split(' ');
  ASSERT_EQ(parts.size(), 2);
  ASSERT_TRUE(parts[1].startsWith("ca="));
  const QUrl base(parts[0].mid(4));
  const auto authorities = QSslCertificate::fromPath(parts[1].mid(3), QSsl::Pem);
  ASSERT_EQ(authorities.size(), 1);
  ServiceConfig config(base, authorities);

  AssistantApi api([] {}, [] { return QString(); }, config);
  LoginResult login = awaitTask(api.passwordLogin("dev-1", "书房电脑", "velmora-demo", "13800000000"));
  ASSERT_FALSE(login.token.isEmpty());
  api.bindSession(login.token);
  QVariantMap profile = awaitTask(api.currentUser());
  EXPECT_EQ(profile.value("nickname").toString(), "演示账号");

  api.bindSession({});
  QrLoginCreateResult session = awaitTask(api.createSession("dev-2", "书房电脑", "windows"));
  SocketProbe socket{config};
  socket.open(config.socketUrl("/auth/qr/sessions/" + session.sessionId + "/ws"), "X-QR-Nonce", session.nonce.toUtf8());
  ASSERT_TRUE(spinUntil([&] { return socket.connected; }));
  program.write("qr-confirm\n");
  ASSERT_TRUE(spinUntil([&] { return !socket.messages.isEmpty(); }));
  EXPECT_EQ(RealtimeEvent::tryDecode(socket.messages[0])->type, "auth.qr.confirmed");
  const QString qrToken = awaitTask(api.exchangeSession(session.exchangeCode, session.sessionId)).token;
  EXPECT_FALSE(qrToken.isEmpty());
  EXPECT_NE(qrToken, login.token);

  // Signing out ends that sign-in alone; the account signs in again either way.
  awaitTask(api.revokeSession(login.token, "dev-1"));
  api.bindSession(login.token);
  EXPECT_THROW(awaitTask(api.currentUser()), AssistantHttpFailure);
  api.bindSession(qrToken);
  EXPECT_EQ(awaitTask(api.currentUser()).value("nickname").toString(), "演示账号");
  awaitTask(api.revokeSession(qrToken, "dev-2"));
  LoginResult again = awaitTask(api.passwordLogin("dev-1", "书房电脑", "velmora-demo", "13800000000"));
  ASSERT_FALSE(again.token.isEmpty());
  api.bindSession(again.token);
  EXPECT_EQ(awaitTask(api.currentUser()).value("nickname").toString(), "演示账号");
  api.bindSession({});
  QrLoginCreateResult next = awaitTask(api.createSession("dev-2", "书房电脑", "windows"));
  SocketProbe nextSocket{config};
  nextSocket.open(config.socketUrl("/auth/qr/sessions/" + next.sessionId + "/ws"), "X-QR-Nonce", next.nonce.toUtf8());
  ASSERT_TRUE(spinUntil([&] { return nextSocket.connected; }));
  program.write("qr-confirm\n");
  ASSERT_TRUE(spinUntil([&] { return !nextSocket.messages.isEmpty(); }));
  const QString nextQr = awaitTask(api.exchangeSession(next.exchangeCode, next.sessionId)).token;
  EXPECT_FALSE(nextQr.isEmpty());
  api.bindSession(nextQr);
  EXPECT_EQ(awaitTask(api.currentUser()).value("nickname").toString(), "演示账号");

  program.write("quit\n");
  ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }, 10000));
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace velmora
