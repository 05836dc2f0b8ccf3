// The host screens' view models without a window: the session texts, the frame's chip and
// approval strip, the host page's cards, the disconnect with its snack bar (on the real host
// controller over a test gateway), the connection timer and the history list.
#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <vector>

#include "application/remote_desktop/remote_host_gateway.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "core/async.h"
#include "presentation/remote_desktop/host_connection_timer.h"
#include "presentation/remote_desktop/host_controlled_panel_model.h"
#include "presentation/remote_desktop/remote_control_history_model.h"
#include "presentation/remote_desktop/remote_host_frame_model.h"
#include "presentation/remote_desktop/remote_host_stop_action.h"
#include "presentation/remote_desktop/remote_session_texts.h"
#include "presentation/workspace/assistant_workspace_model.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using Status = RemoteHostSessionStatus;
using testing_support::awaitTask;
using testing_support::spinUntil;
using namespace std::chrono_literals;

RemoteHostSession hostSession(Status status, const char* kind = "desktop") {
  RemoteHostSession s = RemoteHostSession::requested("r1", "phone-1", "Ada 的 手机", 5, "ch", true,
                                                     QString::fromLatin1(kind), QDateTime::currentDateTimeUtc(), 1);
  s.status = status;
  return s;
}

TEST(RemoteSessionTexts, DetailFollowsStatusThenKind) {
  struct Case {
    const char* name;
    std::optional<RemoteHostSession> session;
    const char* detail;
  };
  auto with = [](RemoteHostSession s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"none", std::nullopt, "等待其他设备发起远程控制请求"},
      {"idle", hostSession(Status::idle), "等待其他设备发起远程控制请求"},
      {"awaiting", hostSession(Status::awaitingApproval), "Ada 的 手机 请求控制这台电脑"},
      {"approved", hostSession(Status::approved), "正在准备远程控制…"},
      {"starting", hostSession(Status::starting), "正在启动远程控制…"},
      {"active", hostSession(Status::active), "Ada 的 手机 正在控制本机"},
      {"stopping", hostSession(Status::stopping), "正在结束远程控制…"},
      {"stop failed",
       with(hostSession(Status::stopping), [](auto& s) { s.failureCode = QStringLiteral("host_stop_failed"); }),
       "断开失败，请重试"},
      {"stopped", hostSession(Status::stopped), "远程控制已结束"},
      {"denied", hostSession(Status::denied), "已拒绝远程控制请求"},
      {"failed, spaced known code",
       with(hostSession(Status::failed),
            [](auto& s) { s.failureCode = QStringLiteral("  screen_capture_required \n"); }),
       "远程控制启动失败：缺少屏幕录制权限，请在系统设置中授权"},
      {"failed, start",
       with(hostSession(Status::failed), [](auto& s) { s.failureCode = QStringLiteral("host_start_failed"); }),
       "远程控制启动失败：连接失败（host_start_failed），请重试"},
      {"failed, blank", with(hostSession(Status::failed), [](auto& s) { s.failureCode = QStringLiteral("  "); }),
       "远程控制启动失败：连接失败，请重试"},
      {"failed, none", hostSession(Status::failed), "远程控制启动失败：连接失败，请重试"},
      // Keyboard-and-mouse lending.
      {"peripheral awaiting", hostSession(Status::awaitingApproval, "peripheral"), "Ada 的 手机 请求控制这台电脑"},
      {"peripheral approved", hostSession(Status::approved, "peripheral"), "正在准备远程控制…"},
      {"peripheral both",
       with(hostSession(Status::active, "peripheral"),
            [](auto& s) { s.peripheralKeyboard = s.peripheralMouse = true; }),
       "键盘和鼠标正由「Ada 的 手机」调用"},
      {"peripheral keyboard",
       with(hostSession(Status::active, "peripheral"), [](auto& s) { s.peripheralKeyboard = true; }),
       "键盘正由「Ada 的 手机」调用"},
      {"peripheral mouse", with(hostSession(Status::active, "peripheral"), [](auto& s) { s.peripheralMouse = true; }),
       "鼠标正由「Ada 的 手机」调用"},
      {"peripheral neither", hostSession(Status::active, "peripheral"), "外设通道已连接，未调用键盘或鼠标"},
      {"peripheral stopped", hostSession(Status::stopped, "peripheral"), "外设调用已收回"},
      {"peripheral failed", hostSession(Status::failed, "peripheral"), "外设调用已收回"},
      {"peripheral denied", hostSession(Status::denied, "peripheral"), "已拒绝远程控制请求"},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteSessionDetail(c.session), QString::fromUtf8(c.detail)) << c.name;

  // Elevated-blocked lending reads the same in every status but idle and awaiting approval.
  for (Status status : {Status::approved, Status::starting, Status::active, Status::stopping, Status::stopped,
                        Status::denied, Status::failed}) {
    auto s = with(hostSession(status, "peripheral"), [](auto& s) { s.peripheralElevatedBlocked = true; });
    EXPECT_EQ(remoteSessionDetail(s), QStringLiteral("管理员窗口限制，已收回")) << static_cast<int>(status);
  }
  auto blocked = [&](Status status) {
    return with(hostSession(status, "peripheral"), [](auto& s) { s.peripheralElevatedBlocked = true; });
  };
  EXPECT_EQ(remoteSessionDetail(blocked(Status::idle)), QStringLiteral("等待其他设备发起远程控制请求"));
  EXPECT_EQ(remoteSessionDetail(blocked(Status::awaitingApproval)), QStringLiteral("Ada 的 手机 请求控制这台电脑"));
}

