// The signed-in workspace under a real X server against the service stand-in: the sidebar with
// the account's computers, the shortcuts as real key events, the overview's phases, shares and
// transfers, the settings tabs, the received-file notices and the confirmed sign-out.
#include <filesystem>

#include <QImage>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QScreen>

#include "application/prelogin/prelogin_presence_controller.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "channels/method_channel.h"
#include "data/prelogin/windows_prelogin_presence.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/storage/preferences_store.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

using namespace test_workspace;

// The window host's remote-permissions channel as the test sets it, read by an adapter that
// finds the host program installed.
class HostPermissions {
 public:
  HostPermissions(channels::BinaryMessenger& hostSide, channels::BinaryMessenger& appSide)
      : adapter(appSide, [] { return true; }), channel_(hostSide, PlatformRemoteHostAdapter::kChannel) {
    channel_.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          if (call.method != "capabilities") return result->success(channels::EncodableValue(std::string()));
          ++reads;
          if (unreadable) return result->success(channels::EncodableValue(std::string("granted")));
          channels::EncodableMap map;
          map.emplace_back(channels::EncodableValue("screenCapture"), channels::EncodableValue(screenCapture));
          map.emplace_back(channels::EncodableValue("accessibility"), channels::EncodableValue(true));
          if (!failureCode.empty()) {
            map.emplace_back(channels::EncodableValue("failureCode"), channels::EncodableValue(failureCode));
          }
          result->success(channels::EncodableValue(std::move(map)));
        });
  }
  bool screenCapture = true;
  std::string failureCode;
  bool unreadable = false;  // a reply that is not a map: the read fails
  int reads = 0;

  PlatformRemoteHostAdapter adapter;

 private:
  channels::MethodChannel channel_;
};

class WorkspaceScreens : public WorkspaceApp {
 protected:
  void key(int k, Qt::KeyboardModifiers modifiers, bool autoRepeat = false) {
    QKeyEvent press(QEvent::KeyPress, k, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(&host->view(), &press);
    QKeyEvent release(QEvent::KeyRelease, k, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(&host->view(), &release);
  }
  QString destination() { return model->destination(); }
  QString dotTip(const QString& rowName) {
    auto* row = item(rowName);
    if (!row) return {};
    auto* dot = within(row, "deviceDot");
    return dot ? dot->property("tip").toString() : QString();
  }
  // The screen once the next frame is out, which holds the picture of the last change; null if
  // no frame came.
  QImage grab() {
    QSignalSpy frame(&host->view(), &QQuickWindow::frameSwapped);
    host->view().update();
    if (!frame.wait(5000)) return {};
    QQuickView& view = host->view();
    return view.screen()->grabWindow(0, view.x(), view.y(), view.width(), view.height()).toImage();
  }
  void shot(const std::string& name) {
    const QImage image = grab();
    ASSERT_FALSE(image.isNull());
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    image.save(QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/" + name));
  }
  // A button's fill as the screen shows it, at its left edge, clear of its label and icon.
  QColor fillOf(QQuickItem* button) {
    const QImage image = button ? grab() : QImage();
    if (image.isNull()) return {};
    return image.pixelColor(button->mapToScene(QPointF(3, button->height() / 2)).toPoint());
  }
  QColor role(const char* name) { return app->root->tokens().colors().value(name).value<QColor>(); }
  // Outlives the app, which may still read through it while it winds down, and goes before the
  // window host's side it answers on.
  std::unique_ptr<HostPermissions> hostPermissions;
  void appGone() override { hostPermissions.reset(); }
};

TEST_F(WorkspaceScreens, SidebarListsTheComputersAndShortcutsTakeRealKeys) {
  signIn();
  // The online computer leads; the overview shows it by default.
  EXPECT_EQ(text("pageTitle"), QStringLiteral("书房"));
  EXPECT_EQ(dotTip("deviceRow_pc-3"), QStringLiteral("在线"));
  EXPECT_EQ(dotTip("deviceRow_mac-2"), QStringLiteral("等待登录"));
  EXPECT_EQ(dotTip("deviceRow_pc-4"), QStringLiteral("离线可唤醒"));
  EXPECT_TRUE(item("deviceRow_pc-3")->property("selected").toBool());
  EXPECT_EQ(text("nickname"), QStringLiteral("演示账号"));
  EXPECT_EQ(item("sidebar")->width(), 220);
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(host->view().contentItem()), ::testing::IsEmpty());
  shot("workspace-overview-xvfb.png");

  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    const char* expected;  // nullptr: stays where it was
  };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  const std::vector<Case> cases = {
      {Qt::Key_1, ctrl, false, "fileSharing"},
      {Qt::Key_2, ctrl, false, "transfers"},
      {Qt::Key_3, ctrl, false, "remoteControl"},
      {Qt::Key_4, ctrl, false, "fileSharing"},
      {Qt::Key_5, ctrl, false, "hostControlled"},
      {Qt::Key_Comma, ctrl, false, "settings"},
      {Qt::Key_0, ctrl, false, "overview"},
      {Qt::Key_Exclam, ctrl | Qt::ShiftModifier, false, nullptr},
      {Qt::Key_1, ctrl | Qt::AltModifier, false, nullptr},
      {Qt::Key_1, ctrl | Qt::MetaModifier, false, nullptr},
      {Qt::Key_1, ctrl | Qt::KeypadModifier, false, nullptr},
      {Qt::Key_2, ctrl, true, nullptr},
  };
  for (const auto& c : cases) {
    model->select(QStringLiteral("hostControlled"));
    key(c.key, c.modifiers, c.repeat);
    EXPECT_EQ(destination(), QString::fromLatin1(c.expected ? c.expected : "hostControlled"))
        << "key " << c.key << " modifiers " << c.modifiers << (c.repeat ? " repeat" : "");
  }
  // A release alone does nothing.
  model->select(QStringLiteral("hostControlled"));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_2, ctrl);
  QCoreApplication::sendEvent(&host->view(), &release);
  EXPECT_EQ(destination(), QStringLiteral("hostControlled"));
  EXPECT_EQ(text("pageTitle"), QStringLiteral("本机被控"));

  // Sidebar rows and buttons.
  click(item("transfersRow"));
  EXPECT_EQ(destination(), QStringLiteral("transfers"));
  click(item("accountButton"));
  EXPECT_EQ(model->settingsTab(), QStringLiteral("about"));
  click(item("settingsButton"));
  EXPECT_EQ(model->settingsTab(), QStringLiteral("general"));
  click(item("deviceRow_mac-2"));
  EXPECT_EQ(text("pageTitle"), QStringLiteral("客厅"));
  click(item("pageToggle"));
  EXPECT_EQ(destination(), QStringLiteral("remoteControl"));
  EXPECT_EQ(text("pageTitle"), QStringLiteral("全部设备"));

  resize(799, 600);
  EXPECT_EQ(item("sidebar")->width(), 176);
  resize(800, 600);
  EXPECT_EQ(item("sidebar")->width(), 220);
}

// A card's menu takes the keyboard while it is open; however it closes, the shortcuts work
// again.
TEST_F(WorkspaceScreens, ShortcutsWorkAgainAfterACardMenuCloses) {
  const ordered_json share = {{"id", 30}, {"local_id", "s30"}, {"name", "旅行照片"}};
  standIn.setSharedItems(
      "token-demo",
      ordered_json::array(
          {{{"computer_id", 3}, {"device_id", "pc-3"}, {"name", "书房"}, {"items", ordered_json::array({share})}}}));
  signIn();
  auto menuOpen = [&] {
    for (QQuickItem* card : items(QStringLiteral("poolCard")))
      if (card->property("menuOpen").toBool()) return true;
    return false;
  };
  const std::vector<std::string> closings = {"Escape", "a click outside"};
  for (const auto& how : closings) {
    SCOPED_TRACE(how);
    key(Qt::Key_1, Qt::ControlModifier);
    ASSERT_EQ(destination(), QStringLiteral("fileSharing"));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("cardMenuButton")); }));
    click(item(QStringLiteral("cardMenuButton")));
    ASSERT_TRUE(spinUntil(menuOpen));
    QQuickItem* inMenu = host->view().activeFocusItem();
    if (how == "Escape") {
      key(Qt::Key_Escape, {});
    } else {
      QQuickItem* title = item(QStringLiteral("pageTitle"));
      QTest::mouseClick(&host->view(), Qt::LeftButton, {}, title->mapToScene(QPointF(4, 4)).toPoint());
    }
    ASSERT_TRUE(spinUntil([&] { return !menuOpen(); }));
    // The focus leaves the closed menu for the page.
    EXPECT_TRUE(spinUntil([&] {
      QQuickItem* now = host->view().activeFocusItem();
      return now && now != inMenu && now != host->view().contentItem();
    }));
    key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(destination(), QStringLiteral("transfers"));
  }
}

