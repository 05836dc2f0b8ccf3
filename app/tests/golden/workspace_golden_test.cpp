// The signed-in workspace drawn offscreen and compared pixel for pixel with the stored images:
// the overview in the light and dark theme, wide and narrow, and each settings tab. Run with
// VELMORA_UPDATE_GOLDEN=1 to store new images after a deliberate change of the screens.
#include <QQuickStyle>

#include "application/prelogin/prelogin_presence_controller.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "tests/support/golden_image.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

using namespace test_workspace;

class WorkspaceGolden : public WorkspaceApp {
 protected:
  static void SetUpTestSuite() {
    QQuickStyle::setStyle("Basic");
    // The device name otherwise comes from the machine.
    qputenv("COMPUTERNAME", "演示电脑");
  }
  static void TearDownTestSuite() { qunsetenv("COMPUTERNAME"); }

  void compare(const std::string& name) { test_golden::compareWithStored(host->view(), name); }
};

TEST_F(WorkspaceGolden, WorkspaceOverviewAndSettingsTabs) {
  // The pre-login refresh that ends the start of sharing: begun and ended.
  int preloginChanges = 0;
  QObject::connect(&runtime->preloginPresence(), &PreloginPresenceController::changed, [&] { ++preloginChanges; });
  signIn();
  ASSERT_TRUE(spinUntil([&] { return model->online(); }));
  ASSERT_TRUE(spinUntil([&] { return preloginChanges >= 2 && !runtime->preloginPresence().running(); }));
  // The host capabilities have been read (no host program beside the tests).
  ASSERT_TRUE(spinUntil([&] {
    auto* shown = app->root->workspaceHost().current();
    return shown && shown->hostStatus().value("label").toString() == QStringLiteral("远控组件不可用");
  }));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(host->view().contentItem()), ::testing::IsEmpty());
  struct Size {
    const char* name;
    int width, height;
  };
  for (const char* theme : {"light", "dark"}) {
    awaitTask(app->root->appearance().select(themeModeFromName(theme)));
    for (Size size : {Size{"wide", 1280, 800}, Size{"narrow", 780, 720}}) {
      resize(size.width, size.height);
      compare(std::string("workspace-") + theme + "-" + size.name + ".png");
    }
  }
  awaitTask(app->root->appearance().select(ThemeMode::light));
  resize(1000, 760);
  receive.custom = QStringLiteral("/home/demo/Velmora 接收");
  receive.update();
  inbox.set(InboxAvailability::overlap);
  model->openAccount();
  for (const char* tab : {"general", "remote", "files", "device", "about"}) {
    model->setSettingsTab(QString::fromLatin1(tab));
    compare(std::string("settings-") + tab + ".png");
  }
}

TEST_F(WorkspaceGolden, TransferActivity) {
  signIn();
  ASSERT_TRUE(spinUntil([&] { return model->online(); }));
  // A batch still preparing, then running and finished transfers of every kind.
  Completer<void> gate;
  std::function<QCoro::Task<int>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)> body =
      [gate](std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner) -> QCoro::Task<int> {
    Completer<void> wait = gate;
    co_await wait;
    co_return 0;
  };
  auto batch = runtime->transferQueue().batch<int>(QStringLiteral("假期照片"), body);
  TransferObserver& transfers = runtime->transfers();
  // Rates come from the clock: while the transfers are made it stands still.
  ManualClock still;
  Clock::setInstance(&still);
  transfers.start("旅行视频.mp4", [] {}, TransferPath::lan, "g1",
                  {.direction = TransferDirection::incoming,
                   .peerName = QStringLiteral("书房电脑"),
                   .role = TransferRole::download,
                   .totalBytes = 8 * 1024 * 1024});
  transfers.markLanEndpoint("g1", QStringLiteral("192.168.1.9"));
  transfers.markPhase("g1", TransferPhase::transferring);
  transfers.progress("g1", 3 * 1024 * 1024);
  transfers.start("项目资料", [] {}, TransferPath::p2p, "g2",
                  {.direction = TransferDirection::incoming, .role = TransferRole::download});
  transfers.markLanFallback("g2", QStringLiteral("局域网目录流已中断"));
  transfers.markPhase("g2", TransferPhase::transferring);
  transfers.progress("g2", 0, {.totalBytes = std::nullopt, .totalFiles = 4, .files = 1});
  transfers.start("报告.pdf", [] {}, TransferPath::lan, "g3",
                  {.direction = TransferDirection::incoming, .role = TransferRole::download, .totalBytes = 2048});
  transfers.progress("g3", 2048);
  transfers.finish("g3", std::nullopt, QStringLiteral("/home/demo/下载/报告.pdf"));
  transfers.start("相册.zip", [] {}, TransferPath::cloud, "g4",
                  {.onRetry = [] {}, .role = TransferRole::upload, .totalBytes = 4096});
  transfers.fail("g4", QStringLiteral("对方暂无法接收跨网传输"));
  Clock::setInstance(nullptr);
  model->select("transfers");
  awaitTask(app->root->appearance().select(ThemeMode::light));
  resize(1000, 760);
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(host->view().contentItem()), ::testing::IsEmpty());
  compare("transfers-light.png");
  awaitTask(app->root->appearance().select(ThemeMode::dark));
  resize(780, 720);
  compare("transfers-dark-narrow.png");
  awaitTask(app->root->appearance().select(ThemeMode::light));
  runtime->transferQueue().cancelQueued();
  gate.complete();
}

}  // namespace
}  // namespace velmora
