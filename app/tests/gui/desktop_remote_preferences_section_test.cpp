// The settings' remote-control preferences section under a real X server, over the real
// controller and a real preferences file: the rows it shows, what a pick stores, every control
// disabled while the store writes, and a store that refuses (its folder replaced by a file).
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

#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/desktop_remote_preferences_store.h"
#include "data/storage/preferences_store.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/desktop_remote_preferences_section_model.h"
#include "qt_test_support.h"
#include "screen_checks.h"

namespace velmora::remote_preferences_screen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::spinUntil;

// Beside the screens' own documents, so that it imports the section as the settings do.
constexpr const char* kHostUrl = "qrc:/velmora/RemotePreferencesSectionHost.qml";
constexpr const char* kHost = R"QML(
import QtQuick
import "remote"

Rectangle {
    id: host
    width: 560
    height: 640
    color: theme.colors.canvas
    required property QtObject section
    DesktopRemotePreferencesSection {
        objectName: "section"
        x: 16; y: 16
        width: 528
        model: host.section
    }
}
)QML";

class RemotePreferencesSectionScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.rootContext()->setContextProperty("theme", &tokens);
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QString::fromLatin1(kHostUrl)));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"section", QVariant::fromValue<QObject*>(&model)}})));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    window.setGeometry(30, 30, 560, 640);
    page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
  }
  void TearDown() override {
    page.reset();
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty());
  }

  static void collect(QQuickItem* under, const std::function<void(QQuickItem*)>& each) {
    for (QQuickItem* c : under->childItems()) {
      each(c);
      collect(c, each);
    }
  }
  QQuickItem* item(const QString& name) {
    QQuickItem* found = nullptr;
    collect(page.get(), [&](QQuickItem* i) {
      if (!found && i->objectName() == name) found = i;
    });
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  // The visible texts, top to bottom.
  QStringList texts() {
    QStringList shown;
    collect(page.get(), [&](QQuickItem* i) {
      if (i->inherits("QQuickText") && i->isVisible() && !i->property("text").toString().isEmpty()) {
        shown << i->property("text").toString();
      }
    });
    return shown;
  }
  // The names of every control that takes input, and whether it does now.
  std::vector<std::pair<QString, bool>> controls() {
    std::vector<std::pair<QString, bool>> found;
    collect(page.get(), [&](QQuickItem* i) {
      if (i->objectName().startsWith("preferenceSelect_")) found.emplace_back(i->objectName(), i->isEnabled());
      if (i->objectName().startsWith("preferenceSwitch_")) {
        QQuickItem* toggle = nullptr;
        collect(i, [&](QQuickItem* t) {
          if (t->objectName() == "settingSwitchToggle") toggle = t;
        });
        found.emplace_back(i->objectName(), toggle && toggle->isEnabled());
      }
    });
    return found;
  }
  bool anyEnabled() {
    for (const auto& [name, enabled] : controls()) {
      if (enabled) return true;
    }
    return false;
  }
  QQuickItem* toggleOf(const char* field) {
    QQuickItem* row = item(QStringLiteral("preferenceSwitch_") + field);
    QQuickItem* toggle = nullptr;
    collect(row, [&](QQuickItem* t) {
      if (t->objectName() == "settingSwitchToggle") toggle = t;
    });
    return toggle;
  }
  void click(QQuickItem* target) {
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  }
  // Opens the drop-down and clicks its option at `index`.
  void pick(QQuickItem* select, int index) {
    auto* popup = select->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    click(select);
    ASSERT_TRUE(spinUntil([&] { return popup->property("opened").toBool(); }));
    // A frame polishes the popup: its size and its options' places are final only then.
    window.grabWindow();
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    QQuickItem* option = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, option), Q_ARG(int, index));
      return option != nullptr;
    }));
    click(option);
    ASSERT_TRUE(spinUntil([&] { return !popup->property("visible").toBool(); }));
  }
  QString shownValue(const char* field) {
    return item(QStringLiteral("preferenceSelect_") + field)->property("displayText").toString();
  }
  void breakStore() {
    fs::remove_all(storePath.parent_path());
    testing_support::writeFile(storePath.parent_path(), "blocker");
  }

  testing_support::TempDir dir;
  fs::path storePath = dir.path() / "prefs" / "shared_preferences.json";
  std::unique_ptr<PreferencesStore> prefs = PreferencesStore::open(QString::fromStdString(storePath.string()));
  DesktopRemotePreferencesStore store{*prefs};
  // Whether any control took input while the store wrote, per write.
  std::vector<bool> enabledWhileWriting;
  DesktopRemotePreferencesController controller{
      store.read(), [this](const DesktopRemotePreferences& p) {
        enabledWhileWriting.push_back(anyEnabled());
        noticeWhileWriting.push_back(item("remotePreferencesNotice")->isVisible());
        return store.write(p);
      }};
  std::vector<bool> noticeWhileWriting;
  DesktopRemotePreferencesSectionModel model{controller};
  testing_support::QmlWarningCollector qmlWarnings;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page;
};