TEST_F(WorkspaceScreens, OverviewPhasesBusyTextAndLayouts) {
  signIn();
  auto ownComputer = model->overviewComputer();
  ASSERT_TRUE(ownComputer);
  struct Case {
    DesktopRemotePhase phase;
    const char* status;
    const char* button;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {DesktopRemotePhase::connecting, "正在连接…", "取消连接", true},
      {DesktopRemotePhase::connected, "控制中", "断开桌面", true},
      {DesktopRemotePhase::reconnecting, "正在重连…", "停止重连", true},
      {DesktopRemotePhase::closing, "正在断开…", "正在断开…", false},
  };
  for (const auto& c : cases) {
    viewer.set(c.phase, ownComputer);
    EXPECT_EQ(text("screenBadge"), QString::fromUtf8(c.status));
    EXPECT_EQ(text("desktopAction"), QString::fromUtf8(c.button));
    EXPECT_EQ(item("desktopAction")->isEnabled(), c.enabled) << c.button;
  }
  click(item("desktopAction"));
  EXPECT_TRUE(viewer.calls.isEmpty()) << "a closing session cannot be stopped again";
  viewer.set(DesktopRemotePhase::connected, ownComputer);
  click(item("desktopAction"));
  EXPECT_EQ(viewer.calls, QStringList{"stop"});

  // A session for another computer: this one offers no connect and names the other.
  DesktopRemoteComputer other;
  other.id = 99;
  other.deviceId = "mac-99";
  other.name = "工作室";
  viewer.set(DesktopRemotePhase::connected, other);
  EXPECT_EQ(model->deviceList().size(), 4u) << "the viewed computer stays listed";
  EXPECT_TRUE(shown("overviewBusy"));
  EXPECT_EQ(item("overviewBusy")->property("message").toString(), QStringLiteral("正在控制「工作室」"));
  EXPECT_EQ(text("desktopAction"), QStringLiteral("远程桌面"));
  EXPECT_FALSE(item("desktopAction")->isEnabled());
  // Drawn disabled: the neutral fill on the screen, far from the enabled blue.
  const QColor muted = app->root->tokens().colors().value("muted").value<QColor>();
  const QColor primary = app->root->tokens().colors().value("primary").value<QColor>();
  QColor fill;
  EXPECT_TRUE(spinUntil([&] { return (fill = fillOf(item("desktopAction"))) == muted; })) << fill.name().toStdString();
  viewer.set(DesktopRemotePhase::idle, std::nullopt);
  EXPECT_TRUE(item("desktopAction")->isEnabled());
  EXPECT_TRUE(spinUntil([&] { return (fill = fillOf(item("desktopAction"))) == primary; }))
      << fill.name().toStdString();
  click(item("desktopAction"));
  EXPECT_EQ(viewer.calls.last(), QStringLiteral("connect 书房"));

  // Waiting for login: no action button and no keyboard and mouse block, still the quality.
  click(item("deviceRow_mac-2"));
  EXPECT_FALSE(shown("desktopAction"));
  EXPECT_TRUE(shown("qualityRow"));
  EXPECT_FALSE(model->overview().value("showPeripheral").toBool());
  click(item("deviceRow_pc-4"));
  EXPECT_FALSE(shown("desktopAction"));
  EXPECT_TRUE(shown("overviewFileSharing"));

  // Quick actions: file sharing on this computer, remote preferences at the remote tab.
  click(item("overviewFileSharing"));
  EXPECT_EQ(destination(), QStringLiteral("fileSharing"));
  EXPECT_EQ(model->preferredFileDevice().toLongLong(), 4);
  click(item("fileSharingRow"));
  EXPECT_FALSE(model->preferredFileDevice().isValid()) << "from the sidebar the device is forgotten";
  model->select(QStringLiteral("overview"));
  click(item("overviewRemotePreferences"));
  EXPECT_EQ(destination(), QStringLiteral("settings"));
  EXPECT_EQ(model->settingsTab(), QStringLiteral("remote"));

  // Two columns at a wide page, stacked when narrow or with enlarged text.
  model->select(QStringLiteral("overview"));
  ASSERT_TRUE(spinUntil([&] { return item("stageRow") != nullptr; }));
  EXPECT_TRUE(item("stageRow")->property("sideBySide").toBool());
  resize(800, 700);
  EXPECT_FALSE(item("stageRow")->property("sideBySide").toBool());
  resize(1280, 800);
  item("overviewPanel")->setProperty("textScale", 1.25);
  EXPECT_FALSE(item("stageRow")->property("sideBySide").toBool());
}

TEST_F(WorkspaceScreens, AnOfflineComputerIsWokenFromItsOverview) {
  signIn();
  click(item("deviceRow_pc-4"));
  ASSERT_TRUE(spinUntil([&] { return shown("overviewWake"); }));
  EXPECT_EQ(item("overviewWake")->property("text").toString(), QStringLiteral("唤醒电脑"));
  EXPECT_FALSE(shown("overviewWakeMessage"));
  // This deployment has no LAN wake relay: the service refuses, the answer shows under the button.
  click(item("overviewWake"));
  ASSERT_TRUE(spinUntil([&] { return shown("overviewWakeMessage"); }));
  EXPECT_EQ(text("overviewWakeMessage"), QStringLiteral("当前部署没有可用的局域网唤醒中继"));
  EXPECT_EQ(standIn.wakeRequests(), std::vector<std::int64_t>{4});
  EXPECT_TRUE(item("overviewWake")->isEnabled());
  // An online computer has no wake button.
  click(item("deviceRow_pc-3"));
  EXPECT_FALSE(shown("overviewWake"));
}

