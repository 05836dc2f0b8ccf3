// The host session controller on a test gateway whose start and stop the tests hold and fail,
// a host starter and a status publisher that record what they get, and a manual clock.
#include "application/remote_desktop/remote_host_session_controller.h"

#include <deque>
#include <gtest/gtest.h>

#include "application/remote_desktop/remote_host_gateway.h"
#include "core/async.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using HostStatus = RemoteHostSessionStatus;
using testing_support::awaitTask;
using testing_support::spinUntil;
using namespace std::chrono_literals;

// A step the test holds open until it completes or fails it.
struct Gate {
  bool hold = false;
  std::exception_ptr failure;
  std::deque<Completer<>> waiting;
  int calls = 0;

  QCoro::Task<void> pass() {
    ++calls;
    if (hold) {
      Completer<> gate;
      waiting.push_back(gate);
      co_await gate;
    }
    if (failure) std::rethrow_exception(failure);
  }
  void release() {
    hold = false;
    while (!waiting.empty()) {
      Completer<> gate = waiting.front();
      waiting.pop_front();
      gate.complete();
    }
  }
};

class TestGateway final : public RemoteHostGateway {
 public:
  Gate starts;
  Gate stops;
  QCoro::Task<void> start(RemoteHostSession) override { return starts.pass(); }
  QCoro::Task<void> stop() override { return stops.pass(); }
  QCoro::Task<RemoteHostCapabilities> capabilities() override { co_return RemoteHostCapabilities{}; }
};

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { controller = make(); }
  void TearDown() override {
    controller.reset();
    gateway.starts.release();
    gateway.stops.release();
    host.release();
    for (auto& [status, gate] : heldPosts) gate.complete();
  }

  std::unique_ptr<RemoteHostSessionController> make() {
    auto made = std::make_unique<RemoteHostSessionController>(
        gateway,
        [this](RemoteHostSession session) -> QCoro::Task<void> {
          started.push_back(session);
          return host.pass();
        },
        [this](RemoteHostSession session) { return publish(this, std::move(session)); }, clock);
    QObject::connect(made.get(), &RemoteHostSessionController::changed, [this] { ++notifications; });
    return made;
  }

  static QCoro::Task<void> publish(HostSessionTest* self, RemoteHostSession session) {
    const std::optional<QString> text = remoteHostPostedStatus(session.status);
    if (!text) co_return;
    self->posts << *text + (session.failureCode ? ":" + *session.failureCode : QString());
    if (self->holdPost.contains(*text)) {
      Completer<> gate;
      self->heldPosts.emplace_back(*text, gate);
      co_await gate;
    }
    if (self->failPost.contains(*text)) throw std::runtime_error("post refused");
  }

  bool request(const char* id, const char* device = "phone-1", const char* kind = "desktop",
               std::optional<std::int64_t> serviceId = std::nullopt, bool whileStopping = false) {
    return controller->receiveRequest("ch", device, " Ann ", true, id, std::nullopt, serviceId, kind, whileStopping);
  }
  HostStatus status() const { return controller->session()->status; }
  // Admits and approves a request until it is active.
  void activate(const char* id = "r1", const char* kind = "desktop") {
    ASSERT_TRUE(request(id, "phone-1", kind, 5));
    awaitTask(controller->approve());
    ASSERT_EQ(status(), HostStatus::active);
  }

  ManualClock clock{QDateTime(QDate(2030, 5, 1), QTime(8, 0), Qt::UTC)};
  TestGateway gateway;
  Gate host;
  std::vector<RemoteHostSession> started;
  QStringList posts;
  QStringList holdPost;
  QStringList failPost;
  std::vector<std::pair<QString, Completer<>>> heldPosts;
  int notifications = 0;
  std::unique_ptr<RemoteHostSessionController> controller;
};

