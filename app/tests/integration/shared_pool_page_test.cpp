// The pool page against the real pool controller and the service stand-in with computers A
// (this one) and B: the pool is open exactly while the page is shown, a new controller closes the
// old one, the empty texts, "重试" after a failed refresh; and the page's QML drawn offscreen,
// whose laid-out zones reach the region list and whose hover from outside shows the hint.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "application/assistant_realtime_gateway.h"
#include "common/temp_dir.h"
#include "presentation/assistant_ui_tokens.h"
#include "presentation/shared_pool_page_model.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/pool_computers.h"
#include "tests/support/recording_pool_actions.h"
#include "tests/support/signed_in_api.h"

// The screens live in a static library: its resources are registered by hand.
static void registerScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora {
namespace {

using stand_in::ServiceStandIn;
using test_pool::HeldGateway;
using test_pool::PoolComputer;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

class SharedPoolPageTest : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  void SetUp() override {
    registerScreens();
    start();
    pool = makePool();
  }
  void TearDown() override {
    view.reset();
    page.reset();
    pool.reset();
    realtime->dispose();
  }
  void settle(SharedPoolController& c) {
    ASSERT_TRUE(spinUntil([&] { return !c.refreshing() && !c.listing() && !c.loading(); }));
  }
  void publishBoth() {
    writeFile(dir / "a/Photos/Beach.JPG", "jpg");
    writeFile(dir / "b/Docs/Report.PDF", "pdf");
    writeFile(dir / "b/Docs/Summer/z.txt", "z");
    a->share(dir / "a/Photos");
    b->share(dir / "b/Docs");
  }
  void showPage() {
    page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt);
    page->show();
    settle(*pool);
  }
  QVariantMap laneOf(const char* deviceId) {
    for (const auto& lane : page->lanes())
      if (lane.toMap().value("deviceId") == deviceId) return lane.toMap();
    return {};
  }

  std::unique_ptr<SharedPoolController> pool;
  ::test_support::RecordingPoolActions actions;
  std::unique_ptr<SharedPoolPageModel> page;
  AssistantUiTokens tokens;
  std::unique_ptr<QQuickView> view;
};

TEST_F(SharedPoolPageTest, ThePoolIsOpenExactlyWhileThePageIsShown) {
  publishBoth();
  page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt);
  EXPECT_FALSE(pool->opened()) << "nothing before the first show";
  page->show();
  EXPECT_TRUE(pool->opened());
  EXPECT_TRUE(page->loading());
  settle(*pool);
  EXPECT_EQ(laneOf("dev-a").value("local"), true);
  EXPECT_EQ(laneOf("dev-b").value("name"), "B 电脑");
  EXPECT_EQ(laneOf("dev-b").value("cards").toList().size(), 1);
  ASSERT_EQ(page->dropState().zones().size(), 5u);  // base, A's lane, Photos, B's lane, Docs

  // Another controller: the old one is closed, the new one opened and followed.
  auto next = makePool();
  page->setInputs(next.get(), nullptr, std::nullopt);
  EXPECT_FALSE(pool->opened());
  EXPECT_TRUE(next->opened());
  settle(*next);
  const int rebuilds = page->rebuilds();
  pool->search("x");  // the old one is no longer read
  EXPECT_EQ(page->rebuilds(), rebuilds);
  next->search("beach");
  EXPECT_GT(page->rebuilds(), rebuilds);

  // Only another device opens again.
  const int before = gateway->sharedCalls;
  page->setInputs(next.get(), nullptr, std::nullopt);
  EXPECT_EQ(gateway->sharedCalls, before);
  page->setInputs(next.get(), nullptr, 7);
  settle(*next);
  EXPECT_EQ(gateway->sharedCalls, before + 1);

  page->remove();
  EXPECT_FALSE(next->opened());
  EXPECT_TRUE(page->dropState().zones().empty());
  const int removed = page->rebuilds();
  next->search("");
  EXPECT_EQ(page->rebuilds(), removed);
  page.reset();  // a removed page is destroyed quietly
}

