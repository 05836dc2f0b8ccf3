// A native RTC connection against the stand-in over HTTPS and WSS on 127.0.0.1, with a line
// program (a shell program the test writes) standing for the native RTC program: readiness,
// the relay both ways, refusals, retries and the closing bye, all timers on a hand-moved clock.
#include "transport/remote_desktop/native_rtc_connection.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/tcp_forwarder.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/remote_desktop/native_rtc_adapter.h"

namespace velmora::native_rtc {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::spinUntil;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* kIce = "/warehouse/computers/remote-sessions/7/native-rtc/ice";

// Writes every line it reads to $LINES; answers "ready" with an offer of generation 2 and two
// media reports; ends on "bye" or at the end of its input.
constexpr const char* kLineProgram = R"(#!/bin/sh
[ -n "$EXIT_AT_ONCE" ] && exit 0
[ -n "$M1_DATA_ONLY" ] && printf 'data_only=%s\n' "$M1_DATA_ONLY" >> "$LINES"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$LINES"
  case "$line" in
    bye*) exit 0;;
    ready*) printf 'rtc\toffer\t2\t0\t\t763d30\nrtc_media_connected\nrtc_media_connected\n';;
  esac
done
exit 0
)";

class NativeRtcConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "tok-7", ordered_json{{"id", 1}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    // The session the lease names; its ICE list is the stand-in's (empty).
    stand_in::StandInRemoteSession session;
    session.id = 7;
    standIn.addRemoteSession(session);
    program = dir.path() / "line_program.sh";
    std::ofstream(program) << kLineProgram;
    fs::permissions(program, fs::perms::owner_all);
    linesFile = dir.path() / "lines.txt";
  }
  // Starts the connection without waiting for it; `result` or `startError` is set at the end.
  // `apiBase` defaults to the stand-in's own.
  void open(std::map<QString, QString> env = {}, std::optional<QUrl> apiBase = {}) {
    env[QStringLiteral("LINES")] = QString::fromStdString(linesFile.string());
    auto transport = ProcessNativeRtcTransport::start(QString::fromStdString(program.string()), env);
    NativeRtcConnection::Options options;
    options.tls = config.sslConfiguration();
    options.clock = &clock;
    options.log = [this](const std::string& line) { logs.push_back(line); };
    auto run = [](NativeRtcConnectionTest* self, std::unique_ptr<NativeRtcTransport> t, NativeRtcLease lease,
                  NativeRtcConnection::Options o) -> QCoro::Task<void> {
      try {
        self->connection = co_await NativeRtcConnection::start(std::move(t), std::move(lease), std::move(o));
      } catch (const NativeRtcStartError& e) {
        self->startError = e.failure();
      }
      self->settled = true;
    };
    detach(run(this, std::move(transport),
               nativeRtcLease(apiBase.value_or(standIn.apiBase()), 7, [] { return QStringLiteral("tok-7"); }),
               options));
  }
  std::vector<std::string> programLines() const {
    std::ifstream in(linesFile);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool logged(const std::string& prefix) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  int loggedCount(const std::string& line) const {
    return static_cast<int>(std::count(logs.begin(), logs.end(), line));
  }
  bool programGot(const std::string& line) const {
    const auto lines = programLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void closeAndWait() {
    bool closed = false;
    auto run = [&]() -> QCoro::Task<void> {
      co_await connection->close();
      co_await connection->close();
      closed = true;
    };
    detach(run());
    // The program ends on "bye" by itself: the clock stands still, so it is not killed.
    ASSERT_TRUE(spinUntil([&] { return closed; }));
  }

  TempDir dir;
  fs::path program;
  fs::path linesFile;
  ServiceStandIn standIn;
  ServiceConfig config;
  ManualClock clock;
  std::vector<std::string> logs;
  std::unique_ptr<NativeRtcConnection> connection;
  std::optional<NativeRtcStartFailure> startError;
  bool settled = false;
};

TEST_F(NativeRtcConnectionTest, ReadyAfterTheIceListThenRelaysBothWaysAndEndsWithOneByeEachWay) {
  open();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  ASSERT_TRUE(connection) << "start failed";
  EXPECT_TRUE(logged("rtc_signal_ready elapsed_ms="));
  EXPECT_TRUE(spinUntil([&] { return programGot("ice 0 0 6963652d7631 -"); }));
  EXPECT_EQ(standIn.requestsTo(kIce).back().query, QStringLiteral("ice_format=multi_v1"));

  standIn.pushSignal(7, R"({"type":"remote_signal.ready","session_id":"7","generation":0})");
  ASSERT_TRUE(spinUntil([&] { return standIn.signalMessages(7).size() == 1; }));
  const ordered_json offer = ordered_json::parse(standIn.signalMessages(7)[0].toStdString());
  EXPECT_EQ(offer, (ordered_json{{"session_id", "7"},
                                 {"generation", 2},
                                 {"type", "remote_signal.offer"},
                                 {"sdp", "v=0"},
                                 {"ice_restart", true}}));
  ASSERT_TRUE(spinUntil([&] { return loggedCount("rtc_media_connected") == 1; }));
  EXPECT_TRUE(logged("rtc_media_ready elapsed_ms="));
  EXPECT_TRUE(logged("signal_in type=remote_signal.ready generation=0"));
  EXPECT_TRUE(logged("signal_out type=remote_signal.offer generation=2"));
  // The log never carries the SDP.
  for (const std::string& l : logs) EXPECT_EQ(l.find("v=0"), std::string::npos) << l;

  // An empty candidate writes nothing; a session id of the wrong kind ends the attempt, which
  // is retried after 0.5 s with the program told that signalling was down.
  standIn.pushSignal(7, R"({"type":"remote_signal.ice_candidate","session_id":"7","generation":1,"candidate":{}})");
  standIn.pushSignal(7, R"({"type":"remote_signal.ready","session_id":7,"generation":1})");
  ASSERT_TRUE(spinUntil([&] { return programGot("signal_down 0 0 - -"); }));
  EXPECT_TRUE(logged("signal_retry error="));
  EXPECT_FALSE(programGot("candidate 1 0 - -"));
  ASSERT_TRUE(spinUntil([&] { return standIn.signalSocketCount(7) == 0; }));
  clock.advance(499ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(standIn.signalSocketCount(7), 0);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return standIn.signalSocketCount(7) == 1; }));
  standIn.pushSignal(7, R"({"type":"remote_signal.ready","session_id":"7","generation":1})");
  ASSERT_TRUE(spinUntil([&] { return logged("signal_in type=remote_signal.ready generation=1"); }));

  closeAndWait();
  int byes = 0;
  for (const QString& m : standIn.signalMessages(7)) byes += m.contains(QStringLiteral("remote_signal.bye")) ? 1 : 0;
  EXPECT_EQ(byes, 1);
  const auto lines = programLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bye 1 0 - -"), 1);
  bool exited = false;
  int code = -1;
  auto wait = [&]() -> QCoro::Task<void> {
    code = co_await connection->exited();
    exited = true;
  };
  detach(wait());
  ASSERT_TRUE(spinUntil([&] { return exited; }));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(logged("rtc_native_exit"));
  EXPECT_THROW(testing_support::awaitTask(connection->sendControl(QStringLiteral("x"))), std::logic_error);
}