TEST_F(HostSessionTest, AdmitsOneRequestAtATime) {
  EXPECT_FALSE(request(" "));
  EXPECT_FALSE(request("r1", " "));
  ASSERT_TRUE(request(" r1 "));
  const RemoteHostSession& admitted = *controller->session();
  EXPECT_EQ(admitted.requestId, "r1");
  EXPECT_EQ(admitted.controllerLabel, "Ann");
  EXPECT_EQ(admitted.status, HostStatus::awaitingApproval);
  EXPECT_EQ(admitted.requestedAt, clock.now());
  EXPECT_EQ(admitted.sequence, 1);
  EXPECT_EQ(notifications, 1);
  gateway.starts.hold = true;
  detach(controller->approve());
  ASSERT_EQ(status(), HostStatus::starting);
  // The same request again changes nothing; another one is refused while this one starts.
  EXPECT_TRUE(request("r1"));
  EXPECT_FALSE(request("r2"));
  EXPECT_EQ(controller->session()->requestId, "r1");
  EXPECT_EQ(posts, (QStringList{"approved", "starting"}));
  gateway.starts.release();
  ASSERT_TRUE(spinUntil([&] { return status() == HostStatus::active; }));
  // A label-less request is shown by its device id.
  awaitTask(controller->stop());
  ASSERT_TRUE(controller->receiveRequest("ch", " pc-9 ", " ", false, "r3", std::nullopt, std::nullopt, "desktop"));
  EXPECT_EQ(controller->session()->controllerLabel, "pc-9");
  EXPECT_EQ(controller->session()->sequence, 3);  // admitted, stopped, admitted
}

TEST_F(HostSessionTest, ApprovalStartsTheHostAndPostsEachStepInOrder) {
  failPost << "approved";  // a failed post changes nothing and blocks no later one
  activate("r1");
  EXPECT_EQ(posts, (QStringList{"approved", "starting"}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].status, HostStatus::starting);
  EXPECT_EQ(started[0].id, 5);
  EXPECT_EQ(controller->session()->activeAt, clock.now().toLocalTime());
  // Approving or denying a session that is not awaiting does nothing.
  awaitTask(controller->approve());
  controller->deny();
  EXPECT_EQ(status(), HostStatus::active);
  EXPECT_EQ(gateway.starts.calls, 1);
}

TEST_F(HostSessionTest, AFailedStartEndsTheSessionWithItsCode) {
  struct Case {
    const char* name;
    bool gatewayFails;
    std::exception_ptr failure;
    const char* code;
  };
  const Case cases[] = {
      {"gateway check", true, std::make_exception_ptr(RemoteHostStartFailure("screen_capture_required")),
       "screen_capture_required"},
      {"host starter", false, std::make_exception_ptr(std::runtime_error("signing failed")), "host_start_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller = make();
    posts.clear();
    gateway.stops.calls = 0;
    (c.gatewayFails ? gateway.starts : host).failure = c.failure;
    ASSERT_TRUE(request("r1", "phone-1", "desktop", 5));
    awaitTask(controller->approve());
    EXPECT_EQ(status(), HostStatus::failed);
    EXPECT_EQ(controller->session()->failureCode, QString(c.code));
    EXPECT_EQ(gateway.stops.calls, 1);
    EXPECT_EQ(posts, (QStringList{"approved", "starting", QString("failed:") + c.code}));
    auto history = controller->history("PC");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].outcome, "failed");
    EXPECT_EQ(history[0].failureCode, c.code);
    EXPECT_EQ(history[0].durationSeconds, 0);
    // Clearing the failure posts and records nothing.
    controller->clearFailure();
    EXPECT_EQ(status(), HostStatus::stopped);
    EXPECT_FALSE(controller->session()->failureCode);
    EXPECT_EQ(posts.size(), 3);
    EXPECT_EQ(controller->history("PC").size(), 1u);
    gateway.starts.failure = nullptr;
    host.failure = nullptr;
  }
}

TEST_F(HostSessionTest, AStopDuringTheStartWinsOverIt) {
  host.hold = true;
  ASSERT_TRUE(request("r1", "phone-1", "desktop", 5));
  detach(controller->approve());
  ASSERT_TRUE(spinUntil([&] { return !host.waiting.empty(); }));
  bool stopped = false;
  auto stopping = [](RemoteHostSessionController* c, bool* done) -> QCoro::Task<void> {
    co_await c->stop();
    *done = true;
  }(controller.get(), &stopped);
  EXPECT_TRUE(controller->stopInFlight());
  host.release();
  ASSERT_TRUE(spinUntil([&] { return stopped; }));
  EXPECT_EQ(status(), HostStatus::stopped);
  EXPECT_FALSE(controller->session()->activeAt);
  EXPECT_EQ(posts, (QStringList{"approved", "starting", "stopping", "closed"}));
  auto history = controller->history("PC");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].outcome, "closed");
  EXPECT_EQ(history[0].computerName, "PC");
  EXPECT_TRUE(history[0].succeeded());
  EXPECT_EQ(history[0].durationSeconds, 0);
}