TEST(RemoteSessionTexts, FailureMessagesOfEveryCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"remote_identity_rebind_required", "远控设备身份未同步，请重新登录助手"},
      {"host_helper_missing", "电脑助手组件不存在，请重新安装助手"},
      {"host_helper_start_failed", "电脑助手启动失败，请重试"},
      {"screen_capture_required", "缺少屏幕录制权限，请在系统设置中授权"},
      {"input_injection_required", "缺少设备控制权限，请在系统设置中授权"},
      {"host_ready_timeout", "电脑助手响应超时，请检查电脑是否在线"},
      {"host_peer_id_missing", "未获取到电脑连接信息，请重试"},
      {"connection_timeout", "连接超时，请检查网络后重试"},
      {"first_frame_timeout", "电脑画面响应超时，请重试"},
      {"peer_disconnected", "电脑已断开连接"},
      {"host_capture_failed", "屏幕采集失败，请检查显示器后重新连接"},
      {"host_encoder_failed", "画面编码失败，请查看被控端诊断后重试"},
      {"host_input_failed", "输入通道异常，请重新连接"},
      {"host_transport_failed", "远控进程异常退出，请重新连接"},
      {" xyz ", "连接失败（xyz），请重试"},
      // A code is shown as the words it is, markup included.
      {"<b>x</b>", "连接失败（<b>x</b>），请重试"},
  };
  for (const auto& [code, message] : cases)
    EXPECT_EQ(remoteFailureMessage(QString::fromUtf8(code)), QString::fromUtf8(message)) << code;
  EXPECT_EQ(remoteFailureMessage(std::nullopt), QStringLiteral("连接失败，请重试"));
}

TEST(RemoteSessionTexts, DatesAndConnectionTimes) {
  EXPECT_EQ(formatRemoteDate(QDateTime(QDate(2026, 3, 5), QTime(9, 7, 59), Qt::LocalTime)),
            QStringLiteral("2026-03-05 09:07"));
  // A service time in UTC is shown in local time.
  const QDateTime utc(QDate(2026, 12, 31), QTime(23, 5), Qt::UTC);
  EXPECT_EQ(formatRemoteDate(utc), utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));

  const QDateTime start(QDate(2030, 1, 1), QTime(8, 0), Qt::UTC);
  EXPECT_EQ(hostConnectionTime(start.addSecs(30), start), QStringLiteral("00:00:00")) << "a start in the future";
  EXPECT_EQ(hostConnectionTime(start, start.addSecs(3605)), QStringLiteral("01:00:05"));
  EXPECT_EQ(hostConnectionTime(start, start.addSecs(309)), QStringLiteral("00:05:09"));
  EXPECT_EQ(hostConnectionTime(start, start.addSecs(125 * 3600)), QStringLiteral("125:00:00"));
}

RemoteSessionHistoryEntry historyEntry(const char* outcome, std::int64_t seconds, bool ran = true,
                                       const char* failureCode = "") {
  RemoteSessionHistoryEntry e;
  e.controllerLabel = QStringLiteral("Ada 的 手机");
  e.computerName = QStringLiteral("书房电脑");
  e.outcome = QString::fromLatin1(outcome);
  e.failureCode = QString::fromLatin1(failureCode);
  e.requestedAt = QDateTime(QDate(2026, 3, 5), QTime(9, 7), Qt::LocalTime);
  if (ran) e.activeAt = e.requestedAt.addSecs(2);
  e.durationSeconds = seconds;
  return e;
}

TEST(RemoteSessionTexts, HistoryRows) {
  struct Case {
    RemoteSessionHistoryEntry entry;
    bool succeeded;
    const char* duration;
    const char* outcome;
  };
  const Case cases[] = {
      {historyEntry("closed", 0), true, "0秒", "正常断开"},
      {historyEntry("closed", 59), true, "59秒", "正常断开"},
      {historyEntry("closed", 61), true, "1分1秒", "正常断开"},
      {historyEntry("closed", 3660), true, "1小时1分钟", "正常断开"},
      {historyEntry("closed", 100000), true, "24小时0分钟", "正常断开"},
      {historyEntry("closed", 5, true, "host_capture_failed"), false, "5秒", "正常断开"},
      // Withdrawn or expired before it ran: recorded as closed, yet it never succeeded.
      {historyEntry("closed", 0, false), false, "0秒", "已结束"},
      {historyEntry("rejected", 0, false), false, "0秒", "被拒绝"},
      {historyEntry("expired", 0, false), false, "0秒", "已过期"},
      {historyEntry("failed", 12), false, "12秒", "异常断开"},
      {historyEntry("lost", 12), false, "12秒", "已结束"},
  };
  for (const Case& c : cases) {
    const auto look = RemoteHistoryRowLook::of(c.entry);
    SCOPED_TRACE(c.entry.outcome.toStdString() + " " + std::to_string(c.entry.durationSeconds));
    EXPECT_EQ(look.succeeded, c.succeeded);
    EXPECT_EQ(look.title, QStringLiteral("Ada 的 手机"));
    EXPECT_EQ(look.subtitle, QStringLiteral("书房电脑 · 2026-03-05 09:07 · ") + QString::fromUtf8(c.duration));
    EXPECT_EQ(look.outcomeLabel, QString::fromUtf8(c.outcome));
  }
}

RemoteHostFrameModel::Readiness frameReadiness(const char* status = "被控就绪", bool ready = true) {
  return {QString::fromUtf8(status), ready};
}

TEST(RemoteHostFrame, ChipLabelColourAndPress) {
  auto stopFailed = hostSession(Status::stopping);
  stopFailed.failureCode = QStringLiteral("host_stop_failed");
  struct Case {
    const char* name;
    std::optional<RemoteHostSession> session;
    bool online;
    std::optional<RemoteHostFrameModel::Readiness> readiness;
    const char* label;
    bool green;
    bool opensHostPage;
  };
  const Case cases[] = {
      {"no session, ready", std::nullopt, true, frameReadiness(), "被控就绪", true, false},
      {"no session, not ready", std::nullopt, true, frameReadiness("待授权", false), "待授权", false, false},
      // The words alone are not enough: a coded reading is never green.
      {"ready words, coded reading", std::nullopt, true, frameReadiness("被控就绪", false), "被控就绪", false, false},
      {"offline", std::nullopt, false, frameReadiness(), "本机离线", false, false},
      {"awaiting", hostSession(Status::awaitingApproval), true, frameReadiness(), "待审批", false, true},
      {"awaiting, offline", hostSession(Status::awaitingApproval), false, frameReadiness(), "本机离线", false, true},
      {"approved", hostSession(Status::approved), true, frameReadiness(), "正在启动被控", false, false},
      {"starting", hostSession(Status::starting), true, frameReadiness(), "正在启动被控", false, false},
      {"active", hostSession(Status::active), true, frameReadiness("待授权", false), "正在被控", true, true},
      {"active, offline", hostSession(Status::active), false, frameReadiness(), "本机离线", false, true},
      {"failed", hostSession(Status::failed), true, frameReadiness(), "被控失败", false, true},
      {"stop failed", stopFailed, true, frameReadiness(), "断开失败", false, true},
      {"stopping", hostSession(Status::stopping), true, frameReadiness(), "正在断开", false, false},
      {"stopped", hostSession(Status::stopped), true, frameReadiness(), "被控就绪", true, false},
      {"denied", hostSession(Status::denied), true, frameReadiness("设备待同步", false), "设备待同步", false, false},
  };
  for (const Case& c : cases) {
    const auto m = RemoteHostFrameModel::of(c.session, c.online, c.readiness, false);
    EXPECT_TRUE(m.chipPresent) << c.name;
    EXPECT_EQ(m.chipLabel, QString::fromUtf8(c.label)) << c.name;
    EXPECT_EQ(m.chipGreen, c.green) << c.name;
    EXPECT_EQ(m.chipOpensHostPage, c.opensHostPage) << c.name;
  }
  // Without a permissions controller the chip speaks only for a session.
  EXPECT_FALSE(RemoteHostFrameModel::of(std::nullopt, true, std::nullopt, false).chipPresent);
  EXPECT_EQ(RemoteHostFrameModel::of(hostSession(Status::active), true, std::nullopt, false).chipLabel,
            QStringLiteral("正在被控"));
}

TEST(RemoteHostFrame, StripShowsWhileASessionNeedsTheUserOnOtherPages) {
  auto stopFailed = hostSession(Status::stopping);
  stopFailed.failureCode = QStringLiteral("host_stop_failed");
  struct Case {
    const char* name;
    std::optional<RemoteHostSession> session;
    bool visible;
    bool green;
    bool approval;
    const char* stop;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, false, false, ""},
      {"awaiting", hostSession(Status::awaitingApproval), true, false, true, ""},
      {"approved", hostSession(Status::approved), false, false, false, ""},
      {"starting", hostSession(Status::starting), false, false, false, ""},
      {"active", hostSession(Status::active), true, true, false, "断开"},
      {"stopping", hostSession(Status::stopping), false, false, false, ""},
      {"stop failed", stopFailed, true, false, false, "重试断开"},
      {"failed", hostSession(Status::failed), false, false, false, ""},
      {"denied", hostSession(Status::denied), false, false, false, ""},
  };
  for (const Case& c : cases) {
    // Offline keeps the buttons the session allows.
    for (bool online : {true, false}) {
      const auto m = RemoteHostFrameModel::of(c.session, online, frameReadiness(), false);
      EXPECT_EQ(m.stripVisible, c.visible) << c.name;
      EXPECT_EQ(m.stripGreen, c.green) << c.name;
      EXPECT_EQ(m.stripApproval, c.approval) << c.name;
      EXPECT_EQ(m.stripStopLabel, QString::fromUtf8(c.stop)) << c.name;
      EXPECT_EQ(m.stripDetail, remoteSessionDetail(c.session)) << c.name;
    }
    EXPECT_FALSE(RemoteHostFrameModel::of(c.session, true, frameReadiness(), true).stripVisible)
        << c.name << ": never on the host page";
  }
}