TEST_F(NativeRtcConnectionTest, RefusedHandshakesAndARefusedIceListLoseAccess) {
  for (int status : {401, 403, 404, 410}) {
    standIn.refuseSignal(7, status);
    logs.clear();
    settled = false;
    startError.reset();
    open();
    ASSERT_TRUE(spinUntil([&] { return settled; })) << status;
    EXPECT_EQ(startError, NativeRtcStartFailure::accessLost) << status;
    EXPECT_TRUE(logged("rtc_signal_authorization_lost")) << status;
  }
  // The session has ended by the time the list is asked for.
  standIn.refuseSignal(7, 0);
  standIn.setRemoteSessionStatus(7, QStringLiteral("closed"));
  logs.clear();
  settled = false;
  startError.reset();
  open();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  EXPECT_EQ(startError, NativeRtcStartFailure::accessLost);
  EXPECT_TRUE(logged("rtc_signal_authorization_lost"));
}

TEST_F(NativeRtcConnectionTest, AFailingHandshakeIsRetriedWithBackoffUntilTheStartDeadline) {
  standIn.refuseSignal(7, 500);
  open();
  ASSERT_TRUE(spinUntil([&] { return logged("signal_retry error="); }));
  for (auto step : {500ms, 1000ms}) {
    const size_t before = standIn.requestsTo("/warehouse/computers/remote-sessions/7/native-rtc/signal").size();
    clock.advance(step);
    ASSERT_TRUE(spinUntil([&] {
      return standIn.requestsTo("/warehouse/computers/remote-sessions/7/native-rtc/signal").size() > before;
    }));
    ASSERT_TRUE(spinUntil([&] {
      return std::count_if(logs.begin(), logs.end(), [](auto& l) { return l.rfind("signal_retry", 0) == 0; }) >= 2;
    }));
  }
  clock.advance(12000ms);
  ASSERT_TRUE(spinUntil([&] {
    clock.advance(10ms);
    return settled;
  }));
  EXPECT_EQ(startError, NativeRtcStartFailure::signalingTimeout);
  EXPECT_TRUE(logged("rtc_signal_start_timeout"));
}

