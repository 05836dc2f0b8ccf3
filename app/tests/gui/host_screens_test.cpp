// This computer as a remote-control host, on the screens a person sees: the whole app against
// the service stand-in, the runtime's own host controller, the window host's permissions channel
// answered by the test, and the real host program (beside these tests) on the tests' X server.
#include <filesystem>

#include <QImage>
#include <QRegularExpression>

#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "channels/method_channel.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/storage/user_cache_folder.h"
#include "tests/support/granted_host_permissions.h"
#include "tests/support/scripted_native_rtc_service.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

using namespace test_workspace;
using Status = RemoteHostSessionStatus;

constexpr int kHostStart = 60000;

class HostScreens : public WorkspaceApp {
 protected:
  // A phone of the account asks to control this computer.
  std::int64_t ask(const char* nickname) {
    stand_in::StandInRemoteSession asked;
    asked.controllerDeviceId = "phone-1";
    asked.controllerDeviceName = "Pixel";
    asked.controllerNickname = QString::fromUtf8(nickname);
    const std::int64_t id = standIn.requestRemoteSession("token-demo", runtime->session().state().deviceId, asked);
    EXPECT_TRUE(spinUntil([&] { return hostSession() && hostSession()->id == id; }));
    return id;
  }
  const std::optional<RemoteHostSession>& hostSession() { return runtime->remoteHostSession().session(); }
  QStringList posts(std::int64_t id) { return standIn.remoteSession(id)->statusPosts; }
  QString sidebarDot() {
    auto* dot = within(item("hostRow"), "hostSessionDot");
    return dot && dot->isVisible() ? dot->property("tip").toString() : QString();
  }
  QColor stripColour() { return item("approvalStrip")->property("color").value<QColor>(); }
  QColor colour(const char* name) { return app->root->tokens().colors().value(name).value<QColor>(); }
  void key(int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QCoreApplication::sendEvent(&host->view(), &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
    QCoreApplication::sendEvent(&host->view(), &release);
  }

  // Outlive the app, which may still read through them while it winds down.
  std::unique_ptr<GrantedHostPermissions> permissions;
  std::unique_ptr<test_support::ScriptedNativeRtcService> service;
  void appGone() override {
    service.reset();
    permissions.reset();
  }
};

TEST_F(HostScreens, ARequestMeetsTheUserOnAnyPageAndTheHostPageFollowsItToTheEnd) {
  permissions = std::make_unique<GrantedHostPermissions>(host->hostSide());
  // No remote service answers: the host runs as the app's own child.
  service = std::make_unique<test_support::ScriptedNativeRtcService>(host->hostSide());
  signIn();
  ASSERT_TRUE(spinUntil([&] { return text("hostStatusChip") == QStringLiteral("被控就绪"); }));
  model->select(QStringLiteral("transfers"));

  // A request while another page shows: the amber strip, the chip and the sidebar's dot.
  const std::int64_t refused = ask("<b>Ada</b>");
  ASSERT_TRUE(spinUntil([&] { return shown("approvalStrip"); }));
  EXPECT_EQ(text("approvalDetail"), QStringLiteral("<b>Ada</b>的 Pixel 请求控制这台电脑"));
  EXPECT_EQ(item("approvalDetail")->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_EQ(stripColour(), colour("warningSurface"));
  EXPECT_TRUE(shown("approvalAllow"));
  EXPECT_TRUE(shown("approvalDeny"));
  EXPECT_FALSE(shown("approvalStop"));
  EXPECT_EQ(text("hostStatusChip"), QStringLiteral("待审批"));
  EXPECT_EQ(sidebarDot(), QStringLiteral("待审批"));
  EXPECT_EQ(text("pageTitle"), QStringLiteral("传输活动"));
  // No key approves: the approving buttons never hold the focus.
  for (const char* name : {"approvalAllow", "approvalDeny", "approvalView"})
    EXPECT_EQ(item(name)->property("focusPolicy").toInt(), int(Qt::NoFocus)) << name;
  key(Qt::Key_Return);
  key(Qt::Key_Space);
  key(Qt::Key_Enter);
  EXPECT_EQ(hostSession()->status, Status::awaitingApproval);
  EXPECT_FALSE(item("approvalAllow")->hasActiveFocus());

  // On the host page itself the strip gives way to the request card.
  click(item("approvalView"));
  EXPECT_EQ(model->destination(), QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return shown("requestCard"); }));
  EXPECT_FALSE(shown("approvalStrip"));
  EXPECT_EQ(text("requestTitle"), QStringLiteral("<b>Ada</b>的 Pixel 请求控制这台电脑"));
  EXPECT_TRUE(shown("requestAllow"));
  EXPECT_TRUE(shown("requestDeny"));