TEST_F(WorkspaceScreens, NoComputersAndTheListsError) {
  standIn.setComputers("token-demo", ordered_json::array());
  app->root->sessionView().submitLogin("13800000000", "velmora-demo");
  ASSERT_TRUE(spinUntil([&] { return (model = app->root->workspaceHost().current()) != nullptr; }));
  ASSERT_TRUE(spinUntil([&] { return !runtime->deviceDirectory().loading() && shown("noDevices"); }));
  EXPECT_EQ(text("pageTitle"), QStringLiteral("远程设备"));
  EXPECT_FALSE(shown("titleIcon"));
  EXPECT_EQ(text("noDevices"), QStringLiteral("暂无设备"));
  EXPECT_TRUE(shown("noComputerCard"));
  EXPECT_EQ(text("overviewRefresh"), QStringLiteral("刷新设备"));

  standIn.script("GET", "/warehouse/computers", stand_in::ScriptedReply::json(500, {{"error", ""}}));
  click(item("overviewRefresh"));
  ASSERT_TRUE(spinUntil([&] { return shown("overviewNotice"); }));
  EXPECT_EQ(model->overview().value("notice").toString(), QStringLiteral("无法读取设备列表，请重试"));
  click(within(item("overviewNotice"), "noticeClose"));
  EXPECT_FALSE(shown("overviewNotice"));
}

TEST_F(WorkspaceScreens, SharesAndTransferSummary) {
  signIn();
  // Five shares, one of them without a path.
  ordered_json shares = ordered_json::array();
  for (int i = 1; i <= 5; ++i) {
    shares.push_back({{"entry_kind", "folder"},
                      {"local_id", "s" + std::to_string(i)},
                      {"name", "共享" + std::to_string(i)},
                      {"path", i == 2 ? std::string() : (dir / ("share" + std::to_string(i))).string()}});
  }
  const AssistantScope scope = runtime->session().scope();
  ASSERT_TRUE(app->preferences->setString("folders:" + scope.storageKey(), shares.dump()));
  awaitTask(runtime->catalog().initialize(scope));
  ASSERT_TRUE(spinUntil([&] { return item("shareTile3") != nullptr; }));
  EXPECT_EQ(item("shareTile4"), nullptr) << "four tiles at most";
  EXPECT_FALSE(item("shareTile1")->isEnabled()) << "a share without a path";
  EXPECT_TRUE(item("shareTile0")->isEnabled());
  EXPECT_EQ(text("sharedFolderCount"), QStringLiteral("5"));

  EXPECT_TRUE(shown("noTransfers"));
  TransferObserver& transfers = runtime->transfers();
  for (const char* id : {"t1", "t2", "t3", "t4", "t5"}) {
    TransferStartOptions options;
    options.totalBytes = 1000;
    transfers.start(
        QString::fromLatin1(id) + ".bin", [] {}, TransferPath::lan, id, options);
  }
  transfers.finish("t4");
  transfers.fail("t5", "断开");
  // Two active ones, then the newest finished that is ready.
  ASSERT_TRUE(spinUntil([&] { return items("transferName").size() == 3; }));
  QStringList names;
  for (auto* name : items("transferName")) names << name->property("text").toString();
  names.sort();
  EXPECT_EQ(names, (QStringList{"t1.bin", "t2.bin", "t4.bin"}));
  EXPECT_FALSE(shown("noTransfers"));
  EXPECT_EQ(text("activeTransferCount"), QStringLiteral("3"));
  click(item("transfersAll"));
  EXPECT_EQ(destination(), QStringLiteral("transfers"));
}