TEST_F(SharedPoolPageTest, EmptyTextsAndRetryAfterAFailedRefresh) {
  showPage();
  EXPECT_EQ(page->emptyText(), "将文件或文件夹拖到这里，即可共享给其他在线设备");

  publishBoth();
  detach(pool->refresh());
  settle(*pool);
  EXPECT_EQ(page->emptyText(), "");
  page->search("nothing-like-this");
  EXPECT_EQ(page->emptyText(), "没有匹配的共享项目");
  EXPECT_TRUE(page->lanes().isEmpty());
  page->search("");
  awaitTask(pool->enter(pool->groups()[1].items.at(0)));
  EXPECT_TRUE(page->inFolder());
  EXPECT_EQ(page->baseKind(), "copy");
  page->search("nothing-like-this");
  EXPECT_EQ(page->emptyText(), "此文件夹为空");
  awaitTask(pool->goTo(0));

  signedOut = true;
  detach(pool->refresh());
  settle(*pool);
  EXPECT_EQ(page->errorText(), SharedPoolController::kLoadFailed);
  signedOut = false;
  page->retry();
  EXPECT_TRUE(page->loading()) << "a retry shows the progress";
  settle(*pool);
  EXPECT_EQ(page->errorText(), "");
}

// The page's QML offscreen: the zones laid out reach the region list once per frame, a hover from
// outside over B's folder card shows the copy hint, and the drop copies into it.
TEST_F(SharedPoolPageTest, LaidOutZonesReachTheRegionListAndTheHint) {
  publishBoth();
  page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt);
  view = std::make_unique<QQuickView>();
  view->engine()->rootContext()->setContextProperty("theme", &tokens);
  view->setInitialProperties({{"model", QVariant::fromValue<QObject*>(page.get())}});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(900, 600);
  view->setSource(QUrl(QStringLiteral("qrc:/velmora/SharedPoolPage.qml")));
  ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
  view->show();
  settle(*pool);
  // base, A's lane, Photos, B's lane, Docs: five numbers each.
  ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == 25; }));
  const QVariantList regions = page->dropRegions();
  auto* docs = view->rootObject()->findChild<QQuickItem*>("poolContent");
  ASSERT_NE(docs, nullptr);
  const QRectF content = docs->mapRectToScene(QRectF(0, 0, docs->width(), docs->height()));
  EXPECT_EQ(regions[0].toDouble(), content.left());
  EXPECT_EQ(regions[3].toDouble(), content.bottom());
  // The last region is B's folder card: hover over its middle.
  const double x = (regions[20].toDouble() + regions[22].toDouble()) / 2;
  const double y = (regions[21].toDouble() + regions[23].toDouble()) / 2;
  EXPECT_EQ(regions[24].toDouble(), 1.0);
  page->nativeHover(x, y);
  EXPECT_EQ(page->hint(), "松手复制到「Docs」（B 电脑）");
  auto* hint = view->rootObject()->findChild<QQuickItem*>("poolHint");
  ASSERT_NE(hint, nullptr);
  EXPECT_TRUE(hint->isVisible());
  const int dragRebuilds = page->dragRebuilds();
  page->nativeHover(x + 1, y + 1);
  EXPECT_EQ(page->dragRebuilds(), dragRebuilds);
  page->clearDrag();
  EXPECT_FALSE(hint->isVisible());
  page->drop({QStringLiteral("/tmp/dropped.txt")}, x, y);
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0].what, "applyPaths");
  EXPECT_EQ(actions.calls[0].target, "dev-b:" + b->named("Docs").localId + ":");

  // The page's removal closes the pool.
  view->setSource(QUrl());
  EXPECT_FALSE(pool->opened());
}

}  // namespace
}  // namespace velmora