  // "拒绝" on the strip of another page.
  model->select(QStringLiteral("transfers"));
  click(item("approvalDeny"));
  ASSERT_TRUE(spinUntil([&] { return posts(refused) == QStringList{"rejected"}; }));
  EXPECT_FALSE(shown("approvalStrip"));
  EXPECT_EQ(sidebarDot(), QString());
  EXPECT_EQ(text("hostStatusChip"), QStringLiteral("被控就绪"));
  model->select(QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return shown("historyRow"); }));
  EXPECT_EQ(text("historyOutcome"), QStringLiteral("被拒绝"));
  EXPECT_EQ(text("historyTitle"), QStringLiteral("<b>Ada</b>的 Pixel"));
  EXPECT_TRUE(text("historySubtitle").startsWith(runtime->session().state().deviceName + QStringLiteral(" · ")));
  EXPECT_EQ(within(item("historyRow"), "historyGlyph")->property("name").toString(), QStringLiteral("info"));

  // The next request, allowed on the strip: the host starts and runs.
  model->select(QStringLiteral("transfers"));
  const std::int64_t allowed = ask("Ada");
  click(item("approvalAllow"));
  ASSERT_TRUE(spinUntil(
      [&] { return hostSession()->status == Status::active || hostSession()->status == Status::failed; }, kHostStart));
  ASSERT_EQ(hostSession()->status, Status::active) << hostSession()->failureCode.value_or("").toStdString();
  EXPECT_EQ(posts(allowed), (QStringList{"approved", "starting"}));
  ASSERT_TRUE(spinUntil([&] { return stripColour() == colour("successSurface"); }));
  EXPECT_EQ(text("approvalDetail"), QStringLiteral("Ada的 Pixel 正在控制本机"));
  EXPECT_EQ(text("approvalStop"), QStringLiteral("断开"));
  EXPECT_FALSE(shown("approvalAllow"));
  EXPECT_EQ(text("hostStatusChip"), QStringLiteral("正在被控"));
  EXPECT_TRUE(item("hostStatusChip")->property("ready").toBool());
  EXPECT_EQ(sidebarDot(), QStringLiteral("被控中"));

  // The chip opens the host page while the session runs: the active card with its timer.
  click(item("hostStatusChip"));
  EXPECT_EQ(model->destination(), QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return shown("activeCard"); }));
  EXPECT_EQ(text("activeTitle"), QStringLiteral("正在被「Ada的 Pixel」远程控制"));
  EXPECT_EQ(text("activeLine"), QStringLiteral("远程桌面 · 0 台设备"));
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(text("hostConnectionTimer")).hasMatch())
      << text("hostConnectionTimer").toStdString();
  EXPECT_FALSE(shown("approvalStrip"));

  click(item("activeStop"));
  ASSERT_TRUE(spinUntil([&] { return posts(allowed).size() == 4; }, kHostStart));
  EXPECT_EQ(posts(allowed), (QStringList{"approved", "starting", "stopping", "closed"}));
  ASSERT_TRUE(spinUntil([&] { return shown("standbyCard") && shown("historyRow"); }));
  const QList<QQuickItem*> rows = items(QStringLiteral("historyRow"));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(within(rows[0], "historyOutcome")->property("text").toString(), QStringLiteral("正常断开"));
  EXPECT_EQ(within(rows[0], "historyGlyph")->property("name").toString(), QStringLiteral("success"));
  EXPECT_EQ(within(rows[1], "historyOutcome")->property("text").toString(), QStringLiteral("被拒绝"));
  EXPECT_EQ(text("hostStatusChip"), QStringLiteral("被控就绪"));
  EXPECT_EQ(sidebarDot(), QString());
}

