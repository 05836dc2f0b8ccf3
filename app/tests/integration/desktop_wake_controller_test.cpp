// Waking offline computers through the stand-in over HTTPS, with the stand-in playing the LAN wake
// relay towards a UDP socket on 127.0.0.1: one request per press, the retry countdown on the
// monotonic clock, the watch of the device list after an answer, and late answers after a reset
// or a dispose.
#include "application/remote_desktop/desktop_wake_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "application/session/desktop_device_directory.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "presentation/remote_desktop/desktop_wake_action.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/wake_relay.h"

namespace velmora {

void PrintTo(const DesktopWakeState& state, std::ostream* out) {
  *out << "{\"" << state.message.toStdString() << "\", " << state.seconds << " s"
       << (state.sending ? ", sending}" : "}");
}

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using test_api::WakeRelayReceiver;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr const char* kSent = "已发送唤醒请求";

ordered_json computerEntry(int64_t id, const char* status, const char* mac, bool preloginOnline = false) {
  ordered_json entry{{"id", id},
                     {"device_id", "pc-" + std::to_string(id)},
                     {"platform", "windows"},
                     {"status", status},
                     {"saved", true}};
  if (mac) entry["wake_on_lan_mac"] = mac;
  if (preloginOnline) entry["prelogin_online"] = true;
  return entry;
}

// Refreshes of the device list that were asked for and that have ended; while `hold` is set a
// refresh does not end before it completes.
struct Refreshes {
  int started = 0;
  int finished = 0;
  std::optional<Completer<>> hold;
};

class DesktopWakeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    ASSERT_TRUE(relay.bound());
    ASSERT_TRUE(standIn.setWakeRelay(QStringLiteral("127.0.0.1"), relay.port()));
    standIn.setWakeRetryAfter(30);
    // 5 and 7 can be woken; 6 has no wake address; 8's address is one the relay refuses.
    setList({computerEntry(5, "offline", "0a:0b:0c:0d:0e:05"), computerEntry(6, "offline", nullptr),
             computerEntry(7, "offline", "0a:0b:0c:0d:0e:07"), computerEntry(8, "offline", "00:00:00:00:00:00")});
    build(true);
  }
  void TearDown() override {
    EXPECT_TRUE(spinUntil([&] { return refreshes->finished == refreshes->started; }));
  }

  // The device directory and the controller as the runtime wires them; `listCallback` false
  // leaves the dropping of records to the controller's own ticks.
  void build(bool listCallback) {
    controller.reset();
    auto client = api->httpClient();
    directory = std::make_unique<DesktopDeviceDirectory>(
        [client]() -> std::unique_ptr<DesktopRemoteApi> {
          return std::make_unique<WarehouseDesktopRemoteApi>(client, true, true);
        },
        [] { return std::string("this-pc"); }, nullptr,
        [this, listCallback](const DesktopDeviceDirectory::ComputerList& list) {
          if (listCallback && controller) controller->reconcileDevices(list);
        });
    DesktopDeviceDirectory* devices = directory.get();
    auto counts = refreshes;
    DesktopWakeController::ComputersGetter computers = [devices] { return devices->computers(); };
    DesktopWakeController::RemoteApiGetter remoteApi = [client]() -> std::unique_ptr<DesktopWakeGateway> {
      return std::make_unique<WarehouseDesktopRemoteApi>(client, true, true);
    };
    DesktopWakeController::ListRefresher refreshList = [devices, counts]() -> QCoro::Task<void> {
      auto seen = counts;
      ++seen->started;
      co_await devices->refresh(true);
      if (seen->hold) {
        Completer<> held = *seen->hold;
        co_await held;
      }
      ++seen->finished;
    };
    controller = std::make_unique<DesktopWakeController>(std::move(computers), std::move(remoteApi),
                                                         std::move(refreshList), clock);
    awaitTask(directory->refresh());
    ASSERT_EQ(directory->computers().size(), 4u);
  }
  void setList(ordered_json computers) { standIn.setComputers(test_api::kToken, std::move(computers)); }
  DesktopRemoteComputer listed(int64_t id) const {
    for (const auto& c : directory->computers()) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "computer " << id << " is not listed";
    return {};
  }
  void settle() {
    ASSERT_TRUE(spinUntil([&] { return refreshes->finished == refreshes->started; }));
  }
  DesktopWakeState state(int64_t id) const { return controller->state(id); }
  bool ticking() const { return !clock.pendingDelays().empty(); }
  // One tick, and whatever refresh it started, ended.
  void tick() {
    clock.advance(1s);
    settle();
  }

  ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  WakeRelayReceiver relay;
  ManualClock clock;
  std::shared_ptr<Refreshes> refreshes = std::make_shared<Refreshes>();
  std::unique_ptr<DesktopDeviceDirectory> directory;
  std::unique_ptr<DesktopWakeController> controller;
};