TEST(HostControlledPanel, CardsFollowTheSession) {
  using Look = HostControlledPanelModel::Look;
  auto lending = [](bool keyboard, bool mouse, bool blocked = false) {
    auto s = hostSession(Status::active, "peripheral");
    s.peripheralKeyboard = keyboard;
    s.peripheralMouse = mouse;
    s.peripheralElevatedBlocked = blocked;
    s.activeAt = QDateTime::currentDateTimeUtc();
    return s;
  };
  // No session: the standby card with the readiness.
  Look none = Look::of(std::nullopt, true, frameReadiness(), QStringLiteral("书房电脑"));
  EXPECT_EQ(none.card, QStringLiteral("standby"));
  EXPECT_EQ(none.standby["title"], QStringLiteral("书房电脑"));
  EXPECT_EQ(none.standby["detail"], QStringLiteral("被控就绪"));
  EXPECT_EQ(none.standby["hint"], QStringLiteral("其他设备可以向本机发起远程控制请求。"));
  EXPECT_FALSE(none.standby["clearFailure"].toBool());
  Look offline = Look::of(std::nullopt, false, frameReadiness(), QStringLiteral("书房电脑"));
  EXPECT_EQ(offline.standby["detail"], QStringLiteral("本机离线"));
  EXPECT_EQ(offline.standby["hint"], QString());
  // A denied session says nothing of itself; a failed one says why and offers to clear it.
  Look denied = Look::of(hostSession(Status::denied), true, frameReadiness("待授权", false), QString());
  EXPECT_EQ(denied.card, QStringLiteral("standby"));
  EXPECT_EQ(denied.standby["detail"], QStringLiteral("待授权"));
  auto failed = hostSession(Status::failed);
  failed.failureCode = QStringLiteral("host_ready_timeout");
  Look failure = Look::of(failed, true, frameReadiness(), QString());
  EXPECT_EQ(failure.standby["detail"], QStringLiteral("远程控制启动失败：电脑助手响应超时，请检查电脑是否在线"));
  EXPECT_EQ(failure.standby["hint"], QString()) << "no invitation over a failure";
  EXPECT_TRUE(failure.standby["clearFailure"].toBool());

  // The request card: approval only while awaiting (online or not), retry only after a failed stop.
  for (bool online : {true, false}) {
    Look asked = Look::of(hostSession(Status::awaitingApproval), online, frameReadiness(), QString());
    EXPECT_EQ(asked.card, QStringLiteral("request"));
    EXPECT_EQ(asked.request["title"], QStringLiteral("Ada 的 手机 请求控制这台电脑"));
    EXPECT_TRUE(asked.request["approval"].toBool()) << online;
  }
  for (Status status : {Status::approved, Status::starting, Status::stopping}) {
    Look l = Look::of(hostSession(status), true, frameReadiness(), QString());
    EXPECT_EQ(l.card, QStringLiteral("request"));
    EXPECT_FALSE(l.request["approval"].toBool());
    EXPECT_FALSE(l.request["retryStop"].toBool());
  }
  auto stopFailed = hostSession(Status::stopping);
  stopFailed.failureCode = QStringLiteral("host_stop_failed");
  EXPECT_TRUE(Look::of(stopFailed, true, frameReadiness(), QString()).request["retryStop"].toBool());

  // The active card, desktop and lending.
  auto desktop = hostSession(Status::active);
  Look d = Look::of(desktop, true, frameReadiness(), QString());
  EXPECT_EQ(d.card, QStringLiteral("active"));
  EXPECT_EQ(d.active["title"], QStringLiteral("正在被「Ada 的 手机」远程控制"));
  EXPECT_EQ(d.active["line"], QStringLiteral("远程桌面 · 0 台设备"));
  EXPECT_EQ(d.active["hint"], QStringLiteral("你可以随时断开当前连接。"));
  EXPECT_EQ(d.active["stopLabel"], QStringLiteral("断开当前连接"));
  EXPECT_EQ(d.active["glyph"], QStringLiteral("window"));
  EXPECT_FALSE(d.active["hasTimer"].toBool()) << "no activeAt";
  struct Lend {
    RemoteHostSession s;
    const char* line;
    bool elevated;
  };
  const Lend lends[] = {
      {lending(false, true), "键鼠外设 · 鼠标", false},
      {lending(true, true), "键鼠外设 · 键盘、鼠标", false},
      {lending(false, false), "键鼠外设 · 等待外设接管", false},
      {lending(true, false, true), "键鼠外设 · 键盘", true},
  };
  for (const Lend& l : lends) {
    Look p = Look::of(l.s, true, frameReadiness(), QString());
    EXPECT_EQ(p.active["title"], QStringLiteral("键鼠正由「Ada 的 手机」调用"));
    EXPECT_EQ(p.active["line"], QString::fromUtf8(l.line));
    EXPECT_EQ(p.active["hint"], QStringLiteral("Ctrl+Alt+Esc 可立即收回键鼠。"));
    EXPECT_EQ(p.active["stopLabel"], QStringLiteral("立即收回键鼠"));
    EXPECT_EQ(p.active["glyph"], QStringLiteral("keyboard"));
    EXPECT_EQ(p.active["elevated"], l.elevated ? QStringLiteral("当前为高权限窗口，外设调用已暂停。") : QString());
    EXPECT_TRUE(p.active["hasTimer"].toBool());
  }
}

