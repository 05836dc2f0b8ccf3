// The keyboard and mouse sharing block under a real X server: what each pad shows, which ones
// take a click, and what a click reports.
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
#include "presentation/remote_desktop/peripheral_input_look.h"
#include "qt_test_support.h"
#include "screen_checks.h"

namespace velmora::peripheral_controls_screen {
namespace {

using ::testing::IsEmpty;
using testing_support::spinUntil;

constexpr const char* kPageUrl = "qrc:/velmora/PeripheralInputControlsPage.qml";
constexpr const char* kPage = R"QML(
import QtQuick

Rectangle {
    id: page
    width: 320
    height: 140
    color: theme.colors.canvas
    property var look: ({})
    property var presses: []
    PeripheralInputControls {
        objectName: "controls"
        x: 16; y: 16
        width: 288
        look: page.look
        onPress: function (pad) { page.presses = page.presses.concat([pad]) }
    }
}
)QML";

class PeripheralInputControlsScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.rootContext()->setContextProperty("theme", &tokens);
    QQmlComponent component(&engine);
    component.setData(kPage, QUrl(QString::fromLatin1(kPageUrl)));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    window.setGeometry(30, 30, 320, 140);
    page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
  }
  void TearDown() override {
    page.reset();
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty());
  }
  QQuickItem* item(const char* name) { return page->findChild<QQuickItem*>(name); }
  void click(QQuickItem* target) {
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  }
  QStringList presses() { return page->property("presses").toStringList(); }
  void shot(const char* name) {
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    window.grabWindow().save(QString::fromLatin1(VELMORA_SCREENSHOT_DIR "/peripheral-") + QString::fromLatin1(name) +
                             QStringLiteral(".png"));
  }

  testing_support::QmlWarningCollector qmlWarnings;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page;
};

TEST_F(PeripheralInputControlsScreen, PadsShowTheLookAndOnlyFreePadsTakeClicks) {
  DesktopRemoteComputer mac;
  mac.id = 5;
  mac.deviceId = "mac-5";
  mac.platform = "macos";
  mac.peripheralKeyboard = mac.peripheralMouse = true;
  PeripheralInputSnapshot state;
  state.available = true;
  state.target = mac;
  state.hasWindow = state.keyboardRequested = state.keyboardActive = true;
  state.supportsMapping = state.mappingEnabled = true;
  state.rttMs = 12;
  page->setProperty("look", PeripheralInputLook::of(mac, state, false).toVariantMap());
  QQuickItem* keyboard = item("keyboardPad");
  QQuickItem* mouse = item("mousePad");
  QQuickItem* mapping = item("mappingPad");
  QQuickItem* status = item("peripheralStatus");
  ASSERT_TRUE(keyboard && mouse && mapping && status);
  EXPECT_TRUE(mapping->isVisible());
  EXPECT_EQ(status->property("text").toString(), QStringLiteral("调用中 · 12 ms"));
  EXPECT_EQ(keyboard->width(), mouse->width());
  EXPECT_GE(keyboard->height(), 36);
  EXPECT_GE(mapping->height(), 30);
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());
  shot("running");
  click(keyboard);
  click(mouse);
  click(mapping);
  EXPECT_EQ(presses(), (QStringList{"keyboard", "mouse", "mapping"}));

  // A viewing session locks every pad; nothing reaches the controller.
  page->setProperty("presses", QVariantList{});
  state = PeripheralInputSnapshot{};
  state.available = true;
  page->setProperty("look", PeripheralInputLook::of(mac, state, true).toVariantMap());
  EXPECT_FALSE(mapping->isVisible());
  EXPECT_FALSE(status->isVisible());
  EXPECT_FALSE(keyboard->isEnabled());
  EXPECT_FALSE(mouse->isEnabled());
  shot("locked");
  click(keyboard);
  click(mouse);
  EXPECT_TRUE(presses().isEmpty());
}

}  // namespace
}  // namespace velmora::peripheral_controls_screen
