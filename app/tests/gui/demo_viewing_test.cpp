// Viewing the demo's second computer from the first, as `scripts/run --second --mac-host` runs
// them: two real apps of one account on this X server, without doubles, against the service
// stand-in as the demo starts it (the second computer listed as a Mac host, the signalling
// sockets' ready sent by the stand-in). The first window's 远程桌面 button starts the session,
// the second window's approval strip (允许) approves it, the second computer's host program captures this
// screen and the first computer's viewer program shows it; the button then stops it. Both ends'
// states and the posts the service got are checked at each step. The viewer presents through
// lavapipe: the suite runs beside no other test (the gpu lock).
#include <filesystem>
#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "tests/support/granted_host_permissions.h"
#include "tests/support/scripted_native_rtc_service.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using test_workspace::WorkspaceHostWindow;
using testing_support::spinUntil;

constexpr int kWait = 60000;

// One of the demo's computers: an app of its own in a window of its own.
struct DemoWindow {
  DemoWindow(const testing_support::TempDir& dir, const char* name, int x) {
    qputenv("COMPUTERNAME", name);
    AssistantStartOptions options;
    options.preferencesPath = QString::fromStdString((dir.path() / (std::string(name) + "-prefs.json")).string());
    app = runAssistantApp(*host, options);
    // The computer's name is read as its session starts.
    if (app) spinUntil([&] { return runtime().session().state().initialized; }, kWait);
    qunsetenv("COMPUTERNAME");
    if (!app) return;
    host->view().setGeometry(x, 40, 1100, 720);
    host->view().show();
  }
  ~DemoWindow() {
    if (!app) return;
    bool disposed = false;
    app->root->whenRuntimeDisposed([&] { disposed = true; });
    app.reset();
    EXPECT_TRUE(spinUntil([&] { return disposed; }, 20000)) << "an app did not wind down";
  }
  AssistantRuntime& runtime() { return app->root->runtime(); }

  static void collect(QQuickItem* under, const QString& name, QList<QQuickItem*>& found) {
    for (QQuickItem* child : under->childItems()) {
      if (child->objectName() == name) found << child;
      collect(child, name, found);
    }
  }
  QQuickItem* item(const QString& name) {
    QList<QQuickItem*> found;
    collect(host->view().contentItem(), name, found);
    for (QQuickItem* each : found)
      if (each->isVisible()) return each;
    return nullptr;
  }
  // Clicks the control once it shows, enabled, where it stays from one frame to the next.
  bool click(const QString& name) {
    QPointer<QQuickItem> target;
    if (!spinUntil([&] { return (target = item(name)) && target->isEnabled() && target->width() > 0; }, kWait))
      return false;
    auto centre = [&] { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint(); };
    QPoint at = centre();
    for (int frames = 0; frames < 50 && target; ++frames) {
      QSignalSpy frame(&host->view(), &QQuickWindow::frameSwapped);
      host->view().update();
      frame.wait(10000);
      if (!target) return false;
      const QPoint now = centre();
      if (frames > 0 && now == at) break;
      at = now;
    }
    host->view().requestActivate();
    QTest::mouseClick(&host->view(), Qt::LeftButton, {}, at);
    return true;
  }

  std::unique_ptr<WorkspaceHostWindow> host = std::make_unique<WorkspaceHostWindow>();
  // As the window host answers on a machine that lets the app capture and control it.
  test_workspace::GrantedHostPermissions permissions{host->hostSide()};
  // No system service for the host program here (as on a machine without one): the app starts it.
  test_support::ScriptedNativeRtcService service{host->hostSide()};
  std::unique_ptr<AssistantApp> app;
};

class DemoViewing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The apps' records, for a failure's message.
    previousSink = AppLog::setSink([this](const LogRecord& record) {
      logs += record.category + " " + record.message + (record.error.empty() ? "" : ": " + record.error) + "\n";
      if (previousSink) previousSink(record);
    });
    ASSERT_TRUE(standIn.start());
    standIn.addAccount({"13800000000", "velmora-demo", "token-demo", ordered_json{{"id", 10001}}});
    standIn.setRealLanTickets(true);
    standIn.setSignalReady(true);
    standIn.presentPlatform(QStringLiteral("客厅电脑"), QStringLiteral("macos"));
    QObject::connect(&standIn, &stand_in::ServiceStandIn::remoteSessionOpened, &standIn,
                     [this](qint64 id) { sessions.push_back(id); });
    qputenv("VELMORA_SERVICE_URL", standIn.apiBase().toString().toUtf8());
    qputenv("VELMORA_SERVICE_CA", standIn.caPath().toUtf8());
    // The two computers' programs meet on loopback.
    qputenv("M1_TEST_LOOPBACK_ICE", "1");
    living = std::make_unique<DemoWindow>(dir, "客厅电脑", 520);
    study = std::make_unique<DemoWindow>(dir, "书房电脑", 20);
    ASSERT_TRUE(living->app && study->app);
    for (DemoWindow* window : {living.get(), study.get()}) {
      ASSERT_TRUE(spinUntil([&] { return window->runtime().session().state().initialized; }, kWait));
      window->app->root->sessionView().submitLogin("13800000000", "velmora-demo");
      ASSERT_TRUE(spinUntil([&] { return window->runtime().session().loggedIn(); }, kWait));
    }
  }
  void TearDown() override {
    study.reset();
    living.reset();
    for (const char* name : {"VELMORA_SERVICE_URL", "VELMORA_SERVICE_CA", "M1_TEST_LOOPBACK_ICE"}) qunsetenv(name);
    AppLog::setSink(previousSink);
    if (HasFailure()) std::fprintf(stderr, "The apps' records:\n%s", logs.c_str());
  }

  std::vector<QString> posts(std::int64_t id) const {
    const auto session = standIn.remoteSession(id);
    return session ? std::vector<QString>(session->statusPosts.begin(), session->statusPosts.end())
                   : std::vector<QString>();
  }
  static std::string text(const std::vector<QString>& list) {
    std::string all;
    for (const auto& each : list) all += each.toStdString() + " ";
    return all;
  }

  AppLog::Sink previousSink;
  std::string logs;
  stand_in::ServiceStandIn standIn;
  testing_support::TempDir dir;
  std::vector<qint64> sessions;
  std::unique_ptr<DemoWindow> living;
  std::unique_ptr<DemoWindow> study;
};