TEST_F(DesktopWakeControllerTest, TwoQuickPressesSendOneMagicPacket) {
  QSignalSpy changed(controller.get(), &DesktopWakeController::changed);
  auto first = controller->wake(listed(5));
  EXPECT_EQ(state(5), (DesktopWakeState{"", 0, true}));
  awaitTask(controller->wake(listed(5)));
  awaitTask(std::move(first));
  EXPECT_EQ(state(5), (DesktopWakeState{kSent, 30, false}));
  EXPECT_EQ(changed.count(), 2);  // sending, then the answer
  EXPECT_EQ(relay.next(), WakeRelayReceiver::magicPacket("0a0b0c0d0e05"));

  // The relay's packets come in order: the next one being another computer's shows that the
  // second press sent nothing.
  awaitTask(controller->wake(listed(7)));
  EXPECT_EQ(relay.next(), WakeRelayReceiver::magicPacket("0a0b0c0d0e07"));
  EXPECT_EQ(standIn.wakeRequests(), (std::vector<std::int64_t>{5, 7}));
}

// The countdown follows the monotonic clock whole second by whole second; the wall clock set
// back an hour, or forward two, moves nothing.
TEST_F(DesktopWakeControllerTest, RetryCountdownIgnoresTheWallClock) {
  QSignalSpy changed(controller.get(), &DesktopWakeController::changed);
  awaitTask(controller->wake(listed(5)));
  EXPECT_EQ(state(5).seconds, 30);
  clock.setWallTime(clock.now().addSecs(-3600));
  EXPECT_EQ(state(5).seconds, 30);
  // 1 ms into a second still shows the whole second.
  clock.advance(1ms);
  EXPECT_EQ(state(5).seconds, 30);
  clock.advance(999ms);
  settle();
  for (int left = 29; left >= 1; --left) {
    const int before = changed.count();
    EXPECT_EQ(state(5).seconds, left);
    const DesktopWakeActionLook look = DesktopWakeActionLook::of(state(5));
    EXPECT_EQ(look.label, QString::number(left) + QStringLiteral(" 秒后可重试"));
    EXPECT_FALSE(look.enabled);
    if (left == 15) clock.setWallTime(clock.now().addSecs(7200));
    // A press during the countdown sends nothing.
    if (left == 10) awaitTask(controller->wake(listed(5)));
    if (left == 1) {
      // The last millisecond still shows a second.
      clock.advance(999ms);
      EXPECT_EQ(state(5).seconds, 1);
      clock.advance(1ms);
      settle();
    } else {
      tick();
    }
    EXPECT_GT(changed.count(), before) << "each tick notifies";
  }
  EXPECT_EQ(state(5), (DesktopWakeState{kSent, 0, false}));
  EXPECT_EQ(DesktopWakeActionLook::of(state(5)).label, QStringLiteral("唤醒电脑"));
  EXPECT_TRUE(DesktopWakeActionLook::of(state(5)).enabled);
  EXPECT_EQ(standIn.wakeRequests().size(), 1u);
  awaitTask(controller->wake(listed(5)));
  EXPECT_EQ(standIn.wakeRequests().size(), 2u);
}

