// The whole pool page against the real pool controller, with this computer's and another
// device's shares on the service stand-in, drawn offscreen in the light and dark theme, as a grid
// and as a list, compared with the stored images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickStyle>

#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/golden_image.h"
#include "tests/support/shared_pool_page_view.h"

namespace velmora {
namespace {

class SharedPoolPageGolden : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  void TearDown() override {
    view.reset();
    page.reset();
    pool.reset();
    if (realtime) realtime->dispose();
  }
  std::unique_ptr<SharedPoolController> pool;
  std::unique_ptr<SharedPoolPageModel> page;
  AssistantUiTokens tokens;
  std::unique_ptr<QQuickView> view;
};

TEST_F(SharedPoolPageGolden, TwoComputersInEveryThemeAndView) {
  QQuickStyle::setStyle("Basic");
  testing_support::QmlWarningCollector warnings;
  start();
  test_pool::publishSampleShares(*this);
  pool = makePool();
  page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, nullptr, std::nullopt);
  view = test_pool::poolPageView(*page, tokens, QSize(900, 640));
  ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
  view->show();
  ASSERT_TRUE(testing_support::spinUntil([&] { return view->isExposed() && !pool->loading() && !pool->refreshing(); }));
  // base, two lanes and their five cards
  ASSERT_TRUE(testing_support::spinUntil([&] { return page->dropRegions().size() == 8 * 5; }));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(view->contentItem()), ::testing::IsEmpty());
  for (bool dark : {false, true}) {
    tokens.setDark(dark);
    view->setColor(tokens.colors().value("canvas").value<QColor>());
    for (bool grid : {true, false}) {
      pool->setGrid(grid);
      test_golden::compareWithStored(
          *view, std::string("pool-page-") + (dark ? "dark" : "light") + (grid ? "-grid" : "-list") + ".png");
    }
  }
  view.reset();
  EXPECT_FALSE(pool->opened()) << "the page's removal closes the pool";
  EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora
