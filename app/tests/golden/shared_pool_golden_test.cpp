// The shared pool's toolbar with an open folder, this computer's lane, another device's lane
// and a quick receiver chip, drawn offscreen in the light and dark theme, as a grid and as a
// list, compared with the stored images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickStyle>

#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/golden_image.h"
#include "tests/support/shared_pool_gallery.h"

namespace velmora {
namespace {

TEST(SharedPoolGolden, CardsLanesAndToolbar) {
  QQuickStyle::setStyle("Basic");
  testing_support::QmlWarningCollector warnings;
  AssistantUiTokens tokens;
  QQmlEngine engine;
  test_gallery::Gallery gallery(engine, tokens);
  ASSERT_NE(gallery.page, nullptr) << gallery.error.toStdString();
  QQuickWindow window;
  window.resize(760, 600);
  gallery.page->setParentItem(window.contentItem());
  window.show();
  ASSERT_TRUE(testing_support::spinUntil([&] { return window.isExposed(); }));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), ::testing::IsEmpty());
  for (bool dark : {false, true}) {
    tokens.setDark(dark);
    window.setColor(tokens.colors().value("canvas").value<QColor>());
    for (bool grid : {true, false}) {
      gallery.page->setProperty("grid", grid);
      test_golden::compareWithStored(
          window, std::string("pool-") + (dark ? "dark" : "light") + (grid ? "-grid" : "-list") + ".png");
    }
  }
  gallery.page.reset();
  EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
}

// Items made by repeaters have no QObject parent: search the item tree instead.
void collect(QQuickItem* under, const QString& name, QList<QQuickItem*>& found) {
  for (QQuickItem* child : under->childItems()) {
    if (child->objectName() == name) found << child;
    collect(child, name, found);
  }
}
QQuickItem* itemNamed(QQuickItem* under, const QString& name) {
  QList<QQuickItem*> found;
  collect(under, name, found);
  return found.value(0);
}

// A card's menu open over the lanes, in both themes: its entries read as well on the dark
// surface as on the light one.
TEST(SharedPoolGolden, CardMenuInBothThemes) {
  QQuickStyle::setStyle("Basic");
  testing_support::QmlWarningCollector warnings;
  AssistantUiTokens tokens;
  QQmlEngine engine;
  test_gallery::Gallery gallery(engine, tokens);
  ASSERT_NE(gallery.page, nullptr) << gallery.error.toStdString();
  QQuickWindow window;
  window.resize(760, 600);
  gallery.page->setParentItem(window.contentItem());
  window.show();
  ASSERT_TRUE(testing_support::spinUntil([&] { return window.isExposed(); }));
  QQuickItem* card = itemNamed(gallery.page.get(), QStringLiteral("card_季度报告.pdf"));
  ASSERT_NE(card, nullptr);
  QObject* menu = card->findChild<QObject*>(QStringLiteral("cardMenu"));
  ASSERT_NE(menu, nullptr);
  menu->setProperty("x", card->width() - 180);
  menu->setProperty("y", card->height());
  ASSERT_TRUE(QMetaObject::invokeMethod(menu, "open"));
  ASSERT_TRUE(testing_support::spinUntil([&] { return menu->property("opened").toBool(); }));
  for (bool dark : {false, true}) {
    tokens.setDark(dark);
    window.setColor(tokens.colors().value("canvas").value<QColor>());
    test_golden::compareWithStored(window, std::string("pool-card-menu-") + (dark ? "dark" : "light") + ".png");
    // Every entry's text in the theme's colour for text on its surface.
    QList<QQuickItem*> texts;
    collect(window.contentItem(), QStringLiteral("menuItemText"), texts);
    EXPECT_GE(texts.size(), 2);
    for (QQuickItem* text : texts)
      EXPECT_EQ(text->property("color").value<QColor>(), tokens.colors().value("onSurface").value<QColor>());
  }
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), ::testing::IsEmpty());
  gallery.page.reset();
  EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora
