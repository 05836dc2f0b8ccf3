#include "application/updates/desktop_update_controller.h"

#include <gtest/gtest.h>

#include "application/updates/desktop_update_safety_monitor.h"
#include "core/clock.h"
#include "data/updates/windows_update_bridge.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing_support::awaitTask;
using S = DesktopUpdateStatus;

// A gateway whose check plays a scripted list of events.
class FakeGateway : public DesktopUpdateGateway {
 public:
  DesktopUpdateSnapshot snapshot{true, true, true, "1.2.3", "30", "", DesktopUpdateInstallMode::standard};
  std::vector<DesktopUpdateEvent> script;
  int checks = 0, installs = 0, disposes = 0;
  std::vector<bool> allowed;
  Broadcast<DesktopUpdateEvent> stream;

  QCoro::Task<DesktopUpdateSnapshot> start() override { co_return DesktopUpdateSnapshot(snapshot); }
  QCoro::Task<DesktopUpdateSnapshot> state() override { co_return DesktopUpdateSnapshot(snapshot); }
  Broadcast<DesktopUpdateEvent>& events() override { return stream; }
  QCoro::Task<void> checkForUpdates() override {
    ++checks;
    for (const auto& e : script) stream.add(e);
    co_return;
  }
  QCoro::Task<void> install() override {
    ++installs;
    co_return;
  }
  QCoro::Task<DesktopUpdateSnapshot> setInstallationAllowed(bool value) override {
    allowed.push_back(value);
    co_return DesktopUpdateSnapshot(snapshot);
  }
  QCoro::Task<std::optional<std::int64_t>> availableDiskBytes() override { co_return std::nullopt; }
  void dispose() override { ++disposes; }
};

DesktopUpdateEvent event(DesktopUpdateEventType type, QString version = {}, QString message = {}) {
  DesktopUpdateEvent e;
  e.type = type;
  e.version = std::move(version);
  e.message = std::move(message);
  return e;
}

// A watched activity the test switches on and off.
struct Activity {
  bool on = false;
  std::function<void()> listener;
  DesktopUpdateWatch watch() {
    return {[this] { return on; },
            [this](std::function<void()> l) {
              listener = std::move(l);
              return std::function<void()>([this] { listener = nullptr; });
            }};
  }
  void set(bool value) {
    on = value;
    if (listener) listener();
  }
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  void build(bool automatic = true) {
    DesktopUpdateSafetySources sources;
    sources.session = session.watch();
    sources.catalogSync = sync.watch();
    sources.transferObserver = transfer.watch();
    sources.freeSpace = [this]() -> QCoro::Task<std::optional<std::int64_t>> { co_return freeBytes; };
    monitor = std::make_unique<DesktopUpdateSafetyMonitor>(std::move(sources));
    controller = std::make_unique<DesktopUpdateController>(
        automatic, gateway, *monitor,
        [this](bool value) -> QCoro::Task<bool> {
          saved.push_back(value);
          if (saveThrows) throw std::runtime_error("store failed");
          co_return saveResult;
        },
        &clock);
    awaitTask(controller->initialize());
  }
  void downloadScript() {
    gateway.script = {event(DesktopUpdateEventType::available, "1.3.0+40"),
                      event(DesktopUpdateEventType::progress, "1.3.0+40"),
                      event(DesktopUpdateEventType::downloaded, "1.3.0+40")};
  }

  ManualClock clock;
  FakeGateway gateway;
  Activity session, sync, transfer;
  std::optional<std::int64_t> freeBytes = std::int64_t{10} << 30;
  std::unique_ptr<DesktopUpdateSafetyMonitor> monitor;
  std::unique_ptr<DesktopUpdateController> controller;
  std::vector<bool> saved;
  bool saveThrows = false, saveResult = true;
};

TEST_F(UpdateControllerTest, AutomaticChecksFifteenSecondsAfterStartThenEverySixHours) {
  gateway.script = {event(DesktopUpdateEventType::notAvailable)};
  build();
  EXPECT_EQ(controller->status(), S::idle);
  clock.advance(14999ms);
  EXPECT_EQ(gateway.checks, 0);
  clock.advance(1ms);
  EXPECT_EQ(gateway.checks, 1);
  EXPECT_EQ(controller->status(), S::upToDate);
  EXPECT_EQ(controller->message(), QStringLiteral("已是最新版本"));
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{21600000ms}));
  clock.advance(21599999ms);
  EXPECT_EQ(gateway.checks, 1);
  clock.advance(1ms);
  EXPECT_EQ(gateway.checks, 2);
  // Turning the switch off cancels the timer.
  awaitTask(controller->setAutomaticUpdates(false));
  EXPECT_EQ(saved, (std::vector<bool>{false}));
  EXPECT_TRUE(clock.pendingDelays().empty());
  clock.advance(48h);
  EXPECT_EQ(gateway.checks, 2);
  // On again: the first check comes 15 s later.
  awaitTask(controller->setAutomaticUpdates(true));
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{15000ms}));
}

TEST_F(UpdateControllerTest, ManualCheckDuringATransferIsBlocked) {
  build(false);
  transfer.set(true);
  awaitTask(controller->checkForUpdates());
  EXPECT_EQ(gateway.checks, 0);
  EXPECT_EQ(controller->status(), S::blocked);
  EXPECT_EQ(controller->message(), QStringLiteral("文件传输正在进行"));
  EXPECT_FALSE(controller->canCheckForUpdates());
  sync.set(true);
  EXPECT_EQ(controller->message(), QStringLiteral("文件传输正在进行"));  // blocked keeps its message
  EXPECT_EQ(controller->safety().message(), QStringLiteral("文件传输正在进行；共享目录同步正在进行"));
  transfer.set(false);
  sync.set(false);
  EXPECT_EQ(controller->status(), S::idle);
}

TEST_F(UpdateControllerTest, AutomaticCheckDownloadsDuringATransferAndWaitsToInstall) {
  downloadScript();
  build();
  transfer.set(true);
  clock.advance(15s);
  EXPECT_EQ(gateway.checks, 1);
  EXPECT_EQ(controller->status(), S::blocked);
  EXPECT_EQ(controller->message(), QStringLiteral("文件传输正在进行"));
  ASSERT_TRUE(controller->announcedUpdate());
  EXPECT_EQ(controller->announcedUpdate()->version, "1.3.0+40");
  EXPECT_FALSE(controller->canInstall());
  awaitTask(controller->install());
  EXPECT_EQ(gateway.installs, 0);
  EXPECT_EQ(gateway.allowed.back(), false);
  transfer.set(false);
  EXPECT_EQ(controller->status(), S::readyToInstall);
  EXPECT_EQ(controller->message(), QStringLiteral("更新已下载，等待安装"));
  EXPECT_EQ(gateway.allowed.back(), true);
  awaitTask(controller->checkForUpdates());  // nothing while ready to install
  EXPECT_EQ(gateway.checks, 1);
  awaitTask(controller->install());
  EXPECT_EQ(gateway.installs, 1);
}

TEST_F(UpdateControllerTest, AutomaticCheckWithoutKnownFreeSpaceDoesNothing) {
  for (std::optional<std::int64_t> free :
       {std::optional<std::int64_t>{}, std::optional<std::int64_t>{(512 << 20) - 1}}) {
    freeBytes = free;
    downloadScript();
    build();
    clock.advance(15s);
    EXPECT_EQ(gateway.checks, 0);
    EXPECT_EQ(controller->status(), S::idle);
    EXPECT_EQ(controller->message(), "");
    controller->dispose();
  }
}

