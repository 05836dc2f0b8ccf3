// The pool page against the real pool controller and the service stand-in with computers A
// (this one) and B: the pool is open exactly while the page is shown, a new controller closes the
// old one, the empty texts, "重试" after a failed refresh; the window host's drops attached while
// the page is shown (a scripted host on the in-process messenger); the copy destination and
// playback dialogs; and the page's QML drawn offscreen, whose laid-out zones reach the region
// list and the host, whose hover from outside shows the hint, whose "取消同步" cancels a sync and
// whose cards show this computer's thumbnails and another device's, fetched from its LAN file
// server.
#include <cstdlib>
#include <gtest/gtest.h>

#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "application/session/assistant_realtime_gateway.h"
#include "application/thumbnails/shared_thumbnail_controller.h"
#include "common/temp_dir.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/pool/shared_pool_dialogs.h"
#include "presentation/pool/shared_pool_external_drag.h"
#include "presentation/pool/shared_pool_image_viewer_model.h"
#include "presentation/pool/shared_pool_page_model.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/other_computers_thumbnails.h"
#include "tests/support/pool_computers.h"
#include "tests/support/recording_pool_actions.h"
#include "tests/support/scripted_drag_host.h"
#include "tests/support/shared_pool_page_view.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/this_computers_thumbnails.h"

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
  void makePage(SharedThumbnailController* thumbnails = nullptr,
                std::shared_ptr<SharedThumbnailImages> images = nullptr) {
    page = std::make_unique<SharedPoolPageModel>(pool.get(), thumbnails, &actions, std::nullopt, nullptr,
                                                 std::move(images), &messengers.appSide());
  }
  void showPage() {
    makePage();
    page->show();
    settle(*pool);
  }
  void loadView(std::shared_ptr<SharedThumbnailImages> images = nullptr) {
    view = test_pool::poolPageView(*page, tokens, QSize(900, 600), std::move(images));
    ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    view->show();
  }
  QVariantMap laneOf(const char* deviceId) {
    for (const auto& lane : page->lanes())
      if (lane.toMap().value("deviceId") == deviceId) return lane.toMap();
    return {};
  }

  QString keyOf(const QString& name) const {
    if (auto item = test_pool::poolItemNamed(*pool, name)) return item->key();
    ADD_FAILURE() << "no card " << name.toStdString();
    return {};
  }
  QStringList callNames() const {
    QStringList names;
    for (const auto& call : actions.calls) names << call.what;
    return names;
  }

  channels::InProcessMessenger messengers;
  ::test_support::ScriptedDragHost host{messengers};
  std::unique_ptr<SharedPoolController> pool;
  ::test_support::RecordingPoolActions actions;
  std::unique_ptr<SharedPoolPageModel> page;
  AssistantUiTokens tokens;
  std::unique_ptr<QQuickView> view;
};

TEST_F(SharedPoolPageTest, ThePoolIsOpenExactlyWhileThePageIsShown) {
  publishBoth();
  makePage();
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
  makePage();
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
  makePage();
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
  // Without a source its download is offered.
  ASSERT_NE(page->dialogs().shown(), nullptr);
  EXPECT_EQ(page->dialogs().shown()->title, "暂不能在此预览「Sea.png」");
  page->dialogs().answerShown("download");
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0].what, "downloadAndOpen");
  EXPECT_EQ(actions.calls[0].item, sea);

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

// A click on any card answers: a folder opens, this computer's file opens here (or says why
// not: no program takes it in this test), another device's file plays, opens from a preview
// copy or offers its download. The answer "close" of an offer ends it with nothing started.
TEST_F(SharedPoolPageTest, EveryCardKindOnEitherComputerAnswersAClick) {
  for (const char* side : {"a/Mine", "b/Theirs"}) {
    writeFile(dir / side / "photo.jpg", "jpg");
    writeFile(dir / side / "clip.mp4", "mp4");
    writeFile(dir / side / "notes.txt", "txt");
    fs::create_directories(dir / side / "sub");
  }
  a->share(dir / "a/Mine");
  b->share(dir / "b/Theirs");
  showPage();
  actions.playing = [] { return false; };
  struct Case {
    const char* share;
    const char* name;
    QStringList calls;    // of the actions, with the offer's "download" answered
    const char* dialog;   // the offer's title, or none
    const char* message;  // the pool's line afterwards, or none to keep it
    bool walksIn;
  };
  const char* noProgram = SharedPoolController::kNoApplication;
  const std::vector<Case> cases = {
      {"Mine", "photo.jpg", {}, nullptr, noProgram, false},
      {"Mine", "clip.mp4", {}, nullptr, noProgram, false},
      {"Mine", "notes.txt", {}, nullptr, noProgram, false},
      {"Mine", "sub", {}, nullptr, nullptr, true},
      {"Theirs", "photo.jpg", {"downloadAndOpen"}, "暂不能在此预览「photo.jpg」", nullptr, false},
      {"Theirs", "clip.mp4", {"play", "downloadAndOpen"}, "无法打开系统播放器", nullptr, false},
      {"Theirs", "notes.txt", {"open"}, nullptr, nullptr, false},
      {"Theirs", "sub", {}, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.share) + "/" + c.name);
    awaitTask(pool->goTo(0));
    awaitTask(pool->enter(*test_pool::poolItemNamed(*pool, QString::fromUtf8(c.share))));
    settle(*pool);
    const QString key = keyOf(QString::fromUtf8(c.name));
    for (const std::string answer : {"close", "download"}) {
      if (!c.dialog && answer == "close") continue;
      actions.calls.clear();
      awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("before"); }));
      page->openCard(key);
      if (c.walksIn) {
        ASSERT_TRUE(spinUntil([&] { return pool->path().size() == 2; }));
        EXPECT_EQ(pool->path().back().name(), QString::fromUtf8(c.name));
        continue;
      }
      if (c.dialog) {
        ASSERT_TRUE(spinUntil([&] { return page->dialogs().shown() != nullptr; }));
        EXPECT_EQ(page->dialogs().shown()->title, QString::fromUtf8(c.dialog));
        page->dialogs().answerShown(QString::fromStdString(answer));
      } else {
        EXPECT_EQ(page->dialogs().shown(), nullptr);
      }
      if (c.message) {
        EXPECT_TRUE(spinUntil([&] { return pool->message() == QString::fromUtf8(c.message); }));
      }
      QStringList expected = c.calls;
      if (answer == "close") expected.removeAll("downloadAndOpen");
      EXPECT_EQ(callNames(), expected) << answer;
    }
  }
}

// Drops from and drags out of the window are attached exactly while the page is shown: enabled
// on show, the laid-out regions sent after a pass, detached and attached again (with a new drag
// out, the old one's pending drag-outs forgotten) for a new controller, disabled on removal.
TEST_F(SharedPoolPageTest, TheWindowHostsDragIsAttachedWhileThePageIsShown) {
  publishBoth();
  makePage();
  EXPECT_TRUE(host.methods().empty()) << "nothing before the page is shown";
  loadView();
  settle(*pool);
  ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == 25; }));
  const auto regionsOf = [](const QVariantList& list) {
    std::vector<double> numbers;
    for (const auto& v : list) numbers.push_back(v.toDouble());
    return numbers;
  };
  ASSERT_TRUE(spinUntil([&] { return host.lastRegions() == regionsOf(page->dropRegions()); }));
  std::vector<std::string> methods = host.methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "setEnabled:true");

  // A drag out begun with the old controller.
  const QString photos = keyOf("Photos");
  page->startCard(photos);
  page->moveCard(photos, -3, 50, 900, 600);
  ASSERT_TRUE(spinUntil([&] { return page->dragBridge().pendingExports() == 1; }));
  const std::int64_t pending = host.lastExportId;
  std::weak_ptr<SharedPoolExternalDrag> old = page->externalDrag()->weak_from_this();

  const std::size_t mark = host.methods().size();
  auto next = makePool();
  page->setInputs(next.get(), nullptr, std::nullopt);
  settle(*next);
  ASSERT_TRUE(old.expired() || old.lock()->disposed());
  ASSERT_NE(page->externalDrag(), nullptr);
  EXPECT_FALSE(page->externalDrag()->disposed());
  auto late = host.writePromise(pending, ::test_support::ScriptedDragHost::EncodableValue("/tmp/Photos"));
  ASSERT_TRUE(spinUntil([&] { return late->done; }));
  EXPECT_EQ(late->result, ::test_support::ScriptedDragHost::EncodableValue("cancelled"));
  EXPECT_EQ(page->dialogs().waiting(), 0u);
  // The regions of the new pool's lanes, which the old ones equal: the host forgot those with
  // the detach.
  ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == 25; }));
  ASSERT_TRUE(spinUntil([&] {
    methods = host.methods();
    return methods.size() > mark + 2 && host.lastRegions() == regionsOf(page->dropRegions());
  }));
  EXPECT_EQ(methods[mark], "setEnabled:false");
  EXPECT_EQ(methods[mark + 1], "setEnabled:true");
  for (std::size_t i = mark + 2; i < methods.size(); ++i) EXPECT_EQ(methods[i], "setDropRegions");

  view->setSource(QUrl());
  EXPECT_EQ(host.methods().back(), "setEnabled:false");
  EXPECT_EQ(page->externalDrag(), nullptr);
  EXPECT_FALSE(next->opened());
  page.reset();
}

// "复制到…" asks where to: every folder share of every lane, those that cannot take the item
// disabled, the note when none can; only an enabled choice copies, and only while the page is
// shown.
TEST_F(SharedPoolPageTest, TheCopyDestinationDialog) {
  writeFile(dir / "a/Photos/Beach.JPG", "jpg");
  a->share(dir / "a/Photos");
  showPage();
  const auto optionsOf = [](const SharedPoolDialog& d) {
    QStringList out;
    for (const auto& o : d.options) out << o.label + (o.enabled ? "" : " (disabled)");
    return out;
  };
  page->cardAction(keyOf("Photos"), "copy");
  const SharedPoolDialog* asked = page->dialogs().shown();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->title, "复制到共享文件夹");
  EXPECT_EQ(optionsOf(*asked), QStringList{"A 电脑  /  Photos (disabled)"});
  EXPECT_EQ(asked->note, "当前没有其他可写的在线共享文件夹");
  page->dialogs().answerShown("0");
  EXPECT_NE(page->dialogs().shown(), nullptr) << "a disabled option is no answer";
  page->dialogs().answerShown("");
  EXPECT_EQ(page->dialogs().shown(), nullptr);

  writeFile(dir / "b/Docs/Report.PDF", "pdf");
  b->share(dir / "b/Docs");
  awaitTask(pool->refresh());
  settle(*pool);
  struct Case {
    const char* card;
    QStringList options;
    QString choice;
    QString copiedTo;
  };
  const std::vector<Case> cases = {
      {"Photos", {"A 电脑  /  Photos (disabled)", "B 电脑  /  Docs"}, "1", "dev-b:" + b->named("Docs").localId + ":"},
      {"Docs", {"A 电脑  /  Photos", "B 电脑  /  Docs (disabled)"}, "0", "dev-a:" + a->named("Photos").localId + ":"},
      {"Docs", {"A 电脑  /  Photos", "B 电脑  /  Docs (disabled)"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.card) + " to " + c.choice.toStdString());
    actions.calls.clear();
    page->cardAction(keyOf(c.card), "copy");
    asked = page->dialogs().shown();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(optionsOf(*asked), c.options);
    EXPECT_EQ(asked->note, "");
    page->dialogs().answerShown(c.choice);
    if (c.copiedTo.isEmpty()) {
      EXPECT_TRUE(actions.calls.empty());
    } else {
      ASSERT_EQ(actions.calls.size(), 1u);
      EXPECT_EQ(actions.calls[0].what, "copyItem");
      EXPECT_EQ(actions.calls[0].item, keyOf(c.card));
      EXPECT_EQ(actions.calls[0].target, c.copiedTo);
    }
  }
  actions.calls.clear();
  page->cardAction(keyOf("Photos"), "copy");
  ASSERT_NE(page->dialogs().shown(), nullptr);
  page->remove();
  EXPECT_EQ(page->dialogs().shown(), nullptr) << "the dialog goes with the page";
  EXPECT_TRUE(actions.calls.empty());
}