TEST_F(NativeRtcConnectionTest, AProgramThatEndsFirstIsASignallingTimeoutWithoutAnExitLine) {
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("GET", kIce, hang);
  open({{QStringLiteral("EXIT_AT_ONCE"), QStringLiteral("1")}});
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  EXPECT_EQ(startError, NativeRtcStartFailure::signalingTimeout);
  EXPECT_FALSE(logged("rtc_native_exit"));
}

TEST_F(NativeRtcConnectionTest, ControlMessagesIceRefreshesAndAPolicyCloseEndTheSession) {
  open();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  ASSERT_TRUE(connection);
  for (const QString& bad : {QString(), QString(513, QChar(u'a'))}) {
    EXPECT_THROW(testing_support::awaitTask(connection->sendControl(bad)), std::logic_error);
  }
  testing_support::awaitTask(connection->sendControl(QString(512, QChar(u'a'))));
  std::string hex;
  for (int i = 0; i < 512; ++i) hex += "61";
  EXPECT_TRUE(spinUntil([&] { return programGot("control 0 0 - " + hex); }));

  ScriptedReply failing = ScriptedReply::json(500, {});
  failing.times = 1;
  standIn.script("GET", kIce, failing);
  clock.advance(240000ms);
  ASSERT_TRUE(spinUntil([&] { return logged("rtc_ice_refresh_retry error="); }));
  clock.advance(500ms);
  ASSERT_TRUE(spinUntil([&] { return programGot("ice_refresh 0 0 6963652d7631 -"); }));

  standIn.closeSignal(7, 1008);
  ASSERT_TRUE(spinUntil([&] { return logged("signal_down code=1008"); }));
  // The session ends: the program is told "bye" and ends by itself (the clock stands still).
  ASSERT_TRUE(spinUntil([&] { return programGot("bye 0 0 - -"); }));
  EXPECT_EQ(connection->startFailure(), NativeRtcStartFailure::accessLost);
}

