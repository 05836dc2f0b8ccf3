// The account socket and the QR sign-in socket against the local service stand-in over real
// WSS; their timers run on a ManualClock.
#include "application/session/assistant_realtime_gateway.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "application/session/qr_login_controller.h"
#include "core/app_log.h"
#include "data/service/assistant_api.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using State = RealtimeConnectionState;
using stand_in::ServiceStandIn;
using stand_in::SizedMessage;
using testing_support::awaitTask;
using testing_support::spinUntil;
using namespace std::chrono_literals;

constexpr qint64 kOneMiB = 1024 * 1024;

class StandInSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "tok-1", nlohmann::ordered_json{{"id", 1}}});
    standIn.addAccount({"13900000000", "pw", "tok-2", nlohmann::ordered_json{{"id", 2}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    QObject::connect(&standIn, &ServiceStandIn::socketsChanged, [this] { ++socketChanges; });
    previousSink = AppLog::setSink([this](const LogRecord& r) {
      if (r.category == log_category::kSession) logs.push_back(r);
    });
  }
  void TearDown() override { AppLog::setSink(previousSink); }

  bool logged(const std::string& message, const std::string& error) const {
    return std::any_of(logs.begin(), logs.end(), [&](const LogRecord& r) {
      return r.message == message && r.error.find(error) != std::string::npos;
    });
  }

  // One sized message of each kind, those that the limit lets through and those it stops.
  struct SizeCase {
    const char* name;
    SizedMessage message;
    bool arrives;
  };
  static std::vector<SizeCase> sizeCases() {
    return {
        {"1 MiB in one frame", {kOneMiB, 0}, true},
        {"1 MiB in frames", {kOneMiB, 64 * 1024}, true},
        {"1 MiB of two-byte characters in frames", {kOneMiB, 64 * 1024, QChar(0xe9)}, true},
        {"one frame of 1 MiB + 1", {kOneMiB + 1, 0}, false},
        {"1 MiB + 1 in frames", {kOneMiB + 1, 64 * 1024}, false},
        // Fewer UTF-16 units than the limit: only the byte count stops it.
        {"1 MiB + 1 of two-byte characters in frames", {kOneMiB + 1, 64 * 1024, QChar(0xe9)}, false},
        {"1 MiB + 1 of three-byte characters in frames", {kOneMiB + 1, 3 * 20000, QChar(0x4e2d)}, false},
    };
  }

  ServiceStandIn standIn;
  ServiceConfig config;
  ManualClock clock;
  int socketChanges = 0;
  std::vector<LogRecord> logs;
  AppLog::Sink previousSink;
};

class RealtimeGatewayTest : public StandInSocketTest {
 protected:
  void SetUp() override {
    StandInSocketTest::SetUp();
    gateway = std::make_unique<AssistantRealtimeGateway>([this] { return token; }, config, clock);
    eventSubscription = gateway->events().listen([this](const RealtimeEvent& e) { events.push_back(e); });
    stateSubscription = gateway->connectionStates().listen([this](const State& s) { states.push_back(s); });
  }
  bool waitFor(State s) {
    return spinUntil([&] { return !states.empty() && states.back() == s; });
  }
  // Connected on both ends: the gateway's state and the stand-in's socket.
  bool connectNow() {
    gateway->connect();
    return waitFor(State::connected) && spinUntil([&] { return standIn.socketCount("tok-1") == 1; });
  }
  bool received(const QString& eventId) const {
    return std::any_of(events.begin(), events.end(), [&](const RealtimeEvent& e) { return e.eventId == eventId; });
  }
  // An event sent behind everything the stand-in sent so far: once it arrived, so had the rest.
  bool sendAndAwaitMarker(const QString& type) {
    const QString id = standIn.pushEvent("tok-1", type, nlohmann::ordered_json::object());
    return spinUntil([&] { return received(id); });
  }

  QString token = " tok-1 ";
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  Broadcast<RealtimeEvent>::Subscription eventSubscription;
  Broadcast<State>::Subscription stateSubscription;
  std::vector<RealtimeEvent> events;
  std::vector<State> states;
};

TEST_F(RealtimeGatewayTest, ConnectsWithTheTokenAndDropsDuplicateEvents) {
  ASSERT_TRUE(connectNow());
  EXPECT_EQ(states, (std::vector<State>{State::connecting, State::connected}));
  const auto upgrades = standIn.requestsTo("/ws");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(upgrades[0].path, "/api/v1/ws");
  for (const char* raw :
       {R"({"event_id":"e1","type":"warehouse_shared_changed","payload":{}})",
        R"({"event_id":"e1","type":"warehouse_shared_changed","payload":{}})", R"({"type":"no_id"})",
        R"({"type":"no_id"})", R"({"event_id":"e2","type":""})", R"([1,2])", R"({"event_id":"e3","type":"last"})"}) {
    standIn.pushRaw("tok-1", QString::fromUtf8(raw));
  }
  ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back().type == "last"; }));
  std::vector<QString> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<QString>{"warehouse_shared_changed", "no_id", "no_id", "last"}));
}

