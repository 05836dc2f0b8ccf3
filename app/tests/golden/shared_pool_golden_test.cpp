// The shared pool's toolbar with an open folder, this computer's lane, another device's lane
// and a quick receiver chip, drawn offscreen in the light and dark theme, as a grid and as a
// list, compared with the stored images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
