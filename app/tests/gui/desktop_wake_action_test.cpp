// The wake button under a real X server: its label and whether a click reaches the wake, for
// each of the states the wake controller gives.
#include "presentation/remote_desktop/desktop_wake_action.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "qt_test_support.h"
#include "screen_checks.h"

namespace velmora {
namespace {

using ::testing::IsEmpty;
using testing_support::spinUntil;

// The page sits beside the screens so that it finds the button as they do.
constexpr const char* kPageUrl = "qrc:/velmora/DesktopWakeActionPage.qml";
constexpr const char* kPage = R"QML(
import QtQuick

Rectangle {
    id: page
    width: 240
    height: 80
    color: theme.colors.canvas
    property var wake: ({})
    property int presses: 0
    DesktopWakeAction {
        objectName: "wake"
        x: 20; y: 20
        wake: page.wake
        onPress: function () { page.presses += 1 }
    }
}
)QML";

class DesktopWakeActionScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.rootContext()->setContextProperty("theme", &tokens);
    QQmlComponent component(&engine);
    component.setData(kPage, QUrl(QString::fromLatin1(kPageUrl)));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    button = page->findChild<QQuickItem*>("wake");
    ASSERT_NE(button, nullptr);
    window.setGeometry(30, 30, 240, 80);
    page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
  }
  void TearDown() override {
    page.reset();
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty());
  }
  void shot(const char* name) {
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    window.grabWindow().save(QString::fromLatin1(VELMORA_SCREENSHOT_DIR "/wake-") + QString::fromLatin1(name) +
                             QStringLiteral(".png"));
  }
  void click() {
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  }

  testing_support::QmlWarningCollector qmlWarnings;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page;
  QQuickItem* button = nullptr;
};

TEST_F(DesktopWakeActionScreen, ShowsTheStateAndTakesPressesOnlyWhenFree) {
  struct Case {
    const char* name;
    DesktopWakeState state;
    const char* label;
    bool enabled;
  };
  const Case cases[] = {
      {"sending", {"", 0, true}, "正在发送…", false},
      {"counting", {"已发送唤醒请求", 5, false}, "5 秒后可重试", false},
      {"free", {"已发送唤醒请求", 0, false}, "唤醒电脑", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    page->setProperty("wake", desktopWakeStateMap(c.state));
    auto* label = button->findChild<QQuickItem*>("wakeLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(button->property("text").toString(), QString::fromUtf8(c.label));
    EXPECT_EQ(label->property("text").toString(), QString::fromUtf8(c.label));
    EXPECT_EQ(button->isEnabled(), c.enabled);
    EXPECT_GE(button->height(), 34);
    EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());
    shot(c.name);
    const int before = page->property("presses").toInt();
    click();
    EXPECT_EQ(page->property("presses").toInt(), before + (c.enabled ? 1 : 0));
  }
}

}  // namespace
}  // namespace velmora
