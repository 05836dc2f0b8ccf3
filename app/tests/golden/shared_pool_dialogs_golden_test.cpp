// The pool page's dialogs drawn offscreen in the light and the dark theme, compared with the
// stored images: the drag-out choice for this computer's file moved for good, the unshare
// confirmation, copy destinations none of which can take the item, and the playback fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/pool/shared_pool_dialogs.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/background_task.h"
#include "tests/support/golden_image.h"
#include "tests/support/pool_items.h"

// The screens live in a static library: its resources are registered by hand.
static void registerDialogScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora {
namespace {

using test_pool_items::Pool;

// Beside the screens' own documents, so that it finds SharedPoolDialog.qml as the page does.
constexpr const char* kHostUrl = "qrc:/velmora/SharedPoolDialogHost.qml";
constexpr const char* kHost = R"QML(
import QtQuick
Rectangle {
    id: host
    property QtObject queue: null
    color: theme.colors.canvas
    SharedPoolDialog {
        shown: host.queue ? host.queue.current : ({})
        onAnswered: function (serial, id) { host.queue.answer(serial, id) }
    }
}
)QML";

TEST(SharedPoolDialogsGolden, EveryDialogInBothThemes) {
  registerDialogScreens();
  QQuickStyle::setStyle("Basic");
  testing_support::QmlWarningCollector warnings;
  AssistantUiTokens tokens;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("theme", &tokens);
  SharedPoolDialogQueue queue;
  QQuickWindow window;
  window.resize(480, 340);
  QQmlComponent component(&engine);
  component.setData(kHost, QUrl(QString::fromLatin1(kHostUrl)));
  std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create()));
  ASSERT_NE(host, nullptr) << component.errorString().toStdString();
  host->setParentItem(window.contentItem());
  host->setSize(QSizeF(480, 340));
  host->setProperty("queue", QVariant::fromValue<QObject*>(&queue));
  window.show();
  ASSERT_TRUE(testing_support::spinUntil([&] { return window.isExposed(); }));

  Pool pool;
  SharedPoolItem offline = pool.cFolder;
  offline.device.status = QStringLiteral("offline");
  const std::vector<SharedPoolGroup> groups = {{pool.a, {pool.photos}, true}, {pool.c, {offline}, false}};
  const std::vector<std::pair<std::string, SharedPoolDialog>> dialogs = {
      {"export", sharedExportDialog(pool.notes, QStringLiteral("桌面"), MoveDisposition::permanent)},
      {"unshare", unshareDialog(QStringLiteral("家庭相册"))},
      {"destination", copyDestinationDialog(sharedCopyDestinations(groups, pool.photos))},
      {"playback", playbackFailedDialog()},
  };
  for (const auto& [name, dialog] : dialogs) {
    auto answered = test_support::inBackground(queue.ask(dialog));
    for (bool dark : {false, true}) {
      tokens.setDark(dark);
      window.setColor(tokens.colors().value("canvas").value<QColor>());
      test_golden::compareWithStored(window, "pool-dialog-" + name + (dark ? "-dark" : "-light") + ".png");
    }
    EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), ::testing::IsEmpty()) << name;
    queue.dismissAll();
    ASSERT_TRUE(answered->done);
  }
  host.reset();
  EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora
