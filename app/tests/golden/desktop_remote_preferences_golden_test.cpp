// The settings' remote-control preferences section drawn offscreen in the light and the dark
// theme, compared with the stored images: with some preferences changed, and after a store
// that refused a save (its folder replaced by a file), with the notice above the groups.
#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/desktop_remote_preferences_store.h"
#include "data/storage/preferences_store.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/desktop_remote_preferences_section_model.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/golden_image.h"

// The screens live in a static library: its resources are registered by hand.
static void registerPreferenceScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora::remote_preferences_golden {
namespace {

namespace fs = std::filesystem;

// Beside the screens' own documents, so that it imports the section as the settings do.
constexpr const char* kHostUrl = "qrc:/velmora/RemotePreferencesGoldenHost.qml";
constexpr const char* kHost = R"QML(
import QtQuick
import "remote"
Rectangle {
    id: host
    required property QtObject section
    width: 560
    height: shown.implicitHeight + 48
    color: theme.colors.canvas
    DesktopRemotePreferencesSection {
        id: shown
        x: 24; y: 24
        width: 512
        model: host.section
    }
}
)QML";

// The group cards, found through the visual tree (a repeater's items are no children of it).
std::vector<QQuickItem*> cards(QQuickItem* under) {
  std::vector<QQuickItem*> found;
  for (QQuickItem* c : under->childItems()) {
    if (c->objectName().startsWith(QStringLiteral("remotePreferencesGroup"))) found.push_back(c);
    for (QQuickItem* deeper : cards(c)) found.push_back(deeper);
  }
  return found;
}

TEST(DesktopRemotePreferencesGolden, ChangedAndRefusedInBothThemes) {
  registerPreferenceScreens();
  QQuickStyle::setStyle("Basic");
  testing_support::QmlWarningCollector warnings;
  testing_support::TempDir dir;
  const fs::path storePath = dir.path() / "prefs" / "shared_preferences.json";
  auto prefs = PreferencesStore::open(QString::fromStdString(storePath.string()));
  DesktopRemotePreferencesStore store(*prefs);
  DesktopRemotePreferencesController controller(store.read(),
                                                [&](const DesktopRemotePreferences& p) { return store.write(p); });
  DesktopRemotePreferencesSectionModel model(controller);
  ASSERT_TRUE(model.save("quality", QStringLiteral("balanced")));
  ASSERT_TRUE(model.save("cas", true));
  ASSERT_TRUE(model.save("hud", true));

  AssistantUiTokens tokens;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("theme", &tokens);
  QQuickWindow window;
  QQmlComponent component(&engine);
  component.setData(kHost, QUrl(QString::fromLatin1(kHostUrl)));
  std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(
      component.createWithInitialProperties({{"section", QVariant::fromValue<QObject*>(&model)}})));
  ASSERT_NE(host, nullptr) << component.errorString().toStdString();
  host->setParentItem(window.contentItem());
  const auto fit = [&] { window.resize(static_cast<int>(host->width()), static_cast<int>(host->height())); };
  QObject::connect(host.get(), &QQuickItem::heightChanged, fit);
  fit();
  window.show();
  ASSERT_TRUE(testing_support::spinUntil([&] { return window.isExposed(); }));

  const auto both = [&](const std::string& name) {
    for (bool dark : {false, true}) {
      tokens.setDark(dark);
      window.setColor(tokens.colors().value("canvas").value<QColor>());
      // The cards fade to the theme's colours: the picture is taken once they are there.
      const QColor surface = tokens.colors().value("surface").value<QColor>();
      ASSERT_TRUE(testing_support::spinUntil([&] {
        const std::vector<QQuickItem*> shown = cards(host.get());
        return shown.size() == 3 && std::all_of(shown.begin(), shown.end(), [&](QQuickItem* card) {
                 return card->property("color").value<QColor>() == surface;
               });
      })) << name;
      test_golden::compareWithStored(window, name + (dark ? "-dark" : "-light") + ".png");
    }
  };
  both("remote-preferences");
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), ::testing::IsEmpty());

  fs::remove_all(storePath.parent_path());
  testing_support::writeFile(storePath.parent_path(), "blocker");
  ASSERT_FALSE(model.save("quality", QStringLiteral("low")));
  both("remote-preferences-failed");
  host.reset();
  EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora::remote_preferences_golden
