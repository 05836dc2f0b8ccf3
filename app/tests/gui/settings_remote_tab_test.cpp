// The settings panel's remote tab under a real X server: the preferences section and the device
// preview card shown only with their objects and on that tab, and the card's clearing over the
// real preview store with its message on a manual clock. The rest of the workspace is a stub.
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/storage/user_cache_folder.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/desktop_remote_preferences_section_model.h"
#include "qt_test_support.h"
#include "screen_checks.h"

namespace velmora::settings_remote_tab_screen {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing_support::spinUntil;

const QString kScope = QStringLiteral("prod:user-1:device-1");

// Beside the screens' own documents, so that it finds SettingsPanel.qml as the workspace does.
constexpr const char* kHostUrl = "qrc:/velmora/SettingsRemoteTabHost.qml";
constexpr const char* kHost = R"QML(
import QtQuick

Rectangle {
    id: host
    width: 640
    height: 900
    color: theme.colors.canvas
    property QtObject remotePreferences: null
    property QtObject previewCache: null
    // What the panel reads of the workspace, for a signed-in account with nothing else set up.
    QtObject {
        id: workspace
        objectName: "workspace"
        property string settingsTab: "remote"
        property var settings: ({
            hasAppearance: false, themeMode: "system", themeSaving: false, themeSaveFailed: false,
            download: ({}), receive: ({}), hasMoveDisposition: false, moveDisposition: "trash",
            moveSaving: false, moveSaveFailed: false, hasThumbnails: false, thumbnailsClearing: false,
            thumbnailMessage: "", cloudRelay: false, busy: false, deviceName: "演示电脑",
            hasPrelogin: false, prelogin: ({}), version: "1.3.2+207", buildTime: "2026-12-12 00:15:02 +08:00"
        })
        property var permissions: ({ present: false })
        function setSettingsTab(tab) { settingsTab = tab }
    }
    SettingsPanel {
        anchors.fill: parent
        model: workspace
        remotePreferences: host.remotePreferences
        previewCache: host.previewCache
    }
}
)QML";

class SettingsRemoteTabScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    previews.bind(kScope);
    engine.rootContext()->setContextProperty("theme", &tokens);
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QString::fromLatin1(kHostUrl)));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    window.setGeometry(30, 30, 640, 900);
    page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
  }
  void TearDown() override {
    page.reset();
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty());
  }

  static QQuickItem* find(QQuickItem* under, const QString& name) {
    for (QQuickItem* c : under->childItems()) {
      if (c->objectName() == name) return c;
      if (QQuickItem* deeper = find(c, name)) return deeper;
    }
    return nullptr;
  }
  QQuickItem* item(const char* name) { return find(page.get(), QString::fromLatin1(name)); }
  bool shown(const char* name) {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  void click(QQuickItem* target) {
    window.grabWindow();  // the panel's column places its blocks when polished
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  }
  void attach() {
    page->setProperty("remotePreferences", QVariant::fromValue<QObject*>(&section));
    page->setProperty("previewCache", QVariant::fromValue<QObject*>(&previews));
  }
  QString message() {
    QQuickItem* line = item("previewMessage");
    return line && line->isVisible() ? line->property("text").toString() : QString();
  }

  testing_support::TempDir dir;
  fs::path base = dir / "device-previews";
  ManualClock clock;
  DesktopPreviewController previews{std::make_shared<DesktopPreviewThumbnailStore>(base), clock};
  DesktopRemotePreferencesController preferences{DesktopRemotePreferences{}, [](const auto&) { return true; }};
  DesktopRemotePreferencesSectionModel section{preferences};
  testing_support::QmlWarningCollector qmlWarnings;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page;
};

TEST_F(SettingsRemoteTabScreen, TheBlocksShowWithTheirObjectsOnTheRemoteTabOnly) {
  EXPECT_FALSE(shown("remotePreferencesSection"));
  EXPECT_FALSE(shown("previewCacheCard"));
  attach();
  ASSERT_TRUE(shown("remotePreferencesSection"));
  ASSERT_TRUE(shown("previewCacheCard"));
  EXPECT_EQ(item("clearPreviews")->property("text").toString(), QStringLiteral("清除设备预览缓存"));
  EXPECT_FALSE(shown("previewMessage"));
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  window.grabWindow().save(QStringLiteral(VELMORA_SCREENSHOT_DIR "/settings-remote-tab.png"));
  EXPECT_LT(item("remotePreferencesSection")->mapToScene({0, 0}).y(), item("previewCacheCard")->mapToScene({0, 0}).y());
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());

  page->setProperty("previewCache", QVariant::fromValue<QObject*>(nullptr));
  EXPECT_FALSE(shown("previewCacheCard"));
  EXPECT_TRUE(shown("remotePreferencesSection"));
  attach();
  QMetaObject::invokeMethod(page->findChild<QObject*>("workspace"), "setSettingsTab",
                            Q_ARG(QVariant, QStringLiteral("general")));
  EXPECT_FALSE(shown("remotePreferencesSection"));
  EXPECT_FALSE(shown("previewCacheCard"));
}

TEST_F(SettingsRemoteTabScreen, ClearingDeletesThePicturesAndShowsTheMessageForSixSeconds) {
  const fs::path picture = base / accountFolderName(kScope) / "7.png";
  testing_support::writeFile(picture, "not even a picture");
  attach();
  click(item("clearPreviews"));
  ASSERT_TRUE(spinUntil([&] { return !message().isEmpty(); }));
  EXPECT_EQ(message(), QStringLiteral("设备预览缓存已清除"));
  EXPECT_FALSE(fs::exists(picture));
  clock.advance(std::chrono::milliseconds(5999));
  EXPECT_EQ(message(), QStringLiteral("设备预览缓存已清除"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(message().isEmpty());
  EXPECT_FALSE(shown("previewMessage"));

  // A second clearing starts the six seconds again.
  click(item("clearPreviews"));
  ASSERT_TRUE(spinUntil([&] { return !message().isEmpty(); }));
  clock.advance(std::chrono::milliseconds(5999));
  EXPECT_FALSE(message().isEmpty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(message().isEmpty());
}

TEST_F(SettingsRemoteTabScreen, ThePanelCanGoWhileAClearingRuns) {
  attach();
  click(item("clearPreviews"));
  page.reset();  // the clearing is off the UI thread still
  ASSERT_TRUE(spinUntil([&] { return !previews.message().isEmpty(); }));
  EXPECT_EQ(previews.message(), QStringLiteral("设备预览缓存已清除"));
}

}  // namespace
}  // namespace velmora::settings_remote_tab_screen
