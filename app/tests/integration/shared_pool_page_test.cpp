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
#include "presentation/shared_pool_dialogs.h"
#include "presentation/shared_pool_image_viewer_model.h"
#include "presentation/shared_pool_page_model.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/pool_computers.h"
#include "tests/support/recording_pool_actions.h"
#include "tests/support/shared_pool_page_view.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using stand_in::ServiceStandIn;
using test_pool::HeldGateway;
using test_pool::PoolComputer;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

// The items of that name under the root, by the visual tree (a Repeater's items have no QObject
// parent).
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
  if (item->objectName() == name) found << item;
  for (auto* child : item->childItems()) collect(child, name, found);
}
QList<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name) {
  QList<QQuickItem*> found;
  collect(root, name, found);
  return found;
}

// Every image reads as the same few bytes.
class FixedImageSource : public SharedPoolImageSource {
 public:
  QCoro::Task<QByteArray> image(SharedPoolItem, std::shared_ptr<RemoteFileCancellation>) override {
    co_return QByteArray("not a picture");
  }
};

class SharedPoolPageTest : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  void SetUp() override {
    registerPoolScreens();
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
  void loadView() {
    view = test_pool::poolPageView(*page, tokens, QSize(900, 600));
    ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    view->show();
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
  loadView();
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

// The page draws its cards, lanes and toolbar from the model: every card shows its item, this
// computer's lane says "本机", the toolbar carries the controller's policy and sets it, and the
// breadcrumb walks back.
TEST_F(SharedPoolPageTest, CardsLanesAndToolbarAreDrawnFromThePool) {
  publishBoth();
  page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt);
  loadView();
  settle(*pool);
  ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == 25; }));
  QStringList names;
  for (auto* card : itemsNamed(view->rootObject(), "poolCard"))
    names << itemsNamed(card, "cardName").value(0)->property("text").toString();
  names.sort();
  EXPECT_EQ(names, QStringList({"Docs", "Photos"}));
  QStringList locals;
  for (auto* lane : itemsNamed(view->rootObject(), "poolLane"))
    locals << (itemsNamed(lane, "laneLocal").value(0)->isVisible() ? "本机" : "-");
  locals.sort();
  EXPECT_EQ(locals, QStringList({"-", "本机"})) << "only this computer's lane is marked";

  auto* toolbar = view->rootObject()->findChild<QQuickItem*>("poolToolbar");
  ASSERT_NE(toolbar, nullptr);
  EXPECT_EQ(toolbar->property("policy").toString(), "rename");
  EXPECT_EQ(toolbar->property("policies").toList().size(), 3);
  QMetaObject::invokeMethod(toolbar, "policyChosen", Q_ARG(QString, "overwrite"));
  EXPECT_EQ(pool->policy(), RemoteTransferConflictPolicy::overwrite);
  EXPECT_EQ(toolbar->property("policy").toString(), "overwrite");
  QMetaObject::invokeMethod(toolbar, "gridRequested", Q_ARG(bool, false));
  EXPECT_FALSE(pool->grid());

  awaitTask(pool->enter(pool->groups()[1].items.at(0)));
  settle(*pool);
  EXPECT_EQ(toolbar->property("crumbs").toList().size(), 2);  // "文件共享", Docs
  QMetaObject::invokeMethod(toolbar, "goTo", Q_ARG(int, 0));
  ASSERT_TRUE(spinUntil([&] { return pool->path().empty(); }));
}

// A card's menu reaches the pool's actions where they have the action, the catalogue for a
// resync or a new authorisation, and the unshare confirmation before a share goes; another
// device's image opens the viewer only when the images can be read.
TEST_F(SharedPoolPageTest, CardActionsAndTheImageViewer) {
  writeFile(dir / "b/Docs/Sea.png", "png");
  publishBoth();
  showPage();
  const QString photos = pool->groups()[0].items.at(0).key();
  const QString docs = pool->groups()[1].items.at(0).key();
  for (const char* action : {"reveal", "download", "saveAs"}) page->cardAction(photos, action);
  page->cardAction(docs, "reveal");  // another device's: nothing to reveal here
  std::vector<std::string> calls;
  for (const auto& call : actions.calls) calls.push_back(call.what.toStdString());
  EXPECT_EQ(calls, (std::vector<std::string>{"reveal", "download", "saveAs"}));
  page->cardAction(photos, "resync");
  EXPECT_EQ(a->coordinator->syncingFolderId(), a->named("Photos").localId);
  ASSERT_TRUE(spinUntil([&] { return !a->coordinator->busy(); }));
  page->cardAction(photos, "reauthorize");
  ASSERT_TRUE(spinUntil([&] { return a->picker.asked == 1; })) << "the share's picker asks again";
  ASSERT_TRUE(spinUntil([&] { return !a->coordinator->busy(); }));
  awaitTask(pool->enter(pool->groups()[1].items.at(0)));
  settle(*pool);
  QString sea;
  for (const auto& item : pool->children())
    if (item.name() == "Sea.png") sea = item.key();
  ASSERT_FALSE(sea.isEmpty());
  actions.calls.clear();
  page->openCard(sea);
  EXPECT_EQ(page->imageViewer(), nullptr);
  ASSERT_EQ(actions.calls.size(), 1u) << "without a source the actions open it";
  EXPECT_EQ(actions.calls[0].what, "open");

  FixedImageSource source;
  page->setImageSource(&source);
  page->openCard(sea);
  auto* viewer = qobject_cast<SharedPoolImageViewerModel*>(page->imageViewer());
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->name(), "Sea.png");
  EXPECT_EQ(actions.calls.size(), 1u);
  viewer->download();
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_EQ(actions.calls[1].what, "download");
  EXPECT_EQ(actions.calls[1].item, sea);
  page->remove();
  EXPECT_EQ(page->imageViewer(), nullptr) << "the viewer goes with the page";

  // A share goes only once confirmed.
  page->show();
  awaitTask(pool->goTo(0));
  settle(*pool);
  page->cardAction(photos, "remove");
  ASSERT_NE(page->dialogs().shown(), nullptr);
  EXPECT_EQ(page->dialogs().shown()->title, "取消共享「Photos」？");
  page->dialogs().answerShown("unshare");
  ASSERT_TRUE(spinUntil([&] { return a->coordinator->folders().empty(); }));
}

}  // namespace
}  // namespace velmora