// The page goes while its history still loads and its timer still ticks, and the app closes
// with a session running: nothing is left behind.
// The all-devices page of computers ready for remote control, with their stored screen pictures,
// under the strip of a request that waits for the user: what the tests' X server shows.
TEST_F(HostScreens, TheAllDevicesPageShowsStoredPicturesUnderAWaitingRequest) {
  permissions = std::make_unique<GrantedHostPermissions>(host->hostSide());
  service = std::make_unique<test_support::ScriptedNativeRtcService>(host->hostSide());
  auto ready = [](int id, const char* platform, const char* name) {
    return ordered_json{{"id", id},
                        {"device_id", "pc-" + std::to_string(id)},
                        {"platform", platform},
                        {"status", "online"},
                        {"remote_status", "ready"},
                        {"remote_public_key", "key-" + std::to_string(id)},
                        {"name", name}};
  };
  standIn.setComputers(
      "token-demo", ordered_json::array({ready(3, "windows", "书房"), ready(5, "macos", "客厅"), threeComputers()[2]}));
  signIn();

  // Pictures the viewer stored earlier, one colour each: the next list reads them.
  const std::filesystem::path folder =
      DesktopPreviewThumbnailStore::defaultBase() / accountFolderName(runtime->devicePreviews().scope());
  std::filesystem::create_directories(folder);
  const std::map<int, QColor> colours = {{3, QColor(0xE0, 0x40, 0x30)}, {5, QColor(0x30, 0xA0, 0x60)}};
  for (const auto& [id, colour] : colours) {
    QImage picture(640, 360, QImage::Format_RGB32);
    picture.fill(colour);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / (std::to_string(id) + ".png")).string())));
  }
  model->refreshDevices();
  ASSERT_TRUE(spinUntil([&] { return runtime->devicePreviews().pictureCount() == 2; }));

  ask("Ada");
  model->select(QStringLiteral("remoteControl"));
  // The page's tiles are made asynchronously: wait for each of them, not for a count of pictures
  // that the overview's own picture can make up as well.
  auto tileOf = [&](int id) { return item(QStringLiteral("computerTile_pc-%1").arg(id)); };
  ASSERT_TRUE(spinUntil([&] { return shown("approvalStrip") && tileOf(3) && tileOf(5) && tileOf(4); }));
  // Each picture is drawn in its tile; the offline computer shows its glyph and its wake button.
  for (const auto& [id, colour] : colours) {
    QQuickItem* tile = tileOf(id);
    QQuickItem* picture = within(tile, QStringLiteral("screenPicture"));
    ASSERT_TRUE(spinUntil([&] { return picture->isVisible() && picture->property("status").toInt() == 1; })) << id;
    const QPointF centre = picture->mapToScene(QPointF(picture->width() / 2, picture->height() / 2));
    ASSERT_TRUE(spinUntil([&, colour = colour] {
      return host->view().grabWindow().pixelColor(centre.toPoint()) == colour;
    })) << id;
  }
  EXPECT_TRUE(shown("approvalAllow"));
  const QImage screen = host->view().grabWindow();
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  screen.save(QStringLiteral(VELMORA_SCREENSHOT_DIR "/all-devices-under-request.png"));
  runtime->remoteHostSession().deny();
}

TEST_F(HostScreens, TheAppClosesWhileAHostSessionAwaitsTheUser) {
  permissions = std::make_unique<GrantedHostPermissions>(host->hostSide());
  signIn();
  model->select(QStringLiteral("hostControlled"));
  ask("Ada");
  ASSERT_TRUE(spinUntil([&] { return shown("requestCard"); }));
  model->select(QStringLiteral("overview"));
  ASSERT_TRUE(spinUntil([&] { return shown("approvalStrip"); }));
}

}  // namespace
}  // namespace velmora
