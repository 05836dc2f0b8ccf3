// The update panel under a real X server: available, downloading with progress, failed; and
// the action button and switch as the controller allows them.
#include <filesystem>
#include <gtest/gtest.h>

#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include "application/updates/desktop_update_controller.h"
#include "application/updates/desktop_update_safety_monitor.h"
#include "core/clock.h"
#include "data/updates/windows_update_bridge.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/updates/desktop_update_panel_model.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;

class PanelGateway : public DesktopUpdateGateway {
 public:
  DesktopUpdateSnapshot snapshot{true, true, true, "1.2.3", "30", "", DesktopUpdateInstallMode::standard};
  Broadcast<DesktopUpdateEvent> stream;
  QCoro::Task<DesktopUpdateSnapshot> start() override { co_return DesktopUpdateSnapshot(snapshot); }
  QCoro::Task<DesktopUpdateSnapshot> state() override { co_return DesktopUpdateSnapshot(snapshot); }
  Broadcast<DesktopUpdateEvent>& events() override { return stream; }
  QCoro::Task<void> checkForUpdates() override { co_return; }
  QCoro::Task<void> install() override { co_return; }
  QCoro::Task<DesktopUpdateSnapshot> setInstallationAllowed(bool) override {
    co_return DesktopUpdateSnapshot(snapshot);
  }
  QCoro::Task<std::optional<std::int64_t>> availableDiskBytes() override { co_return std::int64_t{1} << 34; }
  void dispose() override {}
};

DesktopUpdateEvent event(DesktopUpdateEventType type, QString version = {}, QString message = {}) {
  DesktopUpdateEvent e;
  e.type = type;
  e.version = std::move(version);
  e.message = std::move(message);
  e.releaseNotes = type == DesktopUpdateEventType::available
                       ? QStringLiteral("修复文件传输中断后的重试；改进远程桌面画质。")
                       : QString();
  return e;
}

class UpdatePanelScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopUpdateSafetySources sources;
    sources.freeSpace = [this] { return gateway.availableDiskBytes(); };
    monitor = std::make_unique<DesktopUpdateSafetyMonitor>(std::move(sources));
    controller = std::make_unique<DesktopUpdateController>(
        true, gateway, *monitor, [](bool) -> QCoro::Task<bool> { co_return true; }, &clock);
    awaitTask(controller->initialize());
    model = std::make_unique<DesktopUpdatePanelModel>(*controller);
    view.engine()->rootContext()->setContextProperty("theme", &tokens);
    view.engine()->rootContext()->setContextProperty("updates", model.get());
    view.setColor(Qt::white);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setGeometry(20, 20, 460, 340);
    view.setSource(QUrl(QStringLiteral("qrc:/velmora/UpdatePanel.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return view.isExposed(); }));
    root = view.rootObject();
  }
  QString text(const char* name) {
    auto* item = root->findChild<QQuickItem*>(name);
    return item && item->isVisible() ? item->property("text").toString() : QString();
  }
  QQuickItem* item(const char* name) { return root->findChild<QQuickItem*>(name); }
  void shot(const std::string& name) {
    spinUntil([] { return false; }, 300);
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    QImage image = view.screen()->grabWindow(0, view.x(), view.y(), view.width(), view.height()).toImage();
    ASSERT_FALSE(image.isNull());
    image.save(QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/" + name));
  }

  ManualClock clock;
  PanelGateway gateway;
  AssistantUiTokens tokens;
  std::unique_ptr<DesktopUpdateSafetyMonitor> monitor;
  std::unique_ptr<DesktopUpdateController> controller;
  std::unique_ptr<DesktopUpdatePanelModel> model;
  QQuickView view;
  QQuickItem* root = nullptr;
};

TEST_F(UpdatePanelScreens, AvailableDownloadingAndFailed) {
  EXPECT_EQ(text("updateCurrentVersion"), QStringLiteral("当前版本 1.2.3+30"));
  EXPECT_EQ(text("updateMessage"), QStringLiteral("准备检查更新"));
  EXPECT_EQ(text("updateAction"), QStringLiteral("检查更新"));
  EXPECT_TRUE(item("updateAction")->isEnabled());

  gateway.stream.add(event(DesktopUpdateEventType::available, "1.3.0+40"));
  EXPECT_EQ(text("updateAvailableVersion"), QStringLiteral("可用版本 1.3.0+40"));
  EXPECT_EQ(text("updateMessage"), QStringLiteral("发现 1.3.0+40 更新"));
  EXPECT_FALSE(item("updateAction")->isEnabled());
  shot("update-panel-available.png");

  DesktopUpdateEvent progress = event(DesktopUpdateEventType::progress, "1.3.0+40");
  progress.received = 52428800;
  progress.total = 104857600;
  gateway.stream.add(progress);
  EXPECT_TRUE(item("updateProgress")->isVisible());
  EXPECT_DOUBLE_EQ(item("updateProgress")->property("value").toDouble(), 0.5);
  EXPECT_FALSE(item("updateProgress")->property("indeterminate").toBool());
  EXPECT_EQ(text("updateProgressText"), QStringLiteral("50% · 50.0 / 100.0 MB"));
  shot("update-panel-downloading.png");

  // Without a total the bar is indeterminate and counts the bytes.
  progress.received = 13107200;
  progress.total.reset();
  gateway.stream.add(progress);
  EXPECT_TRUE(item("updateProgress")->property("indeterminate").toBool());
  EXPECT_EQ(text("updateProgressText"), QStringLiteral("已下载 12.5 MB"));

  gateway.stream.add(event(DesktopUpdateEventType::failed, {}, QStringLiteral("SHA-256 或更新文件大小校验失败")));
  EXPECT_EQ(text("updateMessage"), QStringLiteral("SHA-256 或更新文件大小校验失败"));
  EXPECT_FALSE(item("updateProgress")->isVisible());
  EXPECT_EQ(text("updateAction"), QStringLiteral("检查更新"));
  shot("update-panel-failed.png");
}

TEST_F(UpdatePanelScreens, InstallButtonFollowsSafetyAndInstallMode) {
  gateway.stream.add(event(DesktopUpdateEventType::available, "1.3.0+40"));
  gateway.stream.add(event(DesktopUpdateEventType::downloaded, "1.3.0+40"));
  EXPECT_EQ(text("updateAction"), QStringLiteral("安装并重启"));
  EXPECT_TRUE(item("updateAction")->isEnabled());
  EXPECT_EQ(text("updateMessage"), QStringLiteral("更新已下载，等待安装"));
  // A blocking reason keeps the install label but disables it.
  DesktopUpdateSafety busy;
  busy.reasons = {DesktopUpdateSafetyReason::activeTransfer};
  busy.availableBytes = std::int64_t{1} << 34;
  monitor->changes().add(busy);
  EXPECT_EQ(text("updateAction"), QStringLiteral("安装并重启"));
  EXPECT_FALSE(item("updateAction")->isEnabled());
  EXPECT_EQ(text("updateMessage"), QStringLiteral("文件传输正在进行"));
  gateway.snapshot.installMode = DesktopUpdateInstallMode::elevatedService;
  awaitTask(controller->setAutomaticUpdates(false));  // refreshes nothing; the snapshot comes with the gate
  monitor->changes().add(DesktopUpdateSafety{{}, std::int64_t{1} << 34});
  ASSERT_TRUE(spinUntil([&] { return text("updateAction") == QStringLiteral("以管理员身份安装并重启"); }));
  EXPECT_TRUE(item("updateAction")->isEnabled());
}

}  // namespace
}  // namespace velmora
