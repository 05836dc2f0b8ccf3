// The viewing controller over the real service calls and the real viewer launcher: the viewer
// program under Xvfb, the engine's test host playing the other computer, and the service
// stand-in over HTTPS and WSS on 127.0.0.1. A whole session, from the account's list to the
// lease closed after the user stops it.
#include <cerrno>
#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>

#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/native_rtc_desktop.h"
#include "application/session/assistant_realtime_gateway.h"
#include "common/child_process.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "tests/support/desktop_host_peer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using test_viewing::DesktopHostPeer;
using test_viewing::WatchedLauncher;

#if defined(ORVANE_NATIVE_RTC_VIEWER) && defined(M1_ENGINE_TEST_HOST_WRAPPER)
constexpr const char* kViewerProgram = ORVANE_NATIVE_RTC_VIEWER;
constexpr const char* kHostProgram = M1_ENGINE_TEST_HOST_WRAPPER;
#else
constexpr const char* kViewerProgram = nullptr;
constexpr const char* kHostProgram = nullptr;
#endif

// Bounds of waits that end on their own; generous for a loaded two-core machine.
constexpr int kSessionLimitMs = 120000;
constexpr int kStepLimitMs = 30000;

// Sleeps in the event loop until `done()` holds or the limit passed. Spinning instead would take
// a core from the programs on a small machine.
template <typename Pred>
bool waitFor(Pred done, int limitMs) {
  QTimer limit;
  limit.setSingleShot(true);
  limit.start(limitMs);
  while (!done() && limit.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Runs a task to its end on the event loop, as waitFor waits.
void finish(QCoro::Task<void> task, int limitMs) {
  auto done = std::make_shared<bool>(false);
  auto body = [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
    co_await t;
    *d = true;
  };
  auto running = body(std::move(task), done);
  if (!waitFor([&] { return *done; }, limitMs)) throw std::runtime_error("task hung");
}

// Sets variables of this process, which every program started from it inherits, for one test.
class ScopedVariables {
 public:
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name.c_str(), *value);
      } else {
        qunsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const QString& value) {
    remember(name);
    qputenv(name.c_str(), value.toUtf8());
  }
  void unset(const std::string& name) {
    remember(name);
    qunsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] =
        qEnvironmentVariableIsSet(name.c_str()) ? std::optional<QByteArray>(qgetenv(name.c_str())) : std::nullopt;
  }
  std::map<std::string, std::optional<QByteArray>> saved_;
};

bool processGone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// What the session's frame hook saw; shared, since a session may outlive a failed test's body.
struct Frames {
  int count = 0;
  std::optional<int64_t> viewerPid;
};

class DesktopRemoteControllerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kViewerProgram || !kHostProgram) GTEST_SKIP() << "the viewer program or the engine test host is not built";
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    const ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
    xvfb.emplace("1280x800x24");
    variables.set("DISPLAY", QString::fromStdString(xvfb->display()));
    variables.set("M1_TEST_LOOPBACK_ICE", QStringLiteral("1"));
    for (const char* name : {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_DEV_MATRIX_DRIVER", "M1_VIEWER_INITIAL_QUALITY",
                             "M1_VIEWER_AUDIO_ENABLED", "M1_VIEWER_SHOW_STATS", "M1_VIEWER_CAS"}) {
      variables.unset(name);
    }

    // The programs' connections and the viewer's codec start-up watch run on a clock that
    // stands still: on a loaded machine no keep-alive or first-frame limit decides while the
    // engines negotiate. The controller keeps the process clock, as the app runs it.
    native_rtc::NativeRtcConnection::Options connection;
    connection.tls = config.sslConfiguration();
    connection.clock = &stillClock;
    peer = std::make_unique<DesktopHostPeer>(standIn, QString::fromUtf8(test_api::kToken),
                                             QString::fromUtf8(kHostProgram), connection);
    finish(peer->load(), kStepLimitMs);
    ASSERT_FALSE(peer->publicKey().empty());
    standIn.setComputers(test_api::kToken,
                         ordered_json::array({{{"id", 3},
                                               {"name", "Studio"},
                                               {"platform", "macos"},
                                               {"device_id", "mac-3"},
                                               {"status", "online"},
                                               {"remote_status", "ready"},
                                               {"remote_public_key", peer->publicKey()},
                                               {"remote_capabilities", ordered_json::array({"native_rtc_host"})}}}));

    NativeRtcLauncherOptions options;
    options.program = QString::fromUtf8(kViewerProgram);
    options.connection = connection;
    options.clock = &stillClock;
    launcher = std::make_unique<DesktopRemoteEngineLauncher>(
        standIn.apiBase(), [] { return QString::fromUtf8(test_api::kToken); }, options);
    ASSERT_TRUE(launcher->available());
    watched = std::make_unique<WatchedLauncher>(*launcher, *peer);
    realtime = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); }, config);
    realtime->connect();

    AssistantApi* service = api.get();
    const bool viewer = launcher->available();
    auto sessions = [service, viewer] {
      return std::make_shared<WarehouseDesktopRemoteApi>(service->httpClient(), viewer, false);
    };
    std::shared_ptr<Frames> seen = frames;
    controller = std::make_unique<DesktopRemoteController>(
        [sessions]() -> std::shared_ptr<DesktopRemoteSessionApi> { return sessions(); },
        [sessions]() -> std::unique_ptr<DesktopRemoteApi> {
          return std::make_unique<WarehouseDesktopRemoteApi>(*sessions());
        },
        [] { return std::string("viewer-pc"); }, *watched, nullptr,
        [seen](const DesktopRemoteComputer&, DesktopRemoteWindow& window) {
          ++seen->count;
          if (auto* native = dynamic_cast<NativeRtcDesktopWindow*>(&window)) {
            seen->viewerPid = native->connection().processId();
          }
        },
        [] { return DesktopRemotePreferences{}; }, *realtime, Clock::instance());
    QObject::connect(controller.get(), &DesktopViewerSession::changed, [this] {
      if (phases.empty() || phases.back() != controller->phase()) phases.push_back(controller->phase());
    });
  }

  // A session still running is stopped as the user would, and the host's programs end, before
  // anything the session uses goes.
  void TearDown() override {
    if (controller && controller->sessionExists()) {
      stopDone = false;
      stop();
      EXPECT_TRUE(waitFor([&] { return stopDone; }, kSessionLimitMs)) << "the session did not end";
    }
    if (controller) controller->dispose();
    if (peer) {
      EXPECT_TRUE(waitFor([&] { return peer->settled(); }, kStepLimitMs));
      finish(peer->closeAll(), kStepLimitMs);
    }
    if (realtime) realtime->dispose();
  }

  void connect(const DesktopRemoteComputer& computer) {
    detach([](DesktopRemoteController& c, DesktopRemoteComputer target, bool& done) -> QCoro::Task<void> {
      QCoro::Task<void> session = c.connectSession(std::move(target));
      co_await session;
      done = true;
    }(*controller, computer, sessionDone));
  }
  void stop() {
    detach([](DesktopRemoteController& c, bool& done) -> QCoro::Task<void> {
      co_await c.stopSession();
      done = true;
    }(*controller, stopDone));
  }
  QStringList posts(int64_t lease) const {
    const auto session = standIn.remoteSession(lease);
    return session ? session->statusPosts : QStringList();
  }
  // What the host's side and the controller say, for a failure's message.
  std::string diagnostics(const DesktopRemoteComputer& computer) const {
    std::string text;
    if (const auto message = controller->messageFor(computer)) text += "message: " + message->toStdString() + "\n";
    for (const std::string& line : peer->failures()) text += "host failure: " + line + "\n";
    const auto& log = peer->hostLog();
    for (size_t i = log.size() > 20 ? log.size() - 20 : 0; i < log.size(); ++i) text += "host: " + log[i] + "\n";
    return text;
  }

  ScopedVariables variables;
  std::optional<testing_support::XvfbServer> xvfb;
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  ManualClock stillClock;
  std::unique_ptr<DesktopHostPeer> peer;
  std::unique_ptr<DesktopRemoteEngineLauncher> launcher;
  std::unique_ptr<WatchedLauncher> watched;
  std::unique_ptr<AssistantRealtimeGateway> realtime;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  std::vector<DesktopRemotePhase> phases;
  bool sessionDone = false;
  bool stopDone = false;
  std::unique_ptr<DesktopRemoteController> controller;
};