TEST_F(HostSessionTest, ARequestDuringAStopIsParkedAndAdmittedAfterIt) {
  activate("r1");
  gateway.stops.hold = true;
  gateway.stops.failure = std::make_exception_ptr(std::runtime_error("host did not stop"));
  bool failed = false;
  auto first = [](RemoteHostSessionController* c, bool* failedFlag) -> QCoro::Task<void> {
    try {
      co_await c->stop();
    } catch (const std::runtime_error&) {
      *failedFlag = true;
    }
  }(controller.get(), &failed);
  ASSERT_EQ(status(), HostStatus::stopping);
  EXPECT_TRUE(request("r2"));
  EXPECT_TRUE(controller->parked());
  EXPECT_TRUE(request("r3"));  // the newer one replaces it
  ASSERT_TRUE(spinUntil([&] { return !gateway.stops.waiting.empty(); }));
  gateway.stops.release();
  ASSERT_TRUE(spinUntil([&] { return failed; }));
  // The failed stop keeps the session stopping, shows why and keeps the request parked.
  EXPECT_EQ(status(), HostStatus::stopping);
  EXPECT_EQ(controller->session()->failureCode, QString("host_stop_failed"));
  EXPECT_TRUE(controller->parked());
  EXPECT_TRUE(request("r4"));  // still stopping: parked again
  EXPECT_EQ(posts, (QStringList{"approved", "starting", "stopping"}));
  // A retried stop ends the session and admits the parked request.
  gateway.stops.failure = nullptr;
  awaitTask(controller->stop());
  EXPECT_FALSE(controller->parked());
  EXPECT_EQ(controller->session()->requestId, "r4");
  EXPECT_EQ(status(), HostStatus::awaitingApproval);
  EXPECT_EQ(posts, (QStringList{"approved", "starting", "stopping", "stopping:host_stop_failed", "closed"}));
  ASSERT_EQ(controller->history("PC").size(), 1u);
  EXPECT_EQ(controller->history("PC")[0].outcome, "closed");
}

TEST_F(HostSessionTest, AHangingStoppingPostHoldsTheStopForAtMost750Ms) {
  activate("r1");
  holdPost << "stopping";
  bool stopped = false;
  auto stopping = [](RemoteHostSessionController* c, bool* done) -> QCoro::Task<void> {
    co_await c->stop();
    *done = true;
  }(controller.get(), &stopped);
  ASSERT_TRUE(spinUntil([&] { return gateway.stops.calls == 1; }));
  clock.advance(749ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(stopped);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return stopped; }));
  EXPECT_EQ(status(), HostStatus::stopped);
  // "closed" waits behind the hanging post: the service sees the changes in order.
  EXPECT_EQ(posts, (QStringList{"approved", "starting", "stopping"}));
  heldPosts[0].second.complete();
  ASSERT_TRUE(spinUntil([&] { return posts.size() == 4; }));
  EXPECT_EQ(posts.back(), "closed");
}

TEST_F(HostSessionTest, DurationsFollowTheMonotonicClockNotTheWallClock) {
  activate("r1");
  // The system's time is set back an hour while the session runs 61 s.
  clock.setWallTime(clock.now().addSecs(-3600));
  clock.advance(61s);
  awaitTask(controller->stop());
  auto history = controller->history("PC");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].durationSeconds, 61);
  EXPECT_EQ(history[0].durationLabel(), QStringLiteral("1分1秒"));
  EXPECT_LT(history[0].endedAt, *history[0].activeAt);  // the wall times alone would say -3539 s
}

TEST(RemoteSessionHistoryEntry, DurationLabels) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0秒"},        {0, "0秒"},           {59, "59秒"},           {61, "1分1秒"},
      {3599, "59分59秒"}, {3725, "1小时2分钟"}, {86400, "24小时0分钟"}, {100000, "24小时0分钟"},
  };
  for (const auto& [seconds, label] : cases) {
    RemoteSessionHistoryEntry entry;
    entry.durationSeconds = seconds;
    EXPECT_EQ(entry.durationLabel(), QString::fromUtf8(label)) << seconds;
  }
  RemoteSessionHistoryEntry entry;
  entry.outcome = "closed";
  entry.failureCode = " ";
  EXPECT_TRUE(entry.succeeded());
  entry.failureCode = "host_stop_failed";
  EXPECT_FALSE(entry.succeeded());
}

