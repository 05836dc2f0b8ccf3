// Two engine test hosts, a desktop host and a viewer, each behind its own native RTC connection,
// negotiate through the stand-in's paired signalling sockets over WSS on 127.0.0.1 and carry
// video; closing one side reaches the other as the peer's bye.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "data/service/service_config.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/remote_desktop/native_rtc_connection.h"

namespace velmora::native_rtc {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::spinUntil;
using namespace std::chrono_literals;

struct Side {
  std::vector<std::string> logs;
  std::unique_ptr<NativeRtcConnection> connection;
  bool settled = false;
  bool logged(const std::string& prefix) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  int count(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
};

class NativeRtcTwoHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef M1_ENGINE_TEST_HOST_WRAPPER
    GTEST_SKIP() << "the engine test host is not part of this build";
#else
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "tok-7", ordered_json{{"id", 1}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    stand_in::StandInRemoteSession session;
    session.id = 7;
    standIn.addRemoteSession(session);
#endif
  }
  void open(Side& side, const QString& role) {
#ifdef M1_ENGINE_TEST_HOST_WRAPPER
    // The wrapper stands for the native RTC program, started without arguments.
    const std::map<QString, QString> env{
        { QStringLiteral("M1_TEST_HOST_ARGS"),
          "--role=" + role + " --loopback --report-stdout" }};
    auto transport = ProcessNativeRtcTransport::start(QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER), env);
    NativeRtcConnection::Options options;
    options.tls = config.sslConfiguration();
    options.clock = &clock;
    options.log = [&side](const std::string& line) { side.logs.push_back(line); };
    auto run = [](Side* s, std::unique_ptr<NativeRtcTransport> t, NativeRtcLease lease,
                  NativeRtcConnection::Options o) -> QCoro::Task<void> {
      try {
        s->connection = co_await NativeRtcConnection::start(std::move(t), std::move(lease), std::move(o));
      } catch (const NativeRtcStartError&) {
      }
      s->settled = true;
    };
    detach(run(&side, std::move(transport),
               nativeRtcLease(standIn.apiBase(), 7, [] { return QStringLiteral("tok-7"); }), options));
#else
    (void)side;
    (void)role;
#endif
  }
  int exitCode(Side& side) {
    std::optional<int> code;
    auto wait = [&]() -> QCoro::Task<void> { code = co_await side.connection->exited(); };
    detach(wait());
    EXPECT_TRUE(spinUntil([&] { return code.has_value(); }, 20000));
    return code.value_or(-1);
  }

  ServiceStandIn standIn;
  ServiceConfig config;
  // Stands still: no keep-alive or start deadline fires while the engines negotiate.
  ManualClock clock;
  Side host;
  Side viewer;
};

TEST_F(NativeRtcTwoHostsTest, HostAndViewerNegotiateThroughTheServiceCarryVideoAndCloseWithTheirPeersBye) {
  open(host, QStringLiteral("host"));
  open(viewer, QStringLiteral("viewer"));
  ASSERT_TRUE(spinUntil([&] { return host.settled && viewer.settled; }, 20000));
  ASSERT_TRUE(host.connection && viewer.connection) << "a connection failed to start\nviewer:\n"
                                                    << testing::PrintToString(viewer.logs) << "\nhost:\n"
                                                    << testing::PrintToString(host.logs);
  EXPECT_TRUE(host.logged("rtc_signal_ready elapsed_ms="));
  EXPECT_TRUE(viewer.logged("rtc_signal_ready elapsed_ms="));
  ASSERT_EQ(standIn.signalSocketCount(7), 2);

  // The service's ready starts the viewer's offer; the host only notes that signalling is up.
  standIn.pushSignal(7, R"({"type":"remote_signal.ready","session_id":"7","generation":0})");
  ASSERT_TRUE(spinUntil(
      [&] {
        return host.logged("rtc_media_ready elapsed_ms=") && viewer.logged("rtc_media_ready elapsed_ms=") &&
               viewer.count("test_frame") >= 3;
      },
      60000))
      << "viewer:\n"
      << testing::PrintToString(viewer.logs) << "\nhost:\n"
      << testing::PrintToString(host.logs);
  EXPECT_TRUE(viewer.logged("signal_out type=remote_signal.offer generation=1"));
  EXPECT_TRUE(host.logged("signal_out type=remote_signal.answer generation=1"));

  bool closed = false;
  auto closeViewer = [&]() -> QCoro::Task<void> {
    co_await viewer.connection->close();
    closed = true;
  };
  detach(closeViewer());
  ASSERT_TRUE(spinUntil([&] { return closed; }, 20000));
  EXPECT_EQ(exitCode(viewer), 0);
  EXPECT_FALSE(viewer.connection->remoteBye());
  EXPECT_EQ(exitCode(host), 0);
  EXPECT_TRUE(host.connection->remoteBye());
}

}  // namespace
}  // namespace velmora::native_rtc