TEST_F(WorkspaceScreens, SettingsTabsAndTheirFailures) {
  ownAppearance = true;
  appearanceFails = true;
  receive.custom = QStringLiteral("/srv/共享/收件");
  signIn();
  model->openAccount();
  ASSERT_TRUE(spinUntil([&] { return shown("aboutCard"); }));
  EXPECT_EQ(text("aboutVersion"), QStringLiteral("版本 1.3.2+207"));
  EXPECT_EQ(text("aboutBuildTime"), QStringLiteral("构建 2026-12-12 00:15:02 +08:00"));
  QStringList labels;
  for (int i = 0; i < 5; ++i) {
    auto* segment = within(item("settingsTabs"), "segment" + QString::number(i));
    labels << (segment ? segment->property("text").toString() : QString());
  }
  EXPECT_EQ(labels, (QStringList{"通用", "远程控制", "文件与传输", "设备与权限", "关于"}));

  click(within(item("settingsTabs"), "segment0"));
  EXPECT_EQ(model->settingsTab(), QStringLiteral("general"));
  click(within(item("themeModes"), "segment2"));
  ASSERT_TRUE(spinUntil([&] { return shown("appearanceError"); }, 20000));
  EXPECT_EQ(text("appearanceError"), QStringLiteral("外观设置保存失败，请重试。"));

  click(within(item("settingsTabs"), "segment2"));
  ASSERT_TRUE(spinUntil([&] { return shown("receiveFolderCard"); }));
  EXPECT_EQ(text("downloadPath"), QStringLiteral("/home/demo/下载"));
  EXPECT_FALSE(item("downloadReset")->isEnabled()) << "the default folder is in use";
  EXPECT_TRUE(item("receiveReset")->isEnabled());
  EXPECT_FALSE(shown("receiveError"));
  inbox.set(InboxAvailability::overlap);
  EXPECT_EQ(text("receiveError"), QStringLiteral("接收目录与共享目录重叠，已暂停接收。请选择其他目录。"));
  inbox.set(InboxAvailability::inaccessible);
  EXPECT_EQ(text("receiveError"), QStringLiteral("接收目录不存在或不可访问。请选择其他目录。"));
  receive.error = QStringLiteral("无法修改默认接收目录，请重试");
  receive.update();
  EXPECT_EQ(text("receiveError"), QStringLiteral("无法修改默认接收目录，请重试")) << "the preference's own error first";
  click(item("receiveChoose"));
  ASSERT_TRUE(receive.editing);
  EXPECT_FALSE(item("receiveChoose")->isEnabled()) << "while an edit runs";
  EXPECT_FALSE(item("receiveReset")->isEnabled());

  moveStorage.fail = true;
  click(within(item("moveDispositions"), "segment1"));
  ASSERT_TRUE(spinUntil([&] { return shown("moveDispositionError"); }));
  EXPECT_EQ(text("moveDispositionError"), QStringLiteral("保存失败，请重试"));
  EXPECT_EQ(model->settings().value("moveDisposition").toString(), QStringLiteral("trash"));

  click(item("clearThumbnails"));
  EXPECT_FALSE(item("clearThumbnails")->isEnabled());
  thumbnails.finish();
  EXPECT_TRUE(item("clearThumbnails")->isEnabled());
  EXPECT_EQ(text("thumbnailMessage"), QStringLiteral("已清除文件缩略图缓存"));

  EXPECT_TRUE(item("cloudRelaySwitch")->isEnabled());
  click(within(item("settingsTabs"), "segment3"));
  ASSERT_TRUE(spinUntil([&] { return shown("deviceNameCard"); }));
  EXPECT_EQ(text("deviceName"), runtime->session().state().deviceName);
}

TEST_F(WorkspaceScreens, PreloginSectionFollowsTheLocalServiceAndTheSwitch) {
  signIn();
  model->select(QStringLiteral("settings"));
  model->setSettingsTab(QStringLiteral("device"));
  // No pre-login service behind the window host: unavailable, with a retry and a fixed switch.
  ASSERT_TRUE(spinUntil([&] { return shown("preloginRetry"); }));
  EXPECT_EQ(text("preloginMessage"), QStringLiteral("登录前在线服务不可用。"));
  EXPECT_FALSE(item("preloginSwitch")->isEnabled());

  // The service answers now but refuses to enrol.
  channels::MethodChannel service(host->hostSide(), WindowsPreloginPresence::kChannel);
  service.setMethodCallHandler([](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    result->success(
        channels::EncodableValue(std::string(call.arguments.as<std::string>() == "status" ? "disabled" : "invalid")));
  });
  click(item("preloginRetry"));
  ASSERT_TRUE(spinUntil([&] { return item("preloginSwitch")->isEnabled(); }));
  EXPECT_FALSE(shown("preloginRetry"));
  EXPECT_FALSE(shown("preloginMessage"));
  click(within(item("preloginSwitch"), "settingSwitchToggle"));
  ASSERT_TRUE(spinUntil([&] { return shown("preloginMessage"); }));
  EXPECT_EQ(text("preloginMessage"), QString::fromUtf8(PreloginPresenceController::kFailureText));
  EXPECT_FALSE(within(item("preloginSwitch"), "settingSwitchToggle")->property("checked").toBool());
  EXPECT_TRUE(item("preloginSwitch")->isEnabled());
}

