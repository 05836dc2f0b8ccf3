// A newcomer's journeys in one go, under a real X server against the service stand-in as the
// demo runs it (real LAN tickets, the device list from the heartbeats), with two real apps of one
// account on this machine: this computer signs in through the password panel, shares a folder,
// a phone fetches one of its files by a LAN ticket; the second computer shows in the sidebar and
// with a lane of its own in the pool, and one of its files is downloaded here from its card's
// menu. Every step leaves a screenshot in the screenshot folder.
#include <cstdlib>
#include <filesystem>

#include <QCryptographicHash>
#include <QImage>
#include <QKeyEvent>
#include <QScreen>

#include "application/sharing/catalog_sync_coordinator.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace test_workspace;
using testing_support::readFile;
using testing_support::writeFile;

class DemoWalkthrough : public WorkspaceApp {
 protected:
  void SetUp() override {
    // Both apps' download folders and caches under a home of the test's own.
    if (const char* old = std::getenv("HOME")) oldHome = old;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // No LAN here: both publish this address, and the stand-in reaches them on loopback.
    qputenv("VELMORA_LAN_ADDRESS", "10.0.2.15");
    qputenv("COMPUTERNAME", "书房电脑");
    ASSERT_NO_FATAL_FAILURE(WorkspaceApp::SetUp());
    // The demo's stand-in: the account's computers as their heartbeats say, real tickets.
    standIn.clearComputers("token-demo");
    standIn.setRealLanTickets(true);
    qputenv("COMPUTERNAME", "客厅电脑");
    AssistantStartOptions options;
    options.preferencesPath = QString::fromStdString((dir / "second-prefs.json").string());
    second = runAssistantApp(*secondHost, options);
    ASSERT_NE(second, nullptr);
    secondHost->view().setGeometry(200, 60, 1000, 700);
    secondHost->view().show();
    ASSERT_TRUE(spinUntil([&] { return secondHost->view().isExposed(); }));
    ASSERT_TRUE(spinUntil([&] { return second->root->runtime().session().state().initialized; }));
    qunsetenv("COMPUTERNAME");
    qunsetenv("VELMORA_LAN_ADDRESS");
    host->view().raise();
    host->view().requestActivate();
  }
  void TearDown() override {
    if (second) {
      bool disposed = false;
      second->root->whenRuntimeDisposed([&] { disposed = true; });
      second.reset();
      EXPECT_TRUE(spinUntil([&] { return disposed; }, 15000)) << "the second app did not wind down";
    }
    secondHost.reset();
    WorkspaceApp::TearDown();
    if (oldHome) {
      ::setenv("HOME", oldHome->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  void key(int k, Qt::KeyboardModifiers modifiers) {
    QKeyEvent press(QEvent::KeyPress, k, modifiers);
    QCoreApplication::sendEvent(&host->view(), &press);
    QKeyEvent release(QEvent::KeyRelease, k, modifiers);
    QCoreApplication::sendEvent(&host->view(), &release);
  }
  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(&host->view(), *c);
  }
  void shot(const std::string& name) {
    QSignalSpy frame(&host->view(), &QQuickWindow::frameSwapped);
    host->view().update();
    ASSERT_TRUE(frame.wait(10000));
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    QQuickView& view = host->view();
    QImage image = view.screen()->grabWindow(0, view.x(), view.y(), view.width(), view.height()).toImage();
    ASSERT_FALSE(image.isNull());
    image.save(QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/" + name));
  }
  // The pool card whose name line reads `name`.
  QQuickItem* card(const QString& name) {
    for (QQuickItem* c : items(QStringLiteral("poolCard"))) {
      QQuickItem* line = within(c, QStringLiteral("cardName"));
      if (c->isVisible() && line && line->property("text").toString() == name) return c;
    }
    return nullptr;
  }
  // The computer has told the service where its LAN server is.
  bool beatWithLan(const QString& deviceId) {
    for (const auto& request : standIn.requestsTo(QStringLiteral("/warehouse/computers/heartbeat"))) {
      const auto body = request.json();
      if (body.value("device_id", "") == deviceId.toStdString() && !body.value("lan_base_url", "").empty()) return true;
    }
    return false;
  }
  // Shares `folder` through the computer's catalogue, as a drop onto the pool does, and waits
  // for its manifest on the service.
  void share(AssistantRuntime& on, const fs::path& folder) {
    // Once the signed-in catalogue is open and done with what the sign-in started.
    ASSERT_TRUE(spinUntil([&] { return on.catalog().open() && !on.catalog().busy(); }));
    awaitTask(on.catalog().addPaths({QString::fromStdString(folder.string())}));
    QString localId;
    for (const auto& s : on.catalog().folders())
      if (s.name == QString::fromStdString(folder.filename().string())) localId = s.localId;
    ASSERT_FALSE(localId.isEmpty()) << on.catalog().statusMessage().toStdString();
    ASSERT_TRUE(spinUntil([&] { return standIn.committedManifest(localId).has_value() && !on.catalog().busy(); }));
  }

  // Every heartbeat so far, for a failure's message.
  std::string heartbeats() {
    std::string all;
    for (const auto& request : standIn.requestsTo(QStringLiteral("/warehouse/computers/heartbeat")))
      all += request.json().dump() + "\n";
    return all;
  }

  testing_support::TempDir home;
  std::optional<std::string> oldHome;
  std::unique_ptr<WorkspaceHostWindow> secondHost = std::make_unique<WorkspaceHostWindow>();
  std::unique_ptr<AssistantApp> second;
};

TEST_F(DemoWalkthrough, SignInShareFetchByPhoneSeeTheSecondComputerAndCopyItsFileHere) {
  // The second computer: signed in, sharing a folder with a note.
  AssistantRuntime& living = second->root->runtime();
  second->root->sessionView().submitLogin("13800000000", "velmora-demo");
  ASSERT_TRUE(spinUntil([&] { return living.session().loggedIn(); }));
  const QString livingId = living.session().state().deviceId;
  ASSERT_TRUE(spinUntil([&] { return beatWithLan(livingId); })) << heartbeats();
  writeFile(home.path() / "living/旅行清单.txt", "护照、充电器、相机");
  ASSERT_NO_FATAL_FAILURE(share(living, home.path() / "living"));

  // This computer: signed in through the password panel, as a person does.
  QQuickItem* homeScreen = root->findChild<QQuickItem*>("home");
  ASSERT_NE(homeScreen, nullptr);
  QMetaObject::invokeMethod(homeScreen, "showPasswordLogin");
  ASSERT_TRUE(spinUntil([&] { return root->findChild<QQuickItem*>("phoneField") != nullptr; }));
  shot("walkthrough-1-sign-in.png");
  click(root->findChild<QQuickItem*>("phoneField"));
  ASSERT_TRUE(spinUntil([&] { return root->findChild<QQuickItem*>("phoneField")->hasActiveFocus(); }));
  type("13800000000");
  QTest::keyClick(&host->view(), Qt::Key_Tab);
  type("velmora-demo");
  QTest::keyClick(&host->view(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return runtime->session().loggedIn(); }));
  ASSERT_TRUE(spinUntil([&] { return (model = app->root->workspaceHost().current()) != nullptr; }));
  const QString studyId = runtime->session().state().deviceId;
  ASSERT_TRUE(spinUntil([&] { return beatWithLan(studyId); })) << heartbeats();

  // The sidebar lists the second computer from its heartbeats.
  const QString livingRow = QStringLiteral("deviceRow_") + livingId;
  ASSERT_TRUE(spinUntil([&] { return shown(livingRow); })) << "the second computer is not in the sidebar: " << [&] {
    std::string listed;
    for (const auto& c : model->deviceList()) listed += c.deviceId + " " + c.name + "; ";
    for (const auto& r : standIn.requestsTo(QStringLiteral("/warehouse/computers")))
      listed += r.method.toStdString() + "|";
    return listed;
  }();
  shot("walkthrough-2-signed-in.png");

  // This computer shares a folder; a phone fetches a file of it by a LAN ticket.
  writeFile(home.path() / "study/季度报告.txt", std::string(200 * 1024, 'r'));
  ASSERT_NO_FATAL_FAILURE(share(*runtime, home.path() / "study"));
  std::optional<QString> fetched;
  const fs::path phoneCopy = dir / "phone/季度报告.txt";
  fs::create_directories(phoneCopy.parent_path());
  standIn.phoneFetch(QStringLiteral("study"), QStringLiteral("季度报告.txt"),
                     QString::fromStdString(phoneCopy.string()), [&](const QString& result) { fetched = result; });
  ASSERT_TRUE(spinUntil([&] { return fetched.has_value(); }));
  const QByteArray sha = QCryptographicHash::hash(QByteArray(200 * 1024, 'r'), QCryptographicHash::Sha256).toHex();
  EXPECT_EQ(*fetched, QStringLiteral("ok 204800 ") + QString::fromLatin1(sha));
  EXPECT_EQ(readFile(phoneCopy), std::string(200 * 1024, 'r'));
  // A share or a file that is not there: a clear answer, nothing written.
  fetched.reset();
  standIn.phoneFetch(QStringLiteral("study"), QStringLiteral("没有.txt"),
                     QString::fromStdString((dir / "phone/x").string()),
                     [&](const QString& result) { fetched = result; });
  ASSERT_TRUE(spinUntil([&] { return fetched.has_value(); }));
  EXPECT_TRUE(fetched->startsWith(QStringLiteral("failed HTTP 404"))) << fetched->toStdString();
  EXPECT_FALSE(fs::exists(dir / "phone/x"));
  fetched.reset();
  standIn.phoneFetch(QStringLiteral("nowhere"), QStringLiteral("a"), QString::fromStdString((dir / "phone/y").string()),
                     [&](const QString& result) { fetched = result; });
  ASSERT_TRUE(spinUntil([&] { return fetched.has_value(); }));
  EXPECT_EQ(*fetched, QStringLiteral("failed no share named nowhere"));

  // The pool: a lane for each computer, the second one's folder on its card.
  key(Qt::Key_1, Qt::ControlModifier);
  ASSERT_EQ(model->destination(), QStringLiteral("fileSharing"));
  ASSERT_TRUE(spinUntil([&] {
    return card(QStringLiteral("living")) && card(QStringLiteral("study")) && !shown(QStringLiteral("poolProgress"));
  }));
  EXPECT_EQ(items(QStringLiteral("poolLane")).size(), 2);
  shot("walkthrough-3-pool.png");

  // Into the second computer's folder, and its note downloaded here from the card's menu.
  click(card(QStringLiteral("living")));
  ASSERT_TRUE(spinUntil([&] { return card(QStringLiteral("旅行清单.txt")) != nullptr; }));
  click(within(card(QStringLiteral("旅行清单.txt")), QStringLiteral("cardMenuButton")));
  ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("cardAction_download")); }));
  shot("walkthrough-4-card-menu.png");
  click(item(QStringLiteral("cardAction_download")));
  const fs::path downloaded = home.path() / "Downloads/旅行清单.txt";
  ASSERT_TRUE(spinUntil([&] { return fs::exists(downloaded) && readFile(downloaded) == "护照、充电器、相机"; }, 30000));
  key(Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(model->destination(), QStringLiteral("transfers"));
  shot("walkthrough-5-transfers.png");
}

}  // namespace
}  // namespace velmora