TEST_F(RealtimeGatewayTest, AnEmptyTokenDoesNothingAndPlansNoRetry) {
  token = "  ";
  gateway->connect();
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(clock.pendingDelays().empty());
  // With a token the next connect opens the first socket: the blank one tried none.
  token = "tok-1";
  ASSERT_TRUE(connectNow());
  EXPECT_EQ(states, (std::vector<State>{State::connecting, State::connected}));
  EXPECT_EQ(standIn.requestsTo("/ws").size(), 1u);
}

TEST_F(RealtimeGatewayTest, UnreachableServiceRetriesWithGrowingDelays) {
  standIn.setRefuseSockets(true);
  gateway->connect();
  std::vector<long> delays;
  for (int attempt = 0; attempt < 7; ++attempt) {
    ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); })) << attempt;
    auto pending = clock.pendingDelays();
    ASSERT_EQ(pending.size(), 1u);
    delays.push_back(static_cast<long>(pending.front().count() / 1000));
    clock.advance(pending.front());
  }
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(states.front(), State::connecting);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::connecting), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::connected), 0);
}

TEST_F(RealtimeGatewayTest, AnEndedSocketReconnectsAndTheDelaysStartAgain) {
  ASSERT_TRUE(connectNow());
  standIn.dropSockets();
  ASSERT_TRUE(waitFor(State::reconnecting));
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting, State::connected, State::disconnected, State::reconnecting}));
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{1000ms}));
  clock.advance(1s);
  ASSERT_TRUE(waitFor(State::connected));
  EXPECT_EQ(gateway->failedAttempts(), 0);
  EXPECT_EQ(standIn.requestsTo("/ws").size(), 2u);
}

TEST_F(RealtimeGatewayTest, PingsEveryThirtySecondsWhileAnswered) {
  ASSERT_TRUE(connectNow());
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{30000ms}));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    clock.advance(30s);
    ASSERT_TRUE(spinUntil([&] { return standIn.socketPings() == round; }));
    // The stand-in answered before it sent the marker: the answer is in by the marker's arrival.
    ASSERT_TRUE(sendAndAwaitMarker("after-ping"));
  }
  EXPECT_TRUE(gateway->socketOpen());
  EXPECT_EQ(states.back(), State::connected);
  EXPECT_EQ(standIn.socketCount("tok-1"), 1);
}

TEST_F(RealtimeGatewayTest, AnUnansweredPingClosesTheSocketAtTheNextRound) {
  standIn.setAnswerPings(false);
  ASSERT_TRUE(connectNow());
  clock.advance(30s);
  ASSERT_TRUE(spinUntil([&] { return standIn.socketPings() == 1; }));
  ASSERT_TRUE(sendAndAwaitMarker("after-ping"));
  EXPECT_TRUE(gateway->socketOpen());  // no answer yet is no failure yet
  clock.advance(30s);
  EXPECT_FALSE(gateway->socketOpen());
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting, State::connected, State::disconnected, State::reconnecting}));
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_TRUE(logged("account socket: a ping went unanswered", ""));
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount("tok-1") == 0; }));
  EXPECT_EQ(standIn.socketPings(), 1);  // closed instead of pinging again
}

TEST_F(RealtimeGatewayTest, DisconnectDropsLateMessagesAndForgetsSeenIds) {
  ASSERT_TRUE(connectNow());
  standIn.pushRaw("tok-1", R"({"event_id":"x","type":"a"})");
  ASSERT_TRUE(spinUntil([&] { return events.size() == 1; }));
  gateway->disconnect();
  EXPECT_EQ(states.back(), State::disconnected);
  EXPECT_TRUE(clock.pendingDelays().empty());  // no retry once disabled
  standIn.pushRaw("tok-1", R"({"event_id":"y","type":"late"})");
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount() == 0; }));
  ASSERT_TRUE(connectNow());
  standIn.pushRaw("tok-1", R"({"event_id":"x","type":"again"})");
  ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back().type == "again"; }));
  EXPECT_EQ(events.size(), 2u);  // the late one never came
}

TEST_F(RealtimeGatewayTest, ASocketThatOpensAfterTheTokenChangedIsClosed) {
  gateway->connect();
  token = "tok-2";  // the session changed while the socket was opening
  // The stand-in saw the socket open and close again.
  ASSERT_TRUE(spinUntil([&] { return socketChanges >= 2 && standIn.socketCount() == 0; }));
  EXPECT_EQ(standIn.requestsTo("/ws").size(), 1u);
  EXPECT_FALSE(gateway->socketOpen());
  EXPECT_EQ(std::count(states.begin(), states.end(), State::connected), 0);
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(RealtimeGatewayTest, MessagesOverOneMebibyteCloseTheSocketAndItReconnects) {
  for (const auto& c : sizeCases()) {
    SCOPED_TRACE(c.name);
    states.clear();
    events.clear();
    logs.clear();
    ASSERT_TRUE(connectNow());
    const QString sized = standIn.pushSized("tok-1", c.message);
    const QString behind = standIn.pushEvent("tok-1", "behind", nlohmann::ordered_json::object());
    if (c.arrives) {
      ASSERT_TRUE(spinUntil([&] { return received(behind); }, 10000));
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].eventId, sized);
      EXPECT_TRUE(gateway->socketOpen());
    } else {
      // Handled as any end of the socket: a reconnect is planned.
      ASSERT_TRUE(spinUntil([&] { return !states.empty() && states.back() == State::reconnecting; }, 10000));
      ASSERT_GE(states.size(), 3u);
      EXPECT_EQ(std::vector<State>(states.end() - 3, states.end()),
                (std::vector<State>{State::connected, State::disconnected, State::reconnecting}));
      EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{1000ms}));
      EXPECT_TRUE(logged("account socket ended", "close code 1009"));
      EXPECT_TRUE(events.empty());  // neither it nor what came behind it
    }
    gateway->disconnect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount() == 0; }));
  }
}

TEST_F(RealtimeGatewayTest, DisposeClosesBothStreams) {
  ASSERT_TRUE(connectNow());
  gateway->dispose();
  EXPECT_TRUE(gateway->events().closed());
  EXPECT_TRUE(gateway->connectionStates().closed());
  gateway->handleMessage(R"({"type":"after"})");
  EXPECT_TRUE(events.empty());
}

TEST_F(StandInSocketTest, QrMessagesOverOneMebibyteCloseTheSocketAndItReconnects) {
  AssistantApi api([] {}, [] { return QString(); }, config);
  const QrLoginCreateResult session =
      awaitTask(api.createSession(QStringLiteral("device-1"), QStringLiteral("desk"), QStringLiteral("windows")));
  QrLoginRealtimeGateway gateway(config, clock);
  std::vector<RealtimeEvent> events;
  auto subscription = gateway.events().listen([&](const RealtimeEvent& e) { events.push_back(e); });
  auto received = [&](const QString& id) {
    return std::any_of(events.begin(), events.end(), [&](const RealtimeEvent& e) { return e.eventId == id; });
  };
  for (const auto& c : sizeCases()) {
    SCOPED_TRACE(c.name);
    events.clear();
    logs.clear();
    gateway.connect(session.nonce, session.sessionId);
    ASSERT_TRUE(spinUntil([&] { return gateway.socketOpen() && standIn.qrSocketCount(session.sessionId) == 1; }));
    const QString sized = standIn.pushQrSized(session.sessionId, c.message);
    SizedMessage small{200};
    const QString behind = standIn.pushQrSized(session.sessionId, small);
    if (c.arrives) {
      ASSERT_TRUE(spinUntil([&] { return received(behind); }, 10000));
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].eventId, sized);
      EXPECT_TRUE(gateway.socketOpen());
    } else {
      ASSERT_TRUE(spinUntil([&] { return !gateway.socketOpen(); }, 10000));
      EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{1000ms}));
      EXPECT_TRUE(logged("QR sign-in socket ended", "close code 1009"));
      EXPECT_TRUE(events.empty());
    }
    gateway.disconnect();
    ASSERT_TRUE(spinUntil([&] { return standIn.qrSocketCount() == 0; }));
  }
  gateway.dispose();
}

}  // namespace
}  // namespace velmora