TEST_F(WorkspaceScreens, HostReadinessShowsOnTheChipTheHostPageAndTheDeviceTab) {
  hostPermissions = std::make_unique<HostPermissions>(host->hostSide(), host->messenger());
  HostPermissions& permissions = *hostPermissions;
  hostCapabilities = [&permissions] { return permissions.adapter.capabilities(); };
  signIn();
  ASSERT_TRUE(spinUntil([&] { return model->online() && text("hostStatusChip") == QStringLiteral("被控就绪"); }));
  EXPECT_TRUE(item("hostStatusChip")->property("ready").toBool()) << "green only when ready";

  // The host page at rest: this computer's name, its readiness and what others may do.
  model->select(QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return shown("standbyCard"); }));
  EXPECT_EQ(text("standbyTitle"), runtime->session().state().deviceName);
  EXPECT_EQ(text("standbyDetail"), QStringLiteral("被控就绪"));
  EXPECT_EQ(text("standbyHint"), QStringLiteral("其他设备可以向本机发起远程控制请求。"));
  EXPECT_EQ(text("inviteText"), QStringLiteral("当前服务暂不提供临时访问邀请码。"));
  EXPECT_FALSE(item("inviteButton")->isEnabled());
  click(item("standbyPermissions"));
  EXPECT_EQ(destination(), QStringLiteral("settings"));
  EXPECT_EQ(model->settingsTab(), QStringLiteral("device"));
  ASSERT_TRUE(spinUntil([&] { return shown("permissionSection"); }));
  EXPECT_EQ(text("permissionStatus"), QStringLiteral("屏幕采集和设备控制可用"));
  EXPECT_FALSE(shown("identityNotice"));
  EXPECT_FALSE(shown("permissionFailureRow"));

  // Each reading after "检查": the section's line, the chip and whether the standby card invites.
  struct Case {
    const char* name;
    bool screenCapture;
    const char* failureCode;
    bool unreadable;
    const char* section;
    const char* chip;
  };
  const Case cases[] = {
      {"no capture", false, "", false, "当前桌面暂不可远控，请确认电脑已登录并解锁", "待授权"},
      {"component starting", true, "host_not_ready", false, "正在等待远控组件启动", "被控就绪"},
      {"unreadable reply", true, "", true, "正在等待远控组件启动", "权限读取失败"},
      {"readable again", true, "", false, "屏幕采集和设备控制可用", "被控就绪"},
  };
  for (const Case& c : cases) {
    permissions.screenCapture = c.screenCapture;
    permissions.failureCode = c.failureCode;
    permissions.unreadable = c.unreadable;
    const int reads = permissions.reads;
    click(item(c.unreadable || !shown("permissionRetry") ? "permissionCheck" : "permissionRetry"));
    ASSERT_TRUE(spinUntil([&] { return permissions.reads > reads && !model->permissionsController()->checking(); }))
        << c.name;
    EXPECT_EQ(text("permissionStatus"), QString::fromUtf8(c.section)) << c.name;
    EXPECT_EQ(text("hostStatusChip"), QString::fromUtf8(c.chip)) << c.name;
    // A coded reading is never disclosed as ready, even where the chip's words are those.
    const bool green = !c.unreadable && c.screenCapture && !*c.failureCode;
    EXPECT_EQ(item("hostStatusChip")->property("ready").toBool(), green) << c.name;
    EXPECT_EQ(shown("permissionFailureRow"), c.unreadable) << c.name;
    if (c.unreadable) {
      EXPECT_EQ(text("permissionFailure"), QStringLiteral("无法读取系统权限状态，请重试。"));
    }
  }

  // The service holds another host key: not synced, whatever the window host says.
  standIn.script("POST", "/warehouse/computers/heartbeat",
                 stand_in::ScriptedReply::json(
                     200, {{"data", {{"computer", {{"id", 1}, {"remote_public_key", "another-key"}}}}}}));
  awaitTask(runtime->session().heartbeat().beat());
  ASSERT_TRUE(spinUntil([&] { return shown("identityNotice"); }));
  EXPECT_EQ(item("identityNotice")->property("message").toString(), QStringLiteral("正在等待远控设备身份同步"));
  EXPECT_EQ(text("hostStatusChip"), QStringLiteral("设备待同步"));
  EXPECT_FALSE(item("hostStatusChip")->property("ready").toBool());

  // Offline: the chip and the standby card say so, and nobody is invited.
  standIn.script("POST", "/warehouse/computers/heartbeat", stand_in::ScriptedReply::json(500, {}));
  EXPECT_THROW(awaitTask(runtime->session().heartbeat().beat()), std::exception);
  ASSERT_TRUE(spinUntil([&] { return text("hostStatusChip") == QStringLiteral("本机离线"); }));
  click(item("hostStatusChip"));
  EXPECT_EQ(model->settingsTab(), QStringLiteral("device")) << "with no session the chip opens the permissions";
  model->select(QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return shown("standbyCard"); }));
  EXPECT_EQ(text("standbyDetail"), QStringLiteral("本机离线"));
  EXPECT_FALSE(shown("standbyHint"));

  // Back in the foreground after being hidden, the capabilities are read again.
  const int reads = permissions.reads;
  model->setForeground(false);
  model->setForeground(true);
  EXPECT_TRUE(spinUntil([&] { return permissions.reads == reads + 1 && !model->permissionsController()->checking(); }));
}