TEST_F(DesktopWakeControllerTest, RetryAfterZeroFreesTheButtonAtOnce) {
  standIn.setWakeRetryAfter(0);
  awaitTask(controller->wake(listed(5)));
  EXPECT_EQ(state(5), (DesktopWakeState{kSent, 0, false}));
  awaitTask(controller->wake(listed(5)));
  EXPECT_EQ(standIn.wakeRequests().size(), 2u);
  EXPECT_EQ(relay.next(), WakeRelayReceiver::magicPacket("0a0b0c0d0e05"));
  EXPECT_EQ(relay.next(), WakeRelayReceiver::magicPacket("0a0b0c0d0e05"));
}

// A failed request keeps its text and leaves no delay and no watch behind.
TEST_F(DesktopWakeControllerTest, FailuresShowTheirTextAndFreeTheButton) {
  struct Case {
    const char* name;
    int64_t computer;
    std::function<void(ServiceStandIn&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"no relay", 5, [](ServiceStandIn& s) { s.clearWakeRelay(); }, "当前部署没有可用的局域网唤醒中继"},
      {"address refused", 8, [](ServiceStandIn&) {}, "电脑的唤醒地址无效，请重新打开电脑助手"},
      {"service failure", 5,
       [](ServiceStandIn& s) {
         s.script("POST", "/warehouse/computers/5/wake", ScriptedReply::json(503, {{"message", "x"}}));
       },
       "电脑唤醒失败，请稍后重试"},
      // An answer without the wake is no failure of the service's own: the general text.
      {"unreadable answer", 5,
       [](ServiceStandIn& s) {
         s.script("POST", "/warehouse/computers/5/wake", ScriptedReply::json(200, {{"data", {{"wake", 1}}}}));
       },
       "电脑唤醒失败，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(standIn.setWakeRelay(QStringLiteral("127.0.0.1"), relay.port()));
    c.arrange(standIn);
    awaitTask(controller->wake(listed(c.computer)));
    EXPECT_EQ(state(c.computer), (DesktopWakeState{QString::fromUtf8(c.message), 0, false}));
    EXPECT_TRUE(DesktopWakeActionLook::of(state(c.computer)).enabled);
    EXPECT_FALSE(ticking());
    EXPECT_EQ(refreshes->started, 0);
    controller->reset();
    standIn.clearScripts();
  }
  EXPECT_FALSE(relay.pending());
}

// The list showing the computer online ends its wake, message and all: at once when the list
// is handed to the controller, else at the next tick.
TEST_F(DesktopWakeControllerTest, ComingOnlineDropsTheWake) {
  for (const bool listCallback : {true, false}) {
    SCOPED_TRACE(listCallback ? "list callback" : "tick only");
    build(listCallback);
    awaitTask(controller->wake(listed(5)));
    settle();
    // A list that leaves the computer out keeps its wake.
    controller->reconcileDevices({listed(6)});
    EXPECT_EQ(state(5).message, QString::fromUtf8(kSent));

    setList({computerEntry(5, "online", "0a:0b:0c:0d:0e:05"), computerEntry(6, "offline", nullptr)});
    QSignalSpy changed(controller.get(), &DesktopWakeController::changed);
    clock.advance(2s);
    EXPECT_EQ(refreshes->finished, 1);
    clock.advance(1s);  // the refresh 3 s after the answer
    settle();
    if (!listCallback) {
      EXPECT_EQ(state(5).message, QString::fromUtf8(kSent));
      tick();
    }
    EXPECT_EQ(state(5), DesktopWakeState{});
    EXPECT_GT(changed.count(), 0);
    // Nothing keeps the tick alive any more.
    tick();
    EXPECT_FALSE(ticking());

    setList({computerEntry(5, "offline", "0a:0b:0c:0d:0e:05"), computerEntry(6, "offline", nullptr),
             computerEntry(7, "offline", "0a:0b:0c:0d:0e:07"), computerEntry(8, "offline", "00:00:00:00:00:00")});
    refreshes->started = refreshes->finished = 0;
  }
}

// Once at the answer, then every 3 s while the 120-s window lasts, one refresh at a time; then
// the tick stops.
TEST_F(DesktopWakeControllerTest, WatchRefreshesTheListEveryThreeSeconds) {
  standIn.setWakeRetryAfter(0);
  const size_t listReads = standIn.requestsTo("/warehouse/computers").size();
  refreshes->hold.emplace();
  awaitTask(controller->wake(listed(5)));
  EXPECT_EQ(refreshes->started, 1);
  // A refresh still running when the next falls due is not doubled.
  clock.advance(3s);
  EXPECT_EQ(refreshes->started, 1);
  std::exchange(refreshes->hold, std::nullopt)->complete();
  settle();
  std::vector<int> refreshedAt;
  for (int second = 4; second <= 130; ++second) {
    const int before = refreshes->started;
    tick();
    if (refreshes->started > before) refreshedAt.push_back(second);
    EXPECT_LE(refreshes->started, before + 1);
  }
  std::vector<int> expected;
  for (int second = 6; second < 120; second += 3) expected.push_back(second);
  EXPECT_EQ(refreshedAt, expected);
  EXPECT_FALSE(ticking());
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers").size(), listReads + 1 + expected.size());
  // The message stays after the window until the list drops the computer.
  EXPECT_EQ(state(5), (DesktopWakeState{kSent, 0, false}));
}

TEST_F(DesktopWakeControllerTest, ResetWhileSendingIgnoresTheLateAnswer) {
  auto sending = controller->wake(listed(5));
  QSignalSpy changed(controller.get(), &DesktopWakeController::changed);
  controller->reset();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(state(5), DesktopWakeState{});
  awaitTask(std::move(sending));
  EXPECT_EQ(standIn.wakeRequests().size(), 1u);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(state(5), DesktopWakeState{});
  EXPECT_FALSE(ticking());
  EXPECT_EQ(refreshes->started, 0);
}

// Whatever the caller claims of the computer, the current list decides.
TEST_F(DesktopWakeControllerTest, OnlyWakeEligibleComputersOfTheListAreSent) {
  setList({computerEntry(5, "offline", "0a:0b:0c:0d:0e:05"), computerEntry(6, "offline", nullptr),
           computerEntry(9, "online", "0a:0b:0c:0d:0e:09"), computerEntry(10, "offline", "0a:0b:0c:0d:0e:0a", true)});
  awaitTask(directory->refresh());
  QSignalSpy changed(controller.get(), &DesktopWakeController::changed);
  for (const int64_t id : {6, 9, 10, 99}) {
    DesktopRemoteComputer claimed;
    claimed.id = id;
    claimed.offline = true;
    claimed.wakeable = true;
    awaitTask(controller->wake(claimed));
    EXPECT_EQ(state(id), DesktopWakeState{}) << id;
  }
  EXPECT_TRUE(standIn.wakeRequests().empty());
  EXPECT_EQ(changed.count(), 0);
}

// Disposed, or destroyed outright, while the request is out: the answer lands on nothing.
TEST_F(DesktopWakeControllerTest, TeardownWithARequestInFlightIsSafe) {
  for (const bool dispose : {true, false}) {
    SCOPED_TRACE(dispose ? "dispose" : "destroy");
    build(true);
    const size_t sent = standIn.wakeRequests().size();
    auto sending = controller->wake(listed(5));
    QSignalSpy changed(controller.get(), &DesktopWakeController::changed);
    if (dispose) {
      controller->dispose();
      EXPECT_EQ(state(5), DesktopWakeState{});
      awaitTask(controller->wake(listed(5)));
    }
    controller.reset();
    awaitTask(std::move(sending));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(standIn.wakeRequests().size(), sent + 1);
    EXPECT_FALSE(ticking());
  }
}

}  // namespace
}  // namespace velmora