// Another device's video that cannot play in the preview window, or whose preview fails, offers
// "下载并用本地播放器打开"; "关闭" does nothing; playback that started, or a fault, asks nothing.
TEST_F(SharedPoolPageTest, APlaybackThatCannotStartOffersTheDownload) {
  writeFile(dir / "b/clip.mp4", "mp4");
  b->share(dir / "b/clip.mp4");
  showPage();
  const QString clip = keyOf("clip.mp4");
  struct Case {
    const char* what;
    std::function<bool()> playing;
    QString answer;  // none: no dialog
    QStringList calls;
  };
  const std::vector<Case> cases = {
      {"playback did not start", [] { return false; }, "download", {"play", "downloadAndOpen"}},
      {"the preview failed", []() -> bool { throw RemoteFilesFailure("预览服务不可用"); }, "close", {"play"}},
      {"the window host failed",
       []() -> bool { throw std::runtime_error("no player"); },
       "download",
       {"play", "downloadAndOpen"}},
      {"playback started", [] { return true; }, "", {"play"}},
      {"a fault", []() -> bool { throw std::logic_error("bug"); }, "", {"play"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    actions.calls.clear();
    actions.playing = c.playing;
    page->openCard(clip);
    const SharedPoolDialog* asked = page->dialogs().shown();
    if (c.answer.isEmpty()) {
      EXPECT_EQ(asked, nullptr);
    } else {
      ASSERT_NE(asked, nullptr);
      EXPECT_EQ(asked->title, "无法打开系统播放器");
      EXPECT_EQ(asked->lines.at(0).text, "预览连接或系统播放组件不可用。");
      page->dialogs().answerShown(c.answer);
    }
    EXPECT_EQ(callNames(), c.calls);
    if (!c.calls.contains("downloadAndOpen")) continue;
    EXPECT_EQ(actions.calls.back().item, clip);
  }
  actions.calls.clear();
  actions.playing = [] { return false; };
  page->openCard(clip);
  ASSERT_NE(page->dialogs().shown(), nullptr);
  page->remove();
  EXPECT_EQ(callNames(), QStringList{"play"}) << "nothing is downloaded once the page is gone";
}

// While a share is being published the status row shows the sync and "取消同步", which cancels
// it; the button goes with the sync.
TEST_F(SharedPoolPageTest, CancelSyncWhileAShareSyncs) {
  publishBoth();
  makePage();
  loadView();
  settle(*pool);
  stand_in::ScriptedReply held;
  held.hang = true;
  standIn.script("POST", "/warehouse/computers/files/manifests/batch", held);
  auto syncing = test_support::inBackground(a->coordinator->syncFolder(a->named("Photos")));
  ASSERT_TRUE(spinUntil([&] { return page->canCancelSync(); }));
  auto* button = view->rootObject()->findChild<QQuickItem*>("poolCancelSync");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(spinUntil([&] { return button->isVisible(); }));
  EXPECT_EQ(button->property("text").toString(), "取消同步");
  EXPECT_FALSE(page->statusText().isEmpty());
  QMetaObject::invokeMethod(button, "clicked");
  ASSERT_TRUE(spinUntil([&] { return syncing->done; }));
  EXPECT_EQ(syncing->result, FolderSyncOutcome::cancelled);
  EXPECT_EQ(page->statusText(), "同步已取消，保留上次目录");
  EXPECT_FALSE(page->canCancelSync());
  EXPECT_TRUE(spinUntil([&] { return !button->isVisible(); }));
  standIn.clearScripts();
}

// A thumbnail controller built here (the runtime has none yet): the visible card of an image in
// this computer's share gets its thumbnail, made from the file, and draws it.
TEST_F(SharedPoolPageTest, ThisComputersCardsShowTheirThumbnails) {
  std::filesystem::create_directories(dir / "a/Photos");
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(QColor("#3A7BD5"));
  ASSERT_TRUE(picture.save(QString::fromStdString((dir / "a/Photos/Sea.png").string())));
  writeFile(dir / "a/Photos/notes.txt", "text");
  a->share(dir / "a/Photos");

  test_pool::ThisComputersThumbnails thumbnails(*a, dir.path(), clock, messengers);
  makePage(&thumbnails.controller, thumbnails.images);
  loadView(thumbnails.images);
  settle(*pool);
  awaitTask(pool->enter(pool->groups()[0].items.at(0)));
  settle(*pool);
  const QString sea = keyOf("Sea.png");
  ASSERT_TRUE(spinUntil([&] {
    clock.advance(SharedThumbnailController::kQuiet);
    return !page->thumbnail(sea).isEmpty();
  }));
  EXPECT_TRUE(page->thumbnail(keyOf("notes.txt")).isEmpty()) << "a text file keeps its icon";
  QQuickItem* drawn = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (auto* card : itemsNamed(view->rootObject(), "poolCard")) {
      if (itemsNamed(card, "cardName").value(0)->property("text").toString() != "Sea.png") continue;
      drawn = itemsNamed(card, "filePicture").value(0);
    }
    return drawn && drawn->isVisible();
  }));
  view.reset();
  page.reset();
}