TEST_F(WorkspaceScreens, ReceivedFilesShowOneNoticeAtATime) {
  signIn();
  inbox.stream.add(
      {QStringLiteral("报告.pdf"), QStringLiteral("/home/demo/接收/报告.pdf"), QStringLiteral("我的手机")});
  inbox.stream.add({QStringLiteral("照片.jpg"), QStringLiteral("/home/demo/接收/照片.jpg"), QString()});
  ASSERT_TRUE(spinUntil([&] { return shown("receiptNotice"); }));
  EXPECT_EQ(text("receiptText"), QStringLiteral("已将来自 我的手机 的「报告.pdf」保存到默认接收目录"));
  click(item("receiptReveal"));
  EXPECT_EQ(revealed, QStringList{"/home/demo/接收/报告.pdf"});
  click(item("receiptClose"));
  EXPECT_EQ(text("receiptText"), QStringLiteral("已将来自 另一台电脑 的「照片.jpg」保存到默认接收目录"));
  click(item("receiptClose"));
  EXPECT_FALSE(shown("receiptNotice"));
}

TEST_F(WorkspaceScreens, TransferActivityClearsTheHistoryOnlyOnYesAndCancelsFromItsRow) {
  signIn();
  TransferObserver& transfers = runtime->transfers();
  bool cancelled = false;
  transfers.start("running.bin", [&] { cancelled = true; }, TransferPath::lan, "r1", {.totalBytes = 10});
  transfers.start("done.bin", [] {}, TransferPath::lan, "d1", {.totalBytes = 10});
  transfers.finish("d1");
  model->select("transfers");
  ASSERT_TRUE(spinUntil([&] { return item("transferCard1") != nullptr; }));
  EXPECT_FALSE(shown("noTransfers"));
  QObject* dialog = nullptr;
  auto openDialog = [&] {
    click(item("transferClear"));
    EXPECT_TRUE(spinUntil([&] {
      dialog = root->findChild<QObject*>("transferClearDialog");
      return dialog && dialog->property("opened").toBool();
    }));
  };
  openDialog();
  click(item("transferClearCancel"));
  ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
  EXPECT_EQ(transfers.completed().size(), 1u);

  openDialog();
  click(item("transferClearConfirm"));
  ASSERT_TRUE(spinUntil([&] { return transfers.completed().empty(); }));
  EXPECT_EQ(transfers.active().size(), 1u);  // running transfers go on
  ASSERT_TRUE(spinUntil([&] { return item("transferCard1") == nullptr; }));
  EXPECT_FALSE(item("transferClear")->isEnabled());

  click(within(item("transferCard0"), "transferCancel"));
  EXPECT_TRUE(cancelled);
}

TEST_F(WorkspaceScreens, SignOutAsksAndOnlyYesSignsOut) {
  signIn();
  auto openDialog = [&] {
    model->openAccount();
    EXPECT_TRUE(spinUntil([&] { return shown("signOutButton"); }));
    click(item("signOutButton"));
    EXPECT_TRUE(spinUntil([&] {
      auto* d = root->findChild<QObject*>("logoutDialog");
      return d && d->property("opened").toBool();
    }));
  };
  QObject* dialog = nullptr;
  openDialog();
  dialog = root->findChild<QObject*>("logoutDialog");
  ASSERT_NE(dialog, nullptr);
  click(item("logoutCancel"));
  ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
  EXPECT_TRUE(runtime->session().loggedIn());

  openDialog();
  QTest::keyClick(&host->view(), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
  EXPECT_TRUE(runtime->session().loggedIn());

  openDialog();
  click(item("logoutConfirm"));
  ASSERT_TRUE(spinUntil([&] { return !runtime->session().loggedIn(); }));
  ASSERT_TRUE(spinUntil([&] { return shown("qrLoginPanel") || item("loginPanel") != nullptr; }));
  EXPECT_TRUE(spinUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return app->root->workspaceHost().current() == nullptr;
  })) << "the workspace's model went with it";
}

// Qt's own buttons and tooltips in the dark theme take its tokens, not their light defaults.
TEST_F(WorkspaceScreens, TheDarkThemeReachesQtsOwnButtonsAndTooltips) {
  signIn();
  awaitTask(app->root->appearance().select(ThemeMode::dark));
  ASSERT_TRUE(app->root->tokens().dark());
  model->openAccount();
  ASSERT_TRUE(spinUntil([&] { return shown("signOutButton") && shown("updateAction"); }));
  // What each draws: its background's fill and its label's colour.
  const auto drawn = [](QQuickItem* control, const char* part) {
    auto* piece = control->property(part).value<QQuickItem*>();
    return piece ? piece->property("color").value<QColor>() : QColor();
  };
  QQuickItem* update = item("updateAction");
  ASSERT_FALSE(update->isEnabled()) << "no update service here: the check cannot run";
  EXPECT_EQ(drawn(update, "background"), role("outlineVariant"));
  EXPECT_EQ(drawn(update, "contentItem"), role("onSurfaceVariant"));

  click(item("signOutButton"));
  ASSERT_TRUE(spinUntil([&] {
    auto* d = root->findChild<QObject*>("logoutDialog");
    return d && d->property("opened").toBool();
  }));
  QColor fill;
  EXPECT_TRUE(spinUntil([&] { return (fill = fillOf(item("logoutCancel"))) == role("surfaceContainerHigh"); }))
      << fill.name().toStdString();
  EXPECT_EQ(drawn(item("logoutCancel"), "contentItem"), role("onSurface"));
  click(item("logoutCancel"));

  // The one tooltip every attached ToolTip shows, as a control of the page shows it.
  QQuickItem* under = item("signOutButton");
  QQmlExpression show(qmlContext(under), under, QStringLiteral("ToolTip.show(\"提示\", 60000), ToolTip.toolTip"));
  auto* tip = show.evaluate().value<QObject*>();
  ASSERT_NE(tip, nullptr) << show.error().toString().toStdString();
  auto* tipItem = qobject_cast<QQuickItem*>(tip);
  ASSERT_EQ(tipItem, nullptr) << "the tooltip is a popup, not an item";
  const auto tipDrawn = [tip](const char* part) {
    auto* piece = tip->property(part).value<QQuickItem*>();
    return piece ? piece->property("color").value<QColor>() : QColor();
  };
  EXPECT_EQ(tipDrawn("background"), role("surfaceContainerHighest"));
  EXPECT_EQ(tipDrawn("contentItem"), role("onSurface"));
}

TEST_F(WorkspaceScreens, BusySessionDisablesTheRelaySwitchAndSignOut) {
  signIn();
  model->openAccount();
  ASSERT_TRUE(spinUntil([&] { return shown("signOutButton"); }));
  EXPECT_TRUE(item("signOutButton")->isEnabled());
  // A sign-in that takes its time keeps the session busy.
  stand_in::ScriptedReply slow = stand_in::ScriptedReply::json(400, {{"message", "账号或密码错误"}});
  slow.delay = std::chrono::milliseconds(600);
  standIn.script("POST", "/auth/password-login", slow);
  app->root->sessionView().submitLogin("13800000000", "wrong");
  ASSERT_TRUE(spinUntil([&] { return runtime->session().state().busy; }));
  EXPECT_FALSE(item("signOutButton")->isEnabled());
  model->setSettingsTab(QStringLiteral("files"));
  ASSERT_TRUE(spinUntil([&] { return shown("cloudRelaySwitch"); }));
  EXPECT_FALSE(item("cloudRelaySwitch")->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return !runtime->session().state().busy; }));
  EXPECT_TRUE(item("cloudRelaySwitch")->isEnabled());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace test_workspace;

TEST_F(WorkspaceApp, SigningOutWhileTheUsersRefreshRunsIsSafe) {
  signIn();
  stand_in::ScriptedReply slow = stand_in::ScriptedReply::json(200, {{"data", {{"computers", threeComputers()}}}});
  slow.delay = std::chrono::milliseconds(400);
  slow.times = 1;
  standIn.script("GET", "/warehouse/computers", slow);
  model->refreshDevices();
  ASSERT_TRUE(spinUntil([&] { return runtime->deviceDirectory().loading(); }));
  detach(runtime->session().logout());
  // The screen and then its model are deleted later, from the event loop.
  ASSERT_TRUE(spinUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return app->root->workspaceHost().current() == nullptr;
  }));
  // The refresh ends (answered or cancelled with the session's requests) after the workspace
  // went and the list was reset.
  ASSERT_TRUE(spinUntil([&] { return !runtime->deviceDirectory().loading(); }, 3000));
  EXPECT_TRUE(runtime->deviceDirectory().computers().empty()) << "a late list does not return after sign-out";
}

}  // namespace
}  // namespace velmora