// The signalling socket takes at most 1 MiB a message, counted in UTF-8 bytes as on the wire:
// a larger one closes the socket with 1009 before it is handed on, and the attempt is retried.
TEST_F(NativeRtcConnectionTest, SignalMessagesOverOneMebibyteEndTheAttemptWhichIsRetried) {
  constexpr qint64 kOneMiB = 1024 * 1024;
  // A ready message of exactly `bytes` UTF-8 bytes, padded with `fill` (one to three bytes). The
  // stand-in sends it in frames of 512 KiB (Qt's), which must end between characters: a
  // character split over two frames is refused as invalid text before any size counts.
  const auto sized = [](int generation, qint64 bytes, QChar fill, int fillBytes) {
    constexpr qint64 kFrame = 512 * 1024;
    QString text =
        QStringLiteral(R"({"type":"remote_signal.ready","session_id":"7","generation":%1,"pad":")").arg(generation);
    const QString tail = QStringLiteral("\"}");
    qint64 length = text.toUtf8().size();
    const qint64 room = bytes - tail.toUtf8().size();
    while (length < room) {
      const qint64 frameEnd = std::min(room, (length / kFrame + 1) * kFrame);
      const bool whole = frameEnd - length >= fillBytes;
      text += whole ? fill : QChar(u'x');
      length += whole ? fillBytes : 1;
    }
    text += tail;
    EXPECT_EQ(text.toUtf8().size(), bytes);
    return text;
  };
  struct Case {
    const char* name;
    qint64 bytes;
    QChar fill;
    int fillBytes;
    bool arrives;
  } cases[] = {
      {"1 MiB", kOneMiB, u'x', 1, true},
      {"1 MiB of three-byte characters", kOneMiB, QChar(0x4e2d), 3, true},
      {"1 MiB + 1", kOneMiB + 1, u'x', 1, false},
      // Fewer UTF-16 units than the limit: only the byte count stops it.
      {"1 MiB + 1 of three-byte characters", kOneMiB + 1, QChar(0x4e2d), 3, false},
  };
  open();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  ASSERT_TRUE(connection) << "start failed";
  int generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++generation;
    logs.clear();
    standIn.pushSignal(7, sized(generation, c.bytes, c.fill, c.fillBytes));
    const std::string seen = "signal_in type=remote_signal.ready generation=" + std::to_string(generation);
    if (c.arrives) {
      ASSERT_TRUE(spinUntil([&] { return logged(seen); }, 10000)) << (logs.empty() ? "" : logs.back());
      EXPECT_EQ(standIn.signalSocketCount(7), 1);
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return logged("signal_down code="); }, 10000));
    EXPECT_TRUE(logged("signal_down code=1009")) << logs.back();
    EXPECT_FALSE(logged(seen));
    ASSERT_TRUE(spinUntil([&] { return standIn.signalSocketCount(7) == 0; }));
    clock.advance(500ms);
    ASSERT_TRUE(spinUntil([&] { return standIn.signalSocketCount(7) == 1; }));
  }
  EXPECT_EQ(connection->startFailure(), std::nullopt);
}

TEST_F(NativeRtcConnectionTest, AFrozenPeerIsClosedAfterAnUnansweredPingAndRetriedAfterHalfASecond) {
  testing_support::TcpForwarder hop(static_cast<uint16_t>(standIn.apiBase().port()));
  QUrl viaHop = standIn.apiBase();
  viaHop.setPort(hop.port());
  open({}, viaHop);
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  ASSERT_TRUE(connection) << "start failed";
  standIn.pushSignal(7, R"({"type":"remote_signal.ready","session_id":"7","generation":0})");
  ASSERT_TRUE(spinUntil([&] { return logged("signal_in type=remote_signal.ready generation=0"); }));
  EXPECT_FALSE(logged("signal_down"));

  // The peer hangs without closing: the next ping goes unanswered and the interval after it
  // closes the socket as going away.
  hop.freeze();
  clock.advance(1000ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(logged("signal_down"));
  clock.advance(1000ms);
  ASSERT_TRUE(spinUntil([&] { return logged("signal_down code="); }));
  EXPECT_TRUE(logged("signal_down code=1001")) << logs.back();
  ASSERT_TRUE(spinUntil([&] { return programGot("signal_down 0 0 - -"); }));
  const uint64_t accepted = hop.accepted();
  clock.advance(499ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(hop.accepted(), accepted);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return hop.accepted() == accepted + 1; }));
  const auto lines = programLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "signal_down 0 0 - -"), 1);
}