TEST_F(DesktopRemoteControllerProgramTest, AMacOfTheAccountIsShownThroughTheViewerAndItsLeaseClosesWhenTheUserStops) {
  finish(controller->refresh(), kStepLimitMs);
  ASSERT_EQ(controller->computers().size(), 1u);
  const DesktopRemoteComputer mac = controller->computers().front();
  EXPECT_EQ(mac.platform, "macos");
  EXPECT_TRUE(mac.nativeRtcHost);
  EXPECT_EQ(mac.remotePublicKey, peer->publicKey());
  ASSERT_TRUE(controller->canConnectDesktop(mac));

  phases.clear();
  connect(mac);
  ASSERT_TRUE(
      waitFor([&] { return controller->phase() == DesktopRemotePhase::connected || sessionDone; }, kSessionLimitMs))
      << diagnostics(mac);
  ASSERT_EQ(controller->phase(), DesktopRemotePhase::connected) << diagnostics(mac);
  ASSERT_EQ(peer->leases().size(), 1u);
  const int64_t lease = peer->leases().front();
  EXPECT_TRUE(peer->readySent(lease));
  // "connected" follows the first frame; nothing else is posted while the session runs.
  ASSERT_TRUE(waitFor([&] { return posts(lease).size() >= 2; }, kStepLimitMs));
  EXPECT_EQ(posts(lease), (QStringList{QStringLiteral("starting"), QStringLiteral("connected")}));
  EXPECT_EQ(standIn.remoteSession(lease)->claims, 1);
  EXPECT_EQ(frames->count, 1);
  ASSERT_TRUE(frames->viewerPid);
  EXPECT_EQ(controller->messageFor(mac), std::nullopt);

  stop();
  ASSERT_TRUE(waitFor([&] { return stopDone; }, kSessionLimitMs)) << diagnostics(mac);
  EXPECT_TRUE(sessionDone);
  EXPECT_EQ(phases, (std::vector<DesktopRemotePhase>{DesktopRemotePhase::connecting, DesktopRemotePhase::connected,
                                                     DesktopRemotePhase::closing, DesktopRemotePhase::idle}));
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::idle);
  EXPECT_EQ(posts(lease),
            (QStringList{QStringLiteral("starting"), QStringLiteral("connected"), QStringLiteral("closed")}));
  EXPECT_EQ(standIn.remoteSession(lease)->status, QStringLiteral("closed"));
  EXPECT_EQ(controller->messageFor(mac), std::nullopt);
  EXPECT_EQ(frames->count, 1);
  EXPECT_EQ(peer->leases().size(), 1u) << "no second lease";
  // The viewer program went with its window.
  EXPECT_TRUE(processGone(*frames->viewerPid));
}

}  // namespace
}  // namespace velmora
