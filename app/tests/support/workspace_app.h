#pragma once

// The whole app against the service stand-in, signed in, with the workspace's missing
// controllers played by the doubles of workspace_doubles.h; for the workspace's screen tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "application/appearance/assistant_appearance.h"
#include "application/assistant_runtime.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/desktop_device_directory.h"
#include "channels/binary_messenger.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "core/async.h"
#include "files/move_disposition_preferences.h"
#include "main/assistant_main.h"
#include "memory_credentials.h"
#include "presentation/app_host.h"
#include "presentation/desktop_assistant_app.h"
#include "presentation/session/assistant_session_view_model.h"
#include "presentation/workspace/assistant_workspace_model.h"
#include "presentation/workspace/workspace_host.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/workspace_doubles.h"

namespace test_workspace {

using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

class WorkspaceHostWindow : public AppHost {
 public:
  WorkspaceHostWindow() { view_.setGeometry(10, 10, 1280, 800); }
  channels::BinaryMessenger& messenger() override { return messengers_.appSide(); }
  QQuickView& view() override { return view_; }
  // The window host's side, for channels a test answers itself.
  channels::BinaryMessenger& hostSide() { return messengers_.hostSide(); }

 private:
  channels::InProcessMessenger messengers_;
  QQuickView view_;

 public:
  testing_support::MemoryCredentials credentials{messengers_.hostSide()};
};

// A move-disposition store whose writes can be made to fail.
class MoveStorage : public MoveDispositionStorage {
 public:
  bool fail = false;
  std::optional<bool> value;
  std::optional<bool> readBool(const std::string&) override { return value; }
  bool writeBool(const std::string&, bool v) override {
    if (fail) return false;
    value = v;
    return true;
  }
};

// The account's computers: one online, one waiting for login, one offline and saved.
inline ordered_json threeComputers() {
  return ordered_json::array({
      {{"id", 2},
       {"device_id", "mac-2"},
       {"platform", "macos"},
       {"status", "offline"},
       {"prelogin_online", true},
       {"name", "客厅"}},
      {{"id", 3}, {"device_id", "pc-3"}, {"platform", "windows"}, {"status", "online"}, {"name", "书房"}},
      {{"id", 4},
       {"device_id", "pc-4"},
       {"platform", "windows"},
       {"status", "offline"},
       {"saved", true},
       {"name", "旧电脑"},
       {"wake_on_lan_mac", "aa:bb:cc:dd:ee:ff"}},
  });
}

class WorkspaceApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.start());
    standIn.addAccount(
        {"13800000000", "velmora-demo", "token-demo", ordered_json{{"id", 1001}, {"nickname", "演示账号"}}});
    standIn.setComputers("token-demo", threeComputers());
    qputenv("VELMORA_SERVICE_URL", standIn.apiBase().toString().toUtf8());
    qputenv("VELMORA_SERVICE_CA", standIn.caPath().toUtf8());
    AssistantStartOptions options;
    options.preferencesPath = QString::fromStdString((dir / "prefs.json").string());
    app = runAssistantApp(*host, options);
    ASSERT_NE(app, nullptr);
    failingAppearance = std::make_unique<AssistantAppearanceController>(
        ThemeMode::system, [this](ThemeMode) -> QCoro::Task<bool> { co_return !appearanceFails; });
    moveDisposition = std::make_unique<MoveDispositionPreferences>(moveStorage);
    app->root->workspaceHost().setExtraSources([this](WorkspaceSources& s) {
      s.viewer = &viewer;
      s.peripheral = &peripheral;
      s.quality = &quality;
      s.downloadFolder = &download;
      s.receiveFolder = &receive;
      s.inbox = &inbox;
      s.thumbnails = &thumbnails;
      if (ownAppearance) s.appearance = failingAppearance.get();
      s.moveDisposition = moveDisposition.get();
      if (hostCapabilities) s.hostCapabilities = hostCapabilities;
      if (hostSession) s.hostSession = hostSession;
      if (workspaceClock) s.clock = workspaceClock;
      s.reveal = [this](const QString& path) {
        revealed << path;
        return true;
      };
    });
    download.defaultPath = QStringLiteral("/home/demo/下载");
    receive.defaultPath = QStringLiteral("/home/demo/Velmora 接收");
    host->view().show();
    ASSERT_TRUE(spinUntil([&] { return host->view().isExposed(); }));
    runtime = &app->root->runtime();
    ASSERT_TRUE(spinUntil([&] { return runtime->session().state().initialized; }));
    root = host->view().rootObject();
  }

  void signIn() {
    app->root->sessionView().submitLogin("13800000000", "velmora-demo");
    ASSERT_TRUE(spinUntil([&] { return runtime->session().loggedIn(); }));
    ASSERT_TRUE(spinUntil([&] { return (model = app->root->workspaceHost().current()) != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return model->deviceList().size() == 3; }));
    ASSERT_TRUE(spinUntil([&] { return !runtime->session().state().busy; }));
  }

  void TearDown() override {
    EXPECT_THAT(qmlWarnings.warnings(), ::testing::IsEmpty()) << "while the screens were in use";
    qmlWarnings.clear();
    if (app) {
      bool disposed = false;
      app->root->whenRuntimeDisposed([&] { disposed = true; });
      app.reset();
      EXPECT_TRUE(spinUntil([&] { return disposed; }, 15000)) << "the runtime did not wind down";
    }
    appGone();
    host.reset();
    EXPECT_THAT(qmlWarnings.warnings(), ::testing::IsEmpty()) << "at close";
    qunsetenv("VELMORA_SERVICE_URL");
    qunsetenv("VELMORA_SERVICE_CA");
  }

  // The app has wound down; the window host's side still stands.
  virtual void appGone() {}

  // Items made by repeaters and popups have no QObject parent: search the item tree instead.
  static void collect(QQuickItem* under, const QString& name, QList<QQuickItem*>& found) {
    for (QQuickItem* child : under->childItems()) {
      if (child->objectName() == name) found << child;
      collect(child, name, found);
    }
  }
  static QQuickItem* within(QQuickItem* under, const QString& name) {
    QList<QQuickItem*> found;
    if (under) collect(under, name, found);
    return found.isEmpty() ? nullptr : found.front();
  }
  QQuickItem* item(const QString& name) { return within(host->view().contentItem(), name); }
  QList<QQuickItem*> items(const QString& name) {
    QList<QQuickItem*> found;
    collect(host->view().contentItem(), name, found);
    return found;
  }
  QString text(const QString& name) {
    auto* found = item(name);
    return found && found->isVisible() ? found->property("text").toString() : QString();
  }
  bool shown(const QString& name) {
    auto* found = item(name);
    return found && found->isVisible();
  }
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    // A control whose section is still loading is there but hidden: a click would land elsewhere.
    QPointer<QQuickItem> watched(target);
    ASSERT_TRUE(spinUntil([&] { return watched && watched->isVisible() && watched->width() > 0; }))
        << target->objectName().toStdString() << " never showed";
    // The layout of a change just made is settled once the control stays in place from one frame
    // to the next (a section that just appeared can take several passes on a loaded machine).
    auto centre = [&] { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint(); };
    QPoint at = centre();
    for (int frames = 0; frames < 50; ++frames) {
      QSignalSpy frame(&host->view(), &QQuickWindow::frameSwapped);
      host->view().update();
      frame.wait(10000);  // ends with the frame; a loaded machine can take seconds to draw it
      const QPoint now = centre();
      if (frames > 0 && now == at) break;
      at = now;
    }
    QTest::mouseClick(&host->view(), Qt::LeftButton, {}, at);
  }
  void resize(int width, int height) {
    host->view().resize(width, height);
    ASSERT_TRUE(spinUntil([&] { return host->view().width() == width && host->view().height() == height; }));
    ASSERT_TRUE(spinUntil([&] { return item("workspace") && item("workspace")->width() == width; }));
  }

  testing_support::QmlWarningCollector qmlWarnings;
  stand_in::ServiceStandIn standIn;
  testing_support::TempDir dir;
  std::unique_ptr<WorkspaceHostWindow> host = std::make_unique<WorkspaceHostWindow>();

  Viewer viewer;
  Peripheral peripheral;
  Quality quality;
  Folder download;
  Folder receive;
  Inbox inbox;
  Thumbnails thumbnails;
  bool ownAppearance = false;
  bool appearanceFails = false;
  std::unique_ptr<AssistantAppearanceController> failingAppearance;
  MoveStorage moveStorage;
  std::unique_ptr<MoveDispositionPreferences> moveDisposition;
  QStringList revealed;
  // In place of the runtime's reading of the host capabilities, when set before sign-in.
  RemoteHostPermissionsController::Reader hostCapabilities;
  // In place of the runtime's host session and the process clock, when set before sign-in.
  RemoteHostSessionController* hostSession = nullptr;
  Clock* workspaceClock = nullptr;
  // Last: it goes before the doubles it reads.
  std::unique_ptr<AssistantApp> app;
  AssistantRuntime* runtime = nullptr;
  QQuickItem* root = nullptr;
  AssistantWorkspaceModel* model = nullptr;
};

}  // namespace test_workspace