TEST_F(RemotePreferencesSectionScreen, ShowsExactlyTheRowsAndOnlyTheirControls) {
  EXPECT_THAT(texts(),
              ElementsAre("色彩与清晰度", "默认画质", "超清 · 最高 2160p", "局域网直连时将自动优先启用画质模式",
                          "色彩深度", "自动 · 硬件支持时优先 10-bit", "画面轻度锐化 (CAS)",
                          "自适应缩放时生效，1:1 原像素模式下暂停。", "远控窗口习惯", "默认开启远程声音",
                          "连接后自动显示性能浮窗", "本机被控", "静态画面智能省流", "由远控服务管理"));
  using Control = std::pair<QString, bool>;
  EXPECT_THAT(controls(),
              ElementsAre(Control{"preferenceSelect_quality", true}, Control{"preferenceSelect_eightBitOnly", true},
                          Control{"preferenceSwitch_cas", true}, Control{"preferenceSwitch_audio", true},
                          Control{"preferenceSwitch_hud", true}));
  EXPECT_TRUE(toggleOf("audio")->property("checked").toBool());
  EXPECT_FALSE(toggleOf("cas")->property("checked").toBool());
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());
  // The label and the drop-down share the row's width.
  QQuickItem* quality = item("preferenceSelect_quality");
  EXPECT_EQ(quality->width(), quality->parentItem()->width() / 2);
  EXPECT_EQ(quality->x(), quality->width());
}

TEST_F(RemotePreferencesSectionScreen, APickIsStoredWithEveryControlDisabledWhileItIsWritten) {
  pick(item("preferenceSelect_quality"), 1);
  EXPECT_THAT(prefs->getString(DesktopRemotePreferences::kPreferenceKey).value_or(""),
              ::testing::HasSubstr(R"("quality":"balanced")"));
  EXPECT_EQ(shownValue("quality"), QStringLiteral("均衡 · 最高 1440p"));
  pick(item("preferenceSelect_eightBitOnly"), 1);
  EXPECT_EQ(shownValue("eightBitOnly"), QStringLiteral("仅 8-bit"));
  click(toggleOf("hud"));
  EXPECT_TRUE(toggleOf("hud")->property("checked").toBool());
  EXPECT_THAT(enabledWhileWriting, ElementsAre(false, false, false));
  EXPECT_TRUE(anyEnabled()) << "usable again once written";
  const DesktopRemotePreferences reread = DesktopRemotePreferencesStore(*PreferencesStore::open(prefs->path())).read();
  EXPECT_EQ(reread.quality, RemoteQuality::balanced);
  EXPECT_TRUE(reread.eightBitOnly);
  EXPECT_TRUE(reread.hud);
}

TEST_F(RemotePreferencesSectionScreen, ARefusedWriteShowsTheOldValuesAndTheNoticeUntilTheNextSave) {
  QQuickItem* notice = item("remotePreferencesNotice");
  EXPECT_FALSE(notice->isVisible());
  breakStore();
  pick(item("preferenceSelect_quality"), 2);
  EXPECT_EQ(shownValue("quality"), QStringLiteral("超清 · 最高 2160p"));
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->property("message").toString(), QStringLiteral("远控偏好保存失败，请重试。"));
  EXPECT_EQ(notice->property("level").toString(), QStringLiteral("warning"));
  window.grabWindow();  // the column places its children when polished
  EXPECT_LT(notice->mapToScene({0, notice->height()}).y(), item("remotePreferencesGroup0")->mapToScene({0, 0}).y())
      << "the notice stands above the groups";
  click(toggleOf("cas"));
  EXPECT_FALSE(toggleOf("cas")->property("checked").toBool());
  EXPECT_TRUE(notice->isVisible());

  fs::remove(storePath.parent_path());
  click(toggleOf("audio"));
  EXPECT_FALSE(toggleOf("audio")->property("checked").toBool());
  EXPECT_FALSE(notice->isVisible());
  // Shown before the second and the third save, gone as each started.
  EXPECT_THAT(noticeWhileWriting, ElementsAre(false, false, false));
  EXPECT_THAT(enabledWhileWriting, ElementsAre(false, false, false));
}

}  // namespace
}  // namespace velmora::remote_preferences_screen