// B's pictures on A's page: B shares two pictures and a document as they are; once the visible
// set has been quiet on the test's clock, A fetches the pictures' thumbnails from B's LAN file
// server, with one ticket of the stand-in per share and no other road, and their cards draw
// exactly what B's server answered. The document keeps its icon.
TEST_F(SharedPoolPageTest, AnotherComputersCardsShowTheThumbnailsItsLanServerAnswers) {
  struct Picture {
    QString name;
    QColor colour;
  };
  const std::vector<Picture> pictures = {{"湖面.png", QColor("#1E6FD9")}, {"枫叶.jpg", QColor("#D9481E")}};
  std::filesystem::create_directories(dir / "b");
  for (const auto& picture : pictures) {
    QImage image(96, 64, QImage::Format_RGB32);
    image.fill(picture.colour);
    ASSERT_TRUE(image.save(test_pool::text(dir / "b" / picture.name.toStdString())));
    b->share(dir / "b" / picture.name.toStdString());
  }
  writeFile(dir / "b/报价单.pdf", "pdf");
  b->share(dir / "b/报价单.pdf");

  test_pool::OtherComputersThumbnails others(*this);
  test_pool::ThisComputersThumbnails thumbnails(*a, dir.path(), clock, messengers, others.loader.get());
  makePage(&thumbnails.controller, thumbnails.images);
  loadView(thumbnails.images);
  settle(*pool);
  ASSERT_TRUE(spinUntil([&] {
    clock.advance(SharedThumbnailController::kQuiet);
    for (const auto& picture : pictures)
      if (page->thumbnail(keyOf(picture.name)).isEmpty()) return false;
    return true;
  }));
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.name.toStdString());
    const auto item = test_pool::poolItemNamed(*pool, picture.name);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->device.deviceId, "dev-b");
    const std::optional<QByteArray> held = thumbnails.controller.image(thumbnailPoolItem(*item));
    ASSERT_TRUE(held);
    ASSERT_EQ(others.served.count(picture.name), 1u) << "B's LAN server answered it";
    EXPECT_EQ(*held, others.served.at(picture.name));
    // Made from B's file: its colour, not another picture's.
    const QImage decoded = QImage::fromData(*held);
    ASSERT_FALSE(decoded.isNull());
    const QColor middle = decoded.pixelColor(decoded.width() / 2, decoded.height() / 2);
    EXPECT_LT(std::abs(middle.red() - picture.colour.red()), 16) << middle.name().toStdString();
    EXPECT_LT(std::abs(middle.green() - picture.colour.green()), 16) << middle.name().toStdString();
    EXPECT_LT(std::abs(middle.blue() - picture.colour.blue()), 16) << middle.name().toStdString();
    QQuickItem* drawn = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      for (auto* card : itemsNamed(view->rootObject(), "poolCard"))
        if (itemsNamed(card, "cardName").value(0)->property("text").toString() == picture.name)
          drawn = itemsNamed(card, "filePicture").value(0);
      return drawn && drawn->isVisible() && drawn->property("drawn").toBool();
    }));
  }
  EXPECT_TRUE(page->thumbnail(keyOf("报价单.pdf")).isEmpty()) << "a document keeps its icon";
  EXPECT_EQ(others.ticketRequests(), 2u);
  EXPECT_TRUE(others.relayedPaths().empty());
  EXPECT_EQ(others.peerToPeerOffers(), 0u);
  view.reset();
  page.reset();
}

// The page, A's thumbnails and A's loader go while B's LAN server is still making a picture's
// thumbnail; B's late answer reaches no one and B's server then goes too.
TEST_F(SharedPoolPageTest, ThePageGoesWhileAnotherComputersThumbnailIsOnItsWay) {
  std::filesystem::create_directories(dir / "b");
  QImage image(96, 64, QImage::Format_RGB32);
  image.fill(QColor("#1E6FD9"));
  ASSERT_TRUE(image.save(test_pool::text(dir / "b/湖面.png")));
  b->share(dir / "b/湖面.png");

  test_pool::TwoComputers& both = *this;
  auto others = std::make_unique<test_pool::OtherComputersThumbnails>(both);
  others->holdAnswers.emplace();
  auto thumbnails =
      std::make_unique<test_pool::ThisComputersThumbnails>(*a, dir.path(), clock, messengers, others->loader.get());
  makePage(&thumbnails->controller, thumbnails->images);
  loadView(thumbnails->images);
  settle(*pool);
  ASSERT_TRUE(spinUntil([&] {
    clock.advance(SharedThumbnailController::kQuiet);
    return others->asked == 1;
  }));
  EXPECT_TRUE(thumbnails->controller.loading());
  EXPECT_TRUE(page->thumbnail(keyOf("湖面.png")).isEmpty());
  view.reset();
  page.reset();
  thumbnails.reset();
  others.reset();
}

}  // namespace
}  // namespace velmora
