#include "application/assistant_realtime_gateway.h"

#include <gtest/gtest.h>

#include <QWebSocket>
#include <QWebSocketServer>

#include "qt_test_support.h"

namespace velmora {
namespace {

using State = RealtimeConnectionState;
using testing_support::spinUntil;
using namespace std::chrono_literals;

// A plain WebSocket server on loopback standing in for the account socket.
class SocketServer {
 public:
  SocketServer() : server_("test", QWebSocketServer::NonSecureMode) { listen(); }
  ~SocketServer() {
    for (auto* s : sockets) delete s;
  }
  void listen(quint16 port = 0) {
    server_.listen(QHostAddress::LocalHost, port);
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
      while (auto* s = server_.nextPendingConnection()) {
        headers.push_back(s->request().rawHeader("Authorization"));
        paths.push_back(s->request().url().path());
        sockets.push_back(s);
      }
    });
  }
  void close() { server_.close(); }
  quint16 port() const { return server_.serverPort(); }
  void sendToAll(const QString& text) {
    for (auto* s : sockets) {
      if (s->isValid()) s->sendTextMessage(text);
    }
  }
  void dropAll() {
    for (auto* s : sockets) s->close();
  }

  std::vector<QByteArray> headers;
  std::vector<QString> paths;
  std::vector<QWebSocket*> sockets;

 private:
  QWebSocketServer server_;
};

class RealtimeGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { make(server.port()); }
  void make(quint16 port) {
    subscriptions.clear();
    gateway = std::make_unique<AssistantRealtimeGateway>(
        [this] { return token; }, ServiceConfig(QUrl(QString("http://127.0.0.1:%1/api/v1").arg(port)), {}), clock);
    subscriptions.push_back(gateway->events().listen([this](const RealtimeEvent& e) { events.push_back(e); }));
    stateSubscription = gateway->connectionStates().listen([this](const State& s) { states.push_back(s); });
  }
  bool waitFor(State s) {
    return spinUntil([&] { return !states.empty() && states.back() == s; });
  }

  SocketServer server;
  ManualClock clock;
  QString token = " tok-1 ";
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  std::vector<Broadcast<RealtimeEvent>::Subscription> subscriptions;
  Broadcast<State>::Subscription stateSubscription;
  std::vector<RealtimeEvent> events;
  std::vector<State> states;
};

TEST_F(RealtimeGatewayTest, ConnectsWithTheTokenAndDropsDuplicateEvents) {
  gateway->connect();
  ASSERT_TRUE(waitFor(State::connected));
  EXPECT_EQ(states, (std::vector<State>{State::connecting, State::connected}));
  ASSERT_EQ(server.headers.size(), 1u);
  EXPECT_EQ(server.headers[0], "Bearer tok-1");
  EXPECT_EQ(server.paths[0], "/api/v1/ws");
  server.sendToAll(R"({"event_id":"e1","type":"warehouse_shared_changed","payload":{}})");
  server.sendToAll(R"({"event_id":"e1","type":"warehouse_shared_changed","payload":{}})");
  server.sendToAll(R"({"type":"no_id"})");
  server.sendToAll(R"({"type":"no_id"})");
  server.sendToAll(R"({"event_id":"e2","type":""})");
  server.sendToAll(R"([1,2])");
  server.sendToAll(R"({"event_id":"e3","type":"last"})");
  ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back().type == "last"; }));
  std::vector<QString> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<QString>{"warehouse_shared_changed", "no_id", "no_id", "last"}));
}

TEST_F(RealtimeGatewayTest, AnEmptyTokenDoesNothingAndPlansNoRetry) {
  token = "  ";
  gateway->connect();
  spinUntil([] { return false; }, 100);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(clock.pendingDelays().empty());
  EXPECT_TRUE(server.headers.empty());
}

TEST_F(RealtimeGatewayTest, UnreachableServiceRetriesWithGrowingDelays) {
  server.close();
  gateway->connect();
  std::vector<long> delays;
  for (int attempt = 0; attempt < 7; ++attempt) {
    ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); })) << attempt;
    auto pending = clock.pendingDelays();
    delays.push_back(static_cast<long>(pending.front().count() / 1000));
    clock.advance(pending.front());
  }
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(states.front(), State::connecting);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::connecting), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::connected), 0);
}

TEST_F(RealtimeGatewayTest, AnEndedSocketReconnectsAndTheDelaysStartAgain) {
  gateway->connect();
  ASSERT_TRUE(waitFor(State::connected));
  server.dropAll();
  ASSERT_TRUE(waitFor(State::reconnecting));
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting, State::connected, State::disconnected, State::reconnecting}));
  EXPECT_EQ(clock.pendingDelays().front(), 1000ms);
  clock.advance(1s);
  ASSERT_TRUE(waitFor(State::connected));
  EXPECT_EQ(gateway->failedAttempts(), 0);
  EXPECT_EQ(server.headers.size(), 2u);
}

TEST_F(RealtimeGatewayTest, PingsEveryThirtySeconds) {
  gateway->connect();
  ASSERT_TRUE(waitFor(State::connected));
  // The server answers each ping; an unanswered one would close the socket at the next round.
  for (int i = 0; i < 3; ++i) {
    clock.advance(30s);
    spinUntil([] { return false; }, 50);
  }
  EXPECT_TRUE(gateway->socketOpen());
  EXPECT_EQ(states.back(), State::connected);
}

TEST_F(RealtimeGatewayTest, DisconnectDropsLateMessagesAndForgetsSeenIds) {
  gateway->connect();
  ASSERT_TRUE(waitFor(State::connected));
  server.sendToAll(R"({"event_id":"x","type":"a"})");
  ASSERT_TRUE(spinUntil([&] { return events.size() == 1; }));
  gateway->disconnect();
  EXPECT_EQ(states.back(), State::disconnected);
  server.sendToAll(R"({"event_id":"y","type":"late"})");
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(clock.pendingDelays().empty());  // no retry once disabled
  gateway->connect();
  ASSERT_TRUE(waitFor(State::connected));
  server.sendToAll(R"({"event_id":"x","type":"again"})");
  ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events.back().type, "again");
}

TEST_F(RealtimeGatewayTest, ASocketThatOpensAfterTheTokenChangedIsClosed) {
  gateway->connect();
  token = "tok-2";  // the session changed while the socket was opening
  ASSERT_TRUE(spinUntil([&] { return server.headers.size() == 1; }));
  spinUntil([] { return false; }, 200);
  EXPECT_FALSE(gateway->socketOpen());
  EXPECT_EQ(std::count(states.begin(), states.end(), State::connected), 0);
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(RealtimeGatewayTest, DisposeClosesBothStreams) {
  gateway->connect();
  ASSERT_TRUE(waitFor(State::connected));
  gateway->dispose();
  EXPECT_TRUE(gateway->events().closed());
  EXPECT_TRUE(gateway->connectionStates().closed());
  gateway->handleMessage(R"({"type":"after"})");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace velmora
