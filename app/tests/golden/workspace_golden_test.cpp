// The signed-in workspace drawn offscreen and compared pixel for pixel with the stored images:
// the overview in the light and dark theme, wide and narrow, and each settings tab. Run with
// VELMORA_UPDATE_GOLDEN=1 to store new images after a deliberate change of the screens.
#include <filesystem>

#include <QImage>
#include <QQuickStyle>

#include "application/prelogin_presence_controller.h"
#include "tests/support/workspace_app.h"

namespace velmora {
namespace {

using namespace test_workspace;

// The same picture twice in a row, a frame apart: every animation has come to rest.
QImage settled(QQuickView& view) {
  QImage last;
  int same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    QSignalSpy frame(&view, &QQuickWindow::afterAnimating);
    view.update();
    frame.wait(100);
    QImage now = view.grabWindow();
    same = (!last.isNull() && now == last) ? same + 1 : 0;
    last = now;
  }
  return last;
}

class WorkspaceGolden : public WorkspaceApp {
 protected:
  static void SetUpTestSuite() {
    QQuickStyle::setStyle("Basic");
    // The device name otherwise comes from the machine.
    qputenv("COMPUTERNAME", "演示电脑");
  }
  static void TearDownTestSuite() { qunsetenv("COMPUTERNAME"); }

  void compare(const std::string& name) {
    QImage image = settled(host->view()).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull());
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    image.save(QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/golden-" + name));
    const QString stored = QString::fromStdString(std::string(VELMORA_GOLDEN_DIR) + "/" + name);
    if (qEnvironmentVariableIntValue("VELMORA_UPDATE_GOLDEN") == 1) {
      ASSERT_TRUE(image.save(stored));
      return;
    }
    QImage golden(stored);
    ASSERT_FALSE(golden.isNull()) << "no stored image " << stored.toStdString();
    golden = golden.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(golden.size(), image.size()) << name;
    int differing = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) differing += image.pixel(x, y) != golden.pixel(x, y);
    }
    EXPECT_EQ(differing, 0) << name << " differs from the stored image; see golden-" << name << " in "
                            << VELMORA_SCREENSHOT_DIR;
  }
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

}  // namespace
}  // namespace velmora