TEST_F(NativeRtcConnectionTest, AnAnsweredPingKeepsTheSocket) {
  open();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  ASSERT_TRUE(connection) << "start failed";
  const QString marker = QStringLiteral(R"({"type":"remote_signal.ready","session_id":"7","generation":0})");
  const std::string markerLog = "signal_in type=remote_signal.ready generation=0";
  standIn.pushSignal(7, marker);
  ASSERT_TRUE(spinUntil([&] { return loggedCount(markerLog) == 1; }));
  // Each second a ping; the stand-in writes its pong before it counts the ping, so a message
  // sent once the count is up reaches the connection after the pong.
  const int pings = standIn.socketPings();
  for (int i = 1; i <= 3; ++i) {
    clock.advance(1000ms);
    ASSERT_TRUE(spinUntil([&] { return standIn.socketPings() == pings + i; })) << "ping " << i;
    standIn.pushSignal(7, marker);
    ASSERT_TRUE(spinUntil([&] { return loggedCount(markerLog) == i + 1; })) << "ping " << i;
  }
  EXPECT_FALSE(logged("signal_down"));
  EXPECT_EQ(standIn.signalSocketCount(7), 1);
  EXPECT_EQ(standIn.acceptedConnections(), 2) << "the ICE load and the one socket";
}

TEST_F(NativeRtcConnectionTest, AnAdapterStartsItsProgramWithTheBaseVariablesUnderTheOpenersOwn) {
  NativeRtcConnection::Options options;
  options.tls = config.sslConfiguration();
  options.clock = &clock;
  const NativeRtcRemoteTransportAdapter adapter(QString::fromStdString(program.string()),
                                                {{QStringLiteral("M1_DATA_ONLY"), QStringLiteral("1")},
                                                 {QStringLiteral("LINES"), QString::fromStdString(linesFile.string())}},
                                                options);
  EXPECT_TRUE(adapter.available());
  auto opened = testing_support::awaitTask(
      adapter.open(nativeRtcLease(standIn.apiBase(), 7, [] { return QStringLiteral("tok-7"); }),
                   [this](const std::string& line) { logs.push_back(line); },
                   {{QStringLiteral("M1_DATA_ONLY"), QStringLiteral("0")}}));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(logged("rtc_signal_ready elapsed_ms="));
  ASSERT_TRUE(spinUntil([&] { return programGot("ice 0 0 6963652d7631 -"); }));
  EXPECT_TRUE(programGot("data_only=0"));
  EXPECT_FALSE(programGot("data_only=1"));
  connection = std::move(opened);
  closeAndWait();

  const NativeRtcRemoteTransportAdapter missing(QString::fromStdString((dir.path() / "absent").string()), {}, options);
  EXPECT_FALSE(missing.available());
  EXPECT_THROW(testing_support::awaitTask(missing.open(
                   nativeRtcLease(standIn.apiBase(), 7, [] { return QStringLiteral("tok-7"); }), [](auto&) {})),
               std::runtime_error);
}

TEST_F(NativeRtcConnectionTest, DroppingAConnectionWithARefreshInFlightIsSafe) {
  open();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  ASSERT_TRUE(connection);
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("GET", kIce, hang);
  const size_t loads = standIn.requestsTo(kIce).size();
  clock.advance(240000ms);
  ASSERT_TRUE(spinUntil([&] { return standIn.requestsTo(kIce).size() > loads; }));
  connection.reset();
  // The aborted load and the socket's end arrive after the connection is gone.
  clock.advance(7000ms);
  EXPECT_TRUE(spinUntil([&] { return standIn.signalSocketCount(7) == 0; }));
}

}  // namespace
}  // namespace velmora::native_rtc