TEST_F(HostSessionTest, HistoryKeepsTheFiftyNewest) {
  for (int i = 1; i <= 51; ++i) {
    ASSERT_TRUE(request(QString::number(i).toUtf8().constData(), "phone-1", "desktop", i));
    controller->deny();
  }
  auto history = controller->history("PC");
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().id, 51);
  EXPECT_EQ(history.back().id, 2);
  EXPECT_EQ(history.front().outcome, "rejected");
  EXPECT_EQ(posts.count("rejected"), 51);
}

TEST_F(HostSessionTest, HostReportsReachOnlyTheirRunningSession) {
  activate("r1", "peripheral");
  controller->updatePeripheralState(true, true, false, "other");
  EXPECT_FALSE(controller->session()->peripheralKeyboard);
  controller->updatePeripheralState(true, true, false, "r1");
  EXPECT_TRUE(controller->session()->peripheralKeyboard);
  EXPECT_FALSE(controller->session()->peripheralMouse);
  EXPECT_TRUE(controller->session()->peripheralElevatedBlocked);
  awaitTask(controller->transportExited("other", QStringLiteral("host_encoder_failed")));
  EXPECT_EQ(status(), HostStatus::active);
  awaitTask(controller->transportExited("r1", QStringLiteral("host_encoder_failed")));
  EXPECT_EQ(status(), HostStatus::failed);
  EXPECT_EQ(posts.back(), "failed:host_encoder_failed");
  // A clean exit of a failed session stops nothing.
  awaitTask(controller->transportExited("r1", std::nullopt));
  EXPECT_EQ(status(), HostStatus::failed);
  EXPECT_EQ(gateway.stops.calls, 0);
  // A stop after the failure still ends it, without a second history entry.
  awaitTask(controller->stop());
  EXPECT_EQ(status(), HostStatus::stopped);
  EXPECT_EQ(controller->history("PC").size(), 1u);

  // A desktop session takes no peripheral state; a clean exit is a normal stop.
  ASSERT_TRUE(request("r2", "phone-1", "desktop", 6));
  awaitTask(controller->approve());
  controller->updatePeripheralState(false, true, true, "r2");
  EXPECT_FALSE(controller->session()->peripheralKeyboard);
  awaitTask(controller->transportExited("r2", std::nullopt));
  EXPECT_EQ(status(), HostStatus::stopped);
  EXPECT_EQ(controller->history("PC")[0].outcome, "closed");
}

TEST_F(HostSessionTest, ResetForgetsEverythingAndPassesOnAFailedStop) {
  activate("r1");
  gateway.stops.failure = std::make_exception_ptr(std::runtime_error("stuck"));
  EXPECT_THROW(awaitTask(controller->reset()), std::runtime_error);
  EXPECT_FALSE(controller->session());
  EXPECT_TRUE(controller->history("PC").empty());
  gateway.stops.failure = nullptr;
  ASSERT_TRUE(request("r2"));
  awaitTask(controller->reset());
  EXPECT_FALSE(controller->session());
}

TEST_F(HostSessionTest, AfterDisposeNothingChangesAndTheHostStopsOnceTheQueueEnds) {
  gateway.starts.hold = true;
  ASSERT_TRUE(request("r1", "phone-1", "desktop", 5));
  detach(controller->approve());
  controller->dispose();
  const int seen = notifications;
  EXPECT_FALSE(request("r2"));
  controller->deny();
  controller->clearFailure();
  awaitTask(controller->stop());
  auto exited = controller->transportExited("r1", QStringLiteral("host_input_failed"));  // queued behind the start
  EXPECT_EQ(gateway.stops.calls, 0);  // the queued start has not ended yet
  gateway.starts.release();
  ASSERT_TRUE(spinUntil([&] { return gateway.stops.calls == 1; }));
  EXPECT_EQ(status(), HostStatus::starting);
  EXPECT_EQ(notifications, seen);
  EXPECT_EQ(started.size(), 0u);
}

TEST_F(HostSessionTest, DestroyedWithWorkUnderWay) {
  // A start waiting on the gateway, a stop queued behind it and a post held open.
  gateway.starts.hold = true;
  holdPost << "stopping";
  ASSERT_TRUE(request("r1", "phone-1", "desktop", 5));
  detach(controller->approve());
  auto stopping = [](RemoteHostSessionController* c) -> QCoro::Task<void> { co_await c->stop(); }(controller.get());
  controller.reset();
  gateway.starts.release();
  clock.advance(1s);
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway.starts.calls, 1);
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace velmora
