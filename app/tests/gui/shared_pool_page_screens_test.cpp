// The whole pool page under a real X server, against the real pool controller with this
// computer's and another device's shares on the service stand-in: a screenshot for a person to
// check, and a card of this computer dragged onto the other device's folder card copies it there.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickStyle>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/shared_pool_page_view.h"
// After the pool's computers: its namespace would make their helpers' ambiguous.
#include "tests/support/recording_pool_actions.h"

namespace velmora {
namespace {

using testing_support::spinUntil;

QQuickItem* find(QQuickItem* under, const std::function<bool(QQuickItem*)>& test) {
  for (QQuickItem* c : under->childItems()) {
    if (test(c)) return c;
    if (QQuickItem* deeper = find(c, test)) return deeper;
  }
  return nullptr;
}

// The card whose name line reads `text`.
QQuickItem* cardNamed(QQuickItem* under, const QString& text) {
  return find(under, [&](QQuickItem* c) {
    return c->objectName() == "poolCard" && find(c, [&](QQuickItem* part) {
             return part->objectName() == "cardName" && part->property("text").toString() == text;
           });
  });
}

QPoint centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint(); }

class SharedPoolPageScreens : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle("Basic"); }
  void SetUp() override {
    start();
    test_pool::publishSampleShares(*this);
    pool = makePool();
    page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt);
    view = test_pool::poolPageView(*page, tokens, QSize(900, 640));
    ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    view->setPosition(30, 30);
    view->show();
    ASSERT_TRUE(spinUntil([&] { return view->isExposed() && !pool->loading() && !pool->refreshing(); }));
    ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == 8 * 5; }));
  }
  void TearDown() override {
    view.reset();
    page.reset();
    pool.reset();
    if (realtime) realtime->dispose();
    EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
  }
  // The screen's picture once three frames in a row show the same: painted icons and late loads
  // have come to rest.
  void shot(const std::string& name) {
    QImage last;
    int same = 0;
    for (int i = 0; i < 200 && same < 3; ++i) {
      QSignalSpy frame(view.get(), &QQuickWindow::frameSwapped);
      view->update();
      frame.wait(100);
      QImage now = view->screen()->grabWindow(0, view->x(), view->y(), view->width(), view->height()).toImage();
      same = (!last.isNull() && now == last) ? same + 1 : 0;
      last = now;
    }
    ASSERT_FALSE(last.isNull());
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    last.save(QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/" + name));
  }

  testing_support::QmlWarningCollector warnings;
  std::unique_ptr<SharedPoolController> pool;
  ::test_support::RecordingPoolActions actions;
  std::unique_ptr<SharedPoolPageModel> page;
  AssistantUiTokens tokens;
  std::unique_ptr<QQuickView> view;
};

TEST_F(SharedPoolPageScreens, TheWholePageAndACardDraggedOntoAnotherDevicesFolder) {
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(view->contentItem()), ::testing::IsEmpty());
  shot("shared-pool-page-xvfb.png");

  QQuickItem* notes = cardNamed(view->contentItem(), QStringLiteral("会议纪要（第三季度产品规划与复盘）.docx"));
  QQuickItem* docs = cardNamed(view->contentItem(), QStringLiteral("Docs"));
  ASSERT_NE(notes, nullptr);
  ASSERT_NE(docs, nullptr);
  const QPoint from = centre(notes) - QPoint(60, 0);
  const QPoint to = centre(docs) - QPoint(60, 0);
  QTest::mousePress(view.get(), Qt::LeftButton, {}, from);
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(view.get(), from + (to - from) * step / 10);
  ASSERT_TRUE(spinUntil([&] { return page->hint() == QStringLiteral("松手复制到「Docs」（B 电脑）"); }))
      << page->hint().toStdString();
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, to);
  ASSERT_TRUE(spinUntil([&] { return !actions.calls.empty(); }));
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0].what, "copyItem");
  EXPECT_EQ(actions.calls[0].target, "dev-b:" + b->named("Docs").localId + ":");
  EXPECT_TRUE(spinUntil([&] { return page->hint().isEmpty(); })) << "the hint goes with the drag";
}

}  // namespace
}  // namespace velmora