// A step the test holds open, or fails.
struct HeldStep {
  bool hold = false;
  std::exception_ptr failure;
  std::deque<Completer<>> waiting;
  QCoro::Task<void> pass() {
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

class RefusingGateway final : public RemoteHostGateway {
 public:
  HeldStep stops;
  QCoro::Task<void> start(RemoteHostSession) override { co_return; }
  QCoro::Task<void> stop() override { return stops.pass(); }
  QCoro::Task<RemoteHostCapabilities> capabilities() override { co_return RemoteHostCapabilities{}; }
};

// The real host controller on a test gateway and a manual clock.
class HostScreensTest : public ::testing::Test {
 protected:
  void TearDown() override { gateway.stops.release(); }
  void activate() {
    ASSERT_TRUE(controller.receiveRequest("ch", "phone-1", "Ada", true, "r1", std::nullopt, 5, "desktop"));
    awaitTask(controller.approve());
    ASSERT_EQ(controller.session()->status, Status::active);
  }
  std::unique_ptr<HostControlledPanelModel> panel() {
    HostControlledPanelModel::Inputs in;
    in.session = &controller;
    in.online = [this] { return online; };
    in.identitySynced = [] { return true; };
    in.deviceName = [] { return QStringLiteral("书房电脑"); };
    in.clock = &clock;
    return std::make_unique<HostControlledPanelModel>(std::move(in));
  }

  ManualClock clock{QDateTime(QDate(2030, 5, 1), QTime(8, 0), Qt::UTC)};
  RefusingGateway gateway;
  bool online = true;
  RemoteHostSessionController controller{gateway, [](RemoteHostSession) -> QCoro::Task<void> { co_return; },
                                         [](RemoteHostSession) -> QCoro::Task<void> { co_return; }, clock};
};

TEST_F(HostScreensTest, ARefusedStopShowsTheSnackForFourSecondsAndOffersARetry) {
  activate();
  auto page = panel();
  gateway.stops.failure = std::make_exception_ptr(std::runtime_error("the host would not stop"));
  page->stop();
  ASSERT_TRUE(spinUntil([&] { return !page->stopAction().snack().isEmpty(); }));
  EXPECT_EQ(page->stopAction().snack(), QStringLiteral("断开失败，请重试。"));
  // The lasting state is the session's: the request card retries, so do the strip and the chip.
  EXPECT_EQ(page->card(), QStringLiteral("request"));
  EXPECT_TRUE(page->request()["retryStop"].toBool());
  EXPECT_EQ(page->request()["title"], QStringLiteral("断开失败，请重试"));
  const auto frame = RemoteHostFrameModel::of(controller.session(), true, frameReadiness(), false);
  EXPECT_EQ(frame.chipLabel, QStringLiteral("断开失败"));
  EXPECT_EQ(frame.stripStopLabel, QStringLiteral("重试断开"));
  clock.advance(3999ms);
  EXPECT_FALSE(page->stopAction().snack().isEmpty());
  clock.advance(1ms);
  EXPECT_TRUE(page->stopAction().snack().isEmpty());

  // The retry goes through: the standby card returns.
  gateway.stops.failure = nullptr;
  page->stop();
  ASSERT_TRUE(spinUntil([&] { return page->card() == QStringLiteral("standby"); }));
  EXPECT_TRUE(page->stopAction().snack().isEmpty());
}

TEST_F(HostScreensTest, AStopThatFailsAfterThePageWentShowsNothingAndTearsDownSafely) {
  activate();
  gateway.stops.hold = true;
  gateway.stops.failure = std::make_exception_ptr(std::runtime_error("refused"));
  auto page = panel();
  page->stop();
  page.reset();
  gateway.stops.release();
  ASSERT_TRUE(spinUntil([&] { return controller.session()->failureCode.has_value(); }));
  EXPECT_TRUE(clock.pendingDelays().empty()) << "no snack timer outlives its page";
}

TEST_F(HostScreensTest, TheConnectionTimerTicksOnlyWhileItIsHeld) {
  activate();
  auto page = panel();
  QObject* made = page->openTimer();
  auto* timer = qobject_cast<HostConnectionTimer*>(made);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->text(), QStringLiteral("00:00:00"));
  int ticks = 0;
  QObject::connect(timer, &HostConnectionTimer::textChanged, [&] { ++ticks; });
  clock.advance(3605s);
  EXPECT_EQ(timer->text(), QStringLiteral("01:00:05"));
  EXPECT_EQ(ticks, 3605);
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{1000ms}));
  delete timer;
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(HostScreensTest, HistoryRefreshesThroughTheControllerWithTheDeviceName) {
  ASSERT_TRUE(controller.receiveRequest("ch", "phone-1", "Ada", true, "r1", std::nullopt, 5, "desktop"));
  controller.deny();
  auto page = panel();
  auto* history = qobject_cast<RemoteControlHistoryModel*>(page->openHistory());
  ASSERT_NE(history, nullptr);
  ASSERT_TRUE(spinUntil([&] { return history->state() == QStringLiteral("rows"); }));
  const QVariantMap row = history->rows().value(0).toMap();
  EXPECT_EQ(row["outcome"], QStringLiteral("被拒绝"));
  EXPECT_TRUE(row["subtitle"].toString().startsWith(QStringLiteral("书房电脑 · ")));
  EXPECT_FALSE(row["succeeded"].toBool());
}

// A history load the test holds open, completes or fails.
struct HeldLoad {
  std::deque<Completer<std::vector<RemoteSessionHistoryEntry>>> pending;
  RemoteControlHistoryModel::Loader loader() {
    return [this]() -> QCoro::Task<std::vector<RemoteSessionHistoryEntry>> {
      Completer<std::vector<RemoteSessionHistoryEntry>> done;
      pending.push_back(done);
      std::vector<RemoteSessionHistoryEntry> entries = co_await done;
      co_return entries;
    };
  }
  void answer(std::size_t i, std::vector<RemoteSessionHistoryEntry> entries) { pending.at(i).complete(entries); }
  void fail(std::size_t i) { pending.at(i).fail(std::make_exception_ptr(std::runtime_error("history unavailable"))); }
};

TEST(RemoteControlHistory, OnlyTheLatestLoadChangesTheListAndAFailureKeepsShownRows) {
  HeldLoad load;
  RemoteControlHistoryModel history(load.loader());
  EXPECT_EQ(history.state(), QStringLiteral("empty"));
  history.refresh();
  EXPECT_EQ(history.state(), QStringLiteral("loading"));
  load.fail(0);
  ASSERT_TRUE(spinUntil([&] { return !history.loading(); }));
  EXPECT_EQ(history.state(), QStringLiteral("error"));
  EXPECT_EQ(history.error(), QStringLiteral("历史记录加载失败，请重试"));

  history.refresh();
  load.answer(1, {historyEntry("closed", 61)});
  ASSERT_TRUE(spinUntil([&] { return !history.loading(); }));
  EXPECT_EQ(history.state(), QStringLiteral("rows"));
  EXPECT_EQ(history.rows().size(), 1);

  // A failure after a success keeps the rows and shows no error.
  history.refresh();
  EXPECT_EQ(history.state(), QStringLiteral("rows")) << "rows stay while it loads";
  load.fail(2);
  ASSERT_TRUE(spinUntil([&] { return !history.loading(); }));
  EXPECT_EQ(history.state(), QStringLiteral("rows"));
  EXPECT_EQ(history.rows().size(), 1);

  // Two loads overlap: the older one's late answer is dropped.
  history.refresh();
  history.refresh();
  load.answer(4, {historyEntry("failed", 3), historyEntry("closed", 1)});
  ASSERT_TRUE(spinUntil([&] { return !history.loading(); }));
  load.answer(3, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(history.rows().size(), 2);
  EXPECT_EQ(history.rows().value(0).toMap()["outcome"], QStringLiteral("异常断开"));
  EXPECT_FALSE(history.loading());
}

TEST(RemoteControlHistory, ALoadThatEndsAfterTheSectionIsGoneChangesNothing) {
  HeldLoad load;
  // The loader's copy in the load's frame holds `frame`: it lets go when the load has ended.
  auto frame = std::make_shared<int>(0);
  RemoteControlHistoryModel::Loader loader = [held = load.loader(), frame] { return held(); };
  // The model in storage of the test's own, which outlives it: a write of the late load into
  // the gone model shows as changed bytes.
  alignas(RemoteControlHistoryModel) unsigned char storage[sizeof(RemoteControlHistoryModel)];
  auto* history = new (storage) RemoteControlHistoryModel(std::move(loader));
  history->refresh();
  ASSERT_TRUE(history->loading());
  history->~RemoteControlHistoryModel();
  const std::vector<unsigned char> gone(storage, storage + sizeof storage);
  load.answer(0, {historyEntry("closed", 61)});
  ASSERT_TRUE(spinUntil([&] { return frame.use_count() == 1; }));
  EXPECT_TRUE(std::equal(gone.begin(), gone.end(), storage)) << "the late load wrote into the gone section";
}

// The permission check before the first capability reading has come back, and a workspace that
// goes while that reading is still out.
TEST(RemoteHostPermissionSection, ChecksTheComponentUntilTheFirstReadingAndMayGoMeanwhile) {
  auto reading = std::make_shared<Completer<RemoteHostCapabilities>>();
  WorkspaceSources sources;
  sources.hostCapabilities = [reading]() -> QCoro::Task<RemoteHostCapabilities> {
    Completer<RemoteHostCapabilities> wait = *reading;
    RemoteHostCapabilities read = co_await wait;
    co_return read;
  };
  ManualClock clock;
  sources.clock = &clock;
  auto workspace = std::make_unique<AssistantWorkspaceModel>(std::move(sources));
  EXPECT_EQ(workspace->permissions()["statusText"], QStringLiteral("正在检查远控组件"));
  EXPECT_EQ(workspace->hostStatus()["label"], QStringLiteral("本机离线")) << "no session: offline";
  EXPECT_EQ(workspace->hostSessionDot(), QString());
  EXPECT_FALSE(workspace->hostStrip()["visible"].toBool());
  workspace.reset();
  RemoteHostCapabilities ready;
  ready.hostAvailable = ready.screenCapture = ready.accessibility = true;
  reading->complete(ready);
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace velmora
