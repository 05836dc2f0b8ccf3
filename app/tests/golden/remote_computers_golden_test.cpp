// The "全部设备" page drawn offscreen with the app's controllers against the service stand-in,
// compared with the stored images: a tile in each state at two columns and at one, and the
// removal's confirmation, in the light and the dark theme. VELMORA_UPDATE_GOLDEN=1 stores new
// images after a deliberate change of the screens.
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/screen_backdrop_item.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/golden_image.h"
#include "tests/support/remote_computers_rig.h"

// The screens live in a static library: its resources are registered by hand.
static void registerComputerGoldenScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora {
namespace {

using namespace test_remote_computers;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr const char* kComputersHostUrl = "qrc:/velmora/remote/RemoteComputersGoldenHost.qml";
constexpr const char* kComputersHost = R"QML(
import QtQuick
Rectangle {
    id: host
    property QtObject computers: null
    color: theme.colors.canvas
    Loader {
        anchors.fill: parent
        active: host.computers !== null
        sourceComponent: DesktopRemoteComputersSection { model: host.computers }
    }
}
)QML";

QQuickItem* namedItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = namedItem(child, name)) return found;
  }
  return nullptr;
}

TEST(RemoteComputersGolden, TilesInEachStateAndTheConfirmationInBothThemes) {
  registerComputerGoldenScreens();
  registerRemoteScreenQmlTypes();
  QQuickStyle::setStyle("Basic");
  testing_support::QmlWarningCollector warnings;
  RemoteComputersRig rig;
  QString error;
  ASSERT_TRUE(rig.start(&error)) << error.toStdString();
  rig.storePicture(1, screenPng(1));
  rig.setComputers(
      {Entry{1, "书房", "windows", "online"}, Entry{2, "客厅", "macos", "offline", false, true, false, true},
       Entry{3, "旧电脑", "windows", "offline", false, false, true, true}, Entry{5, "", "macos", "online", false}});
  rig.makeModel();
  awaitTask(rig.remote->refresh());
  ASSERT_TRUE(spinUntil([&] { return rig.previews->pictureCount() == 1; }));

  AssistantUiTokens tokens;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("theme", &tokens);
  engine.addImageProvider(QString::fromLatin1(DesktopPreviewImages::kProvider),
                          new DesktopPreviewImageProvider(rig.images));
  QQuickWindow window;
  QQmlComponent component(&engine);
  component.setData(kComputersHost, QUrl(QString::fromLatin1(kComputersHostUrl)));
  std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create()));
  ASSERT_NE(host, nullptr) << component.errorString().toStdString();
  host->setParentItem(window.contentItem());
  host->setProperty("computers", QVariant::fromValue<QObject*>(rig.model.get()));
  auto resize = [&](int width, int height) {
    window.resize(width, height);
    host->setSize(QSizeF(width, height));
  };
  resize(900, 760);
  window.show();
  ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
  // The screen picture is decoded off the UI thread at its box's size, again after every resize:
  // a capture waits until the picture of the current size is shown.
  auto pictureShown = [&] {
    QQuickItem* picture = namedItem(host.get(), QStringLiteral("computerTile_dev-1"));
    picture = namedItem(picture, QStringLiteral("screenPicture"));
    if (!picture || !picture->isVisible()) return false;
    const QSize wanted(static_cast<int>(std::ceil(picture->width())), static_cast<int>(std::ceil(picture->height())));
    return picture->property("sourceSize").toSize() == wanted && picture->property("status").toInt() == 1;
  };
  ASSERT_TRUE(spinUntil(pictureShown));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), ::testing::IsEmpty());

  // The cards' colours animate after a theme change: wait for them to arrive.
  auto theme = [&](bool dark) {
    tokens.setDark(dark);
    const QColor surface = tokens.colors().value("surface").value<QColor>();
    const QColor outline = tokens.colors().value("outlineVariant").value<QColor>();
    ASSERT_TRUE(spinUntil([&] {
      for (const char* key : {"computerTile_dev-1", "computerTile_dev-2", "computerTile_dev-3", "computerTile_dev-5"}) {
        QQuickItem* card = namedItem(host.get(), QString::fromLatin1(key));
        if (!card || card->property("color").value<QColor>() != surface) return false;
        auto* border = card->property("border").value<QObject*>();
        if (!border || border->property("color").value<QColor>() != outline) return false;
      }
      return true;
    }));
  };
  struct Size {
    const char* name;
    int width, height, columns;
  };
  for (bool dark : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(theme(dark));
    const std::string name = dark ? "dark" : "light";
    for (Size size : {Size{"two-columns", 900, 760, 2}, Size{"one-column", 420, 1340, 1}}) {
      resize(size.width, size.height);
      ASSERT_TRUE(spinUntil([&] { return rig.model->columns() == size.columns; }));
      ASSERT_TRUE(spinUntil(pictureShown));
      test_golden::compareWithStored(window, "computers-" + name + "-" + size.name + ".png");
    }
  }

  // The removal's question over the two-column page.
  resize(900, 760);
  QQuickItem* button =
      namedItem(namedItem(host.get(), QStringLiteral("computerTile_dev-3")), QStringLiteral("computerMenuButton"));
  ASSERT_NE(button, nullptr);
  QObject* dialog = button->findChild<QObject*>("computerConfirmation");
  ASSERT_NE(dialog, nullptr);
  const QVariantList items = rig.model->menu(QStringLiteral("dev-3")).value("items").toList();
  ASSERT_EQ(items.size(), 2);
  QMetaObject::invokeMethod(dialog, "ask", Q_ARG(QVariant, items[1]));
  ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
  ASSERT_TRUE(spinUntil(pictureShown));
  for (bool dark : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(theme(dark));
    test_golden::compareWithStored(window, std::string("computers-confirmation-") + (dark ? "dark" : "light") + ".png");
  }
  tokens.setDark(false);
  QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, false));
  ASSERT_TRUE(spinUntil([&] { return !dialog->property("opened").toBool(); }));
  host.reset();
  rig.stop();
  EXPECT_THAT(rig.standIn.requestsTo(QStringLiteral("/warehouse/computers/3")), ::testing::IsEmpty());
  EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora
