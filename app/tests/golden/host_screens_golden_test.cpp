// The host screens drawn offscreen and compared with the stored images, light and dark: the
// approval strip asking and while a session runs, the host page's request and active cards,
// and the standby card with the ended sessions. A host controller of the test's own (on a
// gateway that always starts) and a manual clock hold every text still.
#include <QQuickStyle>

#include "application/remote_desktop/remote_host_gateway.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "tests/support/golden_image.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

using namespace test_workspace;
using namespace std::chrono_literals;

class StartingGateway final : public RemoteHostGateway {
 public:
  QCoro::Task<void> start(RemoteHostSession) override { co_return; }
  QCoro::Task<void> stop() override { co_return; }
  QCoro::Task<RemoteHostCapabilities> capabilities() override { co_return RemoteHostCapabilities{}; }
};

class HostScreensGolden : public WorkspaceApp {
 protected:
  static void SetUpTestSuite() {
    QQuickStyle::setStyle("Basic");
    qputenv("COMPUTERNAME", "演示电脑");
  }
  static void TearDownTestSuite() { qunsetenv("COMPUTERNAME"); }

  void compare(const std::string& name) { test_golden::compareWithStored(host->view(), name); }
  void themed(const std::string& name) {
    // The moved clock runs the list's periodic refresh: its button turns while one is out.
    ASSERT_TRUE(spinUntil([&] { return model->canRefreshDevices(); }));
    for (const char* theme : {"light", "dark"}) {
      awaitTask(app->root->appearance().select(themeModeFromName(theme)));
      compare(name + "-" + theme + ".png");
    }
    awaitTask(app->root->appearance().select(ThemeMode::light));
  }
  void ask(const char* id, const char* label, QTime at) {
    ASSERT_TRUE(own.receiveRequest("ch", "phone-1", QString::fromUtf8(label), true, QString::fromLatin1(id),
                                   QDateTime(QDate(2026, 3, 5), at, Qt::LocalTime), 7, "desktop"));
  }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(spinUntil([&] { return true; }, 50));
  }

  ManualClock clock{QDateTime(QDate(2026, 3, 5), QTime(9, 0), Qt::LocalTime).toUTC()};
  StartingGateway gateway;
  RemoteHostSessionController own{gateway, [](RemoteHostSession) -> QCoro::Task<void> { co_return; },
                                  [](RemoteHostSession) -> QCoro::Task<void> { co_return; }, clock};
};

TEST_F(HostScreensGolden, StripsCardsAndHistory) {
  hostSession = &own;
  workspaceClock = &clock;
  signIn();
  ASSERT_TRUE(spinUntil([&] { return model->online(); }));
  ASSERT_TRUE(
      spinUntil([&] { return model->hostStatus().value("label").toString() == QStringLiteral("远控组件不可用"); }));
  resize(1000, 640);

  // Ended sessions of this run: one refused, one that ran 1 h 1 min.
  ask("r1", "Ann 的 iPhone", QTime(8, 15));
  own.deny();
  ask("r2", "Ada 的 Pixel", QTime(9, 7));
  awaitTask(own.approve());
  clock.advance(3660s);
  awaitTask(own.stop());

  ask("r3", "Ada 的 Pixel", QTime(10, 30));
  model->select(QStringLiteral("transfers"));
  ASSERT_TRUE(spinUntil([&] { return shown("approvalStrip"); }));
  themed("host-strip-request");

  model->select(QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return shown("requestCard"); }));
  themed("host-request");

  awaitTask(own.approve());
  clock.advance(3605s);
  ASSERT_TRUE(spinUntil([&] { return text("hostConnectionTimer") == QStringLiteral("01:00:05"); }));
  // A still dot: the pulse would move between frames.
  item("hostControlledPanel")->setProperty("animate", false);
  EXPECT_FALSE(item("hostActivityDot")->property("pulsing").toBool());
  themed("host-active");

  model->select(QStringLiteral("transfers"));
  ASSERT_TRUE(spinUntil([&] { return shown("approvalStrip") && text("approvalStop") == QStringLiteral("断开"); }));
  themed("host-strip-active");

  awaitTask(own.stop());
  model->select(QStringLiteral("hostControlled"));
  ASSERT_TRUE(spinUntil([&] { return items(QStringLiteral("historyRow")).size() == 3; }));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(host->view().contentItem()), ::testing::IsEmpty());
  themed("host-history");
}

}  // namespace
}  // namespace velmora