TEST_F(UpdateControllerTest, EventsDriveStatusAndMessages) {
  build(false);
  gateway.stream.add(event(DesktopUpdateEventType::available, "2.0.0"));
  EXPECT_EQ(controller->message(), QStringLiteral("发现 2.0.0 更新"));
  DesktopUpdateEvent progress = event(DesktopUpdateEventType::progress, "2.0.0");
  progress.received = 10;
  progress.total = 100;
  gateway.stream.add(progress);
  EXPECT_EQ(controller->status(), S::downloading);
  EXPECT_EQ(*controller->progressReceived(), 10);
  awaitTask(controller->checkForUpdates());  // nothing while downloading
  EXPECT_EQ(gateway.checks, 0);
  gateway.stream.add(event(DesktopUpdateEventType::failed, {}, "SHA-256 或更新文件大小校验失败"));
  EXPECT_EQ(controller->status(), S::failed);
  EXPECT_FALSE(controller->progressReceived());
  gateway.stream.add(event(DesktopUpdateEventType::notAvailable));
  EXPECT_FALSE(controller->announcedUpdate());
  gateway.stream.add(event(DesktopUpdateEventType::blocked, {}, "x"));
  EXPECT_EQ(controller->status(), S::readyToInstall);
  gateway.stream.add(event(DesktopUpdateEventType::installing));
  EXPECT_EQ(controller->message(), QStringLiteral("正在安装更新…"));
  gateway.stream.add(event(DesktopUpdateEventType::relaunching));
  EXPECT_EQ(controller->message(), QStringLiteral("正在重启助手…"));
  controller->dispose();
  EXPECT_EQ(gateway.disposes, 1);
  gateway.stream.add(event(DesktopUpdateEventType::available, "3"));
  EXPECT_EQ(controller->status(), S::relaunching);
}

TEST_F(UpdateControllerTest, UnconfiguredHostIsUnavailable) {
  gateway.snapshot = {};
  gateway.snapshot.unavailableReason = QStringLiteral("当前安装缺少更新器，请下载新版安装包");
  build();
  EXPECT_EQ(controller->status(), S::unavailable);
  EXPECT_EQ(controller->message(), gateway.snapshot.unavailableReason);
  EXPECT_TRUE(clock.pendingDelays().empty());
  EXPECT_FALSE(controller->canCheckForUpdates());
}

TEST_F(UpdateControllerTest, SwitchPersistFailures) {
  build(false);
  saveResult = false;
  awaitTask(controller->setAutomaticUpdates(true));
  EXPECT_FALSE(controller->automaticUpdates());
  EXPECT_EQ(controller->message(), "");
  saveThrows = true;
  awaitTask(controller->setAutomaticUpdates(true));
  EXPECT_FALSE(controller->automaticUpdates());
  EXPECT_EQ(controller->message(), QStringLiteral("暂时无法修改自动更新设置"));
  EXPECT_EQ(controller->status(), S::idle);
  EXPECT_FALSE(controller->savingAutomaticUpdates());
}

TEST(UpdateSafetyMonitor, BurstOfNotificationsCostsOneMoreComputation) {
  Completer<> gate;
  bool waiting = true;
  Activity transfer;
  DesktopUpdateSafetySources sources;
  sources.transferObserver = transfer.watch();
  sources.freeSpace = [&]() -> QCoro::Task<std::optional<std::int64_t>> {
    if (waiting) co_await gate;
    co_return std::int64_t{1} << 40;
  };
  DesktopUpdateSafetyMonitor monitor(std::move(sources));
  std::vector<DesktopUpdateSafety> published;
  auto subscription = monitor.changes().listen([&](const DesktopUpdateSafety& s) { published.push_back(s); });
  auto first = monitor.read();
  for (int i = 0; i < 10; ++i) transfer.set(i % 2 == 0);
  EXPECT_EQ(monitor.computations(), 1);
  waiting = false;
  gate.complete();
  auto result = awaitTask(std::move(first));
  EXPECT_EQ(monitor.computations(), 2);
  // Computed after the last notification: the transfer ended (i = 9 set it off).
  EXPECT_TRUE(result.safe());
  ASSERT_FALSE(published.empty());
  EXPECT_TRUE(published.back().safe());
  monitor.dispose();
  EXPECT_FALSE(transfer.listener);
}

}  // namespace
}  // namespace velmora