TEST_F(DemoViewing, TheFirstComputerViewsTheSecondFromItsButtonToTheFirstPictureAndTheClose) {
  DesktopRemoteController& viewer = study->runtime().desktopRemote();
  RemoteHostSessionController& host = living->runtime().remoteHostSession();
  const QString livingId = living->runtime().session().state().deviceId;

  // The second computer in the first one's overview, as a Mac host ready to be viewed.
  ASSERT_TRUE(study->click(QStringLiteral("deviceRow_") + livingId)) << "the second computer is not in the sidebar";
  ASSERT_TRUE(spinUntil(
      [&] {
        for (const auto& c : viewer.computers())
          if (c.deviceId == livingId.toStdString()) return viewer.canConnectDesktop(c);
        return false;
      },
      kWait))
      << "the second computer cannot be viewed: " << [&] {
           std::string all;
           for (const auto& c : viewer.computers())
             all += c.name + " " + c.platform + (c.offline ? " offline" : "") + (c.remoteReady ? " ready" : "") +
                    (c.nativeRtcHost ? " native" : "") + "; ";
           return all;
         }();
  ASSERT_TRUE(study->click(QStringLiteral("desktopAction")));
  ASSERT_TRUE(spinUntil([&] { return !sessions.empty(); }, kWait)) << "no session was asked for";
  const std::int64_t id = sessions.front();
  EXPECT_EQ(viewer.phase(), DesktopRemotePhase::connecting);

  // The second computer hears of it and asks its user.
  ASSERT_TRUE(spinUntil(
      [&] { return host.session() && host.session()->status == RemoteHostSessionStatus::awaitingApproval; }, kWait))
      << "the host computer never heard of the session";
  EXPECT_EQ(host.session()->id, id);
  EXPECT_TRUE(host.session()->controllerLabel.contains(QStringLiteral("书房电脑")))
      << host.session()->controllerLabel.toStdString();
  ASSERT_TRUE(living->click(QStringLiteral("approvalAllow")));

  // The first picture: the viewer is connected, the host active, the service told so.
  ASSERT_TRUE(spinUntil([&] { return viewer.phase() == DesktopRemotePhase::connected; }, kWait))
      << "no first picture; posts: " << text(posts(id)) << "; failure "
      << standIn.remoteSession(id)->failureCode.toStdString() << "; host "
      << (host.session() ? host.session()->failureCode.value_or(QString()).toStdString() : "none") << "; signals "
      << standIn.signalMessages(id).size() << "; viewer: " << [&] {
           for (const auto& c : viewer.computers())
             if (c.deviceId == livingId.toStdString()) return viewer.messageFor(c).value_or(QString()).toStdString();
           return std::string();
         }();
  ASSERT_TRUE(
      spinUntil([&] { return host.session() && host.session()->status == RemoteHostSessionStatus::active; }, kWait));
  // The host's "connected" follows its start.
  const auto posted = [&](const char* status) {
    const std::vector<QString> all = posts(id);
    return std::find(all.begin(), all.end(), QString::fromLatin1(status)) != all.end();
  };
  EXPECT_TRUE(spinUntil([&] { return posted("connected"); }, kWait)) << text(posts(id));
  EXPECT_TRUE(posted("approved") && posted("starting")) << text(posts(id));
  EXPECT_TRUE(standIn.signalMessages(id).size() > 0) << "nothing was negotiated through the service";

  // The same button stops it; both ends close, and the session ends on the service.
  ASSERT_TRUE(study->click(QStringLiteral("desktopAction")));
  ASSERT_TRUE(spinUntil([&] { return viewer.phase() == DesktopRemotePhase::idle; }, kWait));
  ASSERT_TRUE(spinUntil(
      [&] {
        return !host.session() || host.session()->status == RemoteHostSessionStatus::stopped ||
               host.session()->status == RemoteHostSessionStatus::idle;
      },
      kWait))
      << "the host did not close: " << static_cast<int>(host.session()->status);
  ASSERT_TRUE(spinUntil([&] { return standIn.remoteSession(id)->ended(); }, kWait)) << text(posts(id));
  EXPECT_EQ(standIn.remoteSession(id)->status, QStringLiteral("closed")) << text(posts(id));
}

}  // namespace
}  // namespace velmora
