// The pool page's drops without a window: the zone of every place with its hint and accept
// flag, the region list of a laid-out page, the hover from outside, drops of dropped paths and of
// cards, and the hints of an in-app card drag.
#include "presentation/pool/shared_pool_page_model.h"

#include <gtest/gtest.h>

#include "tests/support/pool_items.h"
#include "tests/support/recording_pool_actions.h"

namespace velmora {
namespace {

using test_pool_items::Pool;
using ::test_support::RecordingPoolActions;

const SharedDropZone& zoneById(const std::vector<SharedDropZone>& zones, const QString& id) {
  for (const auto& z : zones)
    if (z.id == id) return z;
  ADD_FAILURE() << "no zone " << id.toStdString();
  static SharedDropZone none;
  return none;
}

TEST(SharedPoolZonesTest, EveryPlaceHasItsKindHintAndAcceptFlag) {
  const Pool pool;
  const auto top = sharedPoolZones(pool.top());
  const auto folder = sharedPoolZones(pool.in({pool.docs}, {pool.report, pool.summer}));
  struct Case {
    const char* place;
    const std::vector<SharedDropZone>* zones;
    QString id;
    SharedDropKind kind;
    QString hint;
    double accept;
  };
  const std::vector<Case> cases = {
      {"empty area at the top", &top, "base", SharedDropKind::share, "松手即可共享给其他在线设备", 1},
      {"this computer's lane", &top, "lane-dev-a", SharedDropKind::share, "松手即可共享给其他在线设备", 1},
      {"empty area of an open folder", &folder, "base", SharedDropKind::copy, "松手复制到「Docs」（B 电脑）", 1},
      {"folder card of this computer", &top, pool.photos.key(), SharedDropKind::copy, "松手复制到「Photos」（A 电脑）",
       1},
      {"folder card of another device", &folder, pool.summer.key(), SharedDropKind::copy,
       "松手复制到「Summer」（B 电脑）", 1},
      {"lane of a device that receives", &top, "lane-dev-b", SharedDropKind::sendToDevice,
       "松手发送到「B 电脑」默认接收目录", 1},
      {"chip of a device that receives", &top, "quick-dev-e", SharedDropKind::sendToDevice,
       "松手发送到「E 电脑」默认接收目录", 1},
      {"lane with an overlapping receive folder", &top, "lane-dev-c", SharedDropKind::inboxUnavailable,
       "对方接收目录与共享目录重叠，暂不可直接发送", 0},
      {"chip with an overlapping receive folder", &top, "quick-dev-f", SharedDropKind::inboxUnavailable,
       "对方接收目录与共享目录重叠，暂不可直接发送", 0},
      {"lane without a receive folder", &top, "lane-dev-d", SharedDropKind::chooseFolder, "请拖到这台电脑的文件夹", 0},
      {"file card of this computer", &top, pool.notes.key(), SharedDropKind::blocked, "此处不能接收文件", 0},
      {"file card of another device", &top, pool.report.key(), SharedDropKind::blocked, "此处不能接收文件", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    const SharedDropZone& z = zoneById(*c.zones, c.id);
    EXPECT_EQ(toString(z.kind), std::string(toString(c.kind)));
    EXPECT_EQ(sharedDropHint(z), c.hint);
    EXPECT_EQ(sharedDropAccept(z.kind), c.accept);
  }
}

TEST(SharedPoolZonesTest, LanesStandBeforeTheirCardsAndEmptyLanesAreLeftOut) {
  const Pool pool;
  std::vector<QString> ids;
  for (const auto& z : sharedPoolZones(pool.top())) ids.push_back(z.id);
  const std::vector<QString> expected = {"base",
                                         "lane-dev-a",
                                         pool.photos.key(),
                                         pool.notes.key(),
                                         "lane-dev-b",
                                         pool.docs.key(),
                                         pool.report.key(),
                                         "lane-dev-c",
                                         pool.cFolder.key(),
                                         "lane-dev-d",
                                         pool.dFolder.key(),
                                         "quick-dev-e",
                                         "quick-dev-f"};
  EXPECT_EQ(ids, expected);
}

TEST(SharedPoolZonesTest, EmptyTexts) {
  const Pool pool;
  struct Case {
    const char* what;
    SharedPoolPageContent content;
    QString text;
  };
  SharedPoolPageContent nothing;
  SharedPoolPageContent searched;
  searched.query = "zzz";
  searched.groups = {{pool.a, {}, true}, {pool.b, {}, false}};
  SharedPoolPageContent loading;
  loading.loading = true;
  const std::vector<Case> cases = {
      {"no shares, no devices", nothing, "将文件或文件夹拖到这里，即可共享给其他在线设备"},
      {"a search that matches nothing", searched, "没有匹配的共享项目"},
      {"the first load", loading, ""},
      {"something shared", pool.top(), ""},
      {"an empty folder", pool.in({pool.docs}, {}), "此文件夹为空"},
      {"a folder with children", pool.in({pool.docs}, {pool.report}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sharedPoolEmptyText(c.content), c.text);
  }
}

// A laid-out top level: the content area at (0, 100), 800 × 500; the zones placed as a page
// would place them, some beyond the area and one not laid out.
struct LaidOut {
  LaidOut() : state(&actions) {
    state.setZones(sharedPoolZones(pool.top()));
    state.setBounds(QRectF(0, 100, 800, 500));
    state.setRects({
        {"base", QRectF(0, 100, 800, 500)},
        {"lane-dev-a", QRectF(16, 110, 768, 120)},
        {pool.photos.key(), QRectF(180, 120, 244, 100)},
        // notes.txt is not laid out
        {"lane-dev-b", QRectF(16, 240, 768, 120)},
        {pool.docs.key(), QRectF(180, 250, 244, 100)},
        {pool.report.key(), QRectF(432, 250, 244, 100)},
        {"lane-dev-c", QRectF(16, 560, 768, 120)},        // half scrolled out
        {pool.cFolder.key(), QRectF(180, 610, 244, 60)},  // scrolled out below
        {"lane-dev-d", QRectF(16, -200, 768, 120)},       // scrolled out above
        {pool.dFolder.key(), QRectF(180, -190, 244, 100)},
        {"quick-dev-e", QRectF(16, 700, 188, 44)},
    });
  }
  Pool pool;
  RecordingPoolActions actions;
  SharedPoolDropState state;
};

TEST(SharedPoolDropStateTest, RegionListIsClippedAndSkipsZonesNotShown) {
  LaidOut page;
  const auto pass = page.state.pass();
  const std::vector<double> expected = {
      0,   100, 800, 600, 1,  // base
      16,  110, 784, 230, 1,  // this computer's lane
      180, 120, 424, 220, 1,  // Photos
      16,  240, 784, 360, 1,  // B's lane
      180, 250, 424, 350, 1,  // Docs
      432, 250, 676, 350, 0,  // Report.PDF
      16,  560, 784, 600, 0,  // C's lane, cut at the bottom
  };
  EXPECT_EQ(pass.regions, expected);
  std::vector<QString> visible;
  for (const auto& item : pass.visible) visible.push_back(item.key());
  EXPECT_EQ(visible, (std::vector<QString>{page.pool.photos.key(), page.pool.docs.key(), page.pool.report.key()}));

  page.state.setBounds(std::nullopt);
  const auto unlaid = page.state.pass();
  EXPECT_TRUE(unlaid.regions.empty());
  EXPECT_TRUE(unlaid.visible.empty());
  EXPECT_EQ(page.state.hit(QPointF(200, 130)), nullptr);
}

TEST(SharedPoolDropStateTest, TheLaterZoneWinsTheHitTest) {
  LaidOut page;
  struct Case {
    QPointF at;
    QString id;  // "" for none
  };
  const std::vector<Case> cases = {
      {{5, 105}, "base"},
      {{20, 115}, "lane-dev-a"},
      {{180, 120}, page.pool.photos.key()},  // left and top edges belong to the card
      {{424, 150}, "lane-dev-a"},            // the right edge does not
      {{200, 300}, page.pool.docs.key()},    // a folder card inside a lane that receives
      {{300, 200}, page.pool.photos.key()},
      {{500, 130}, "lane-dev-a"},
      {{200, 630}, QString()},  // beyond the content area
      {{200, 599}, "lane-dev-c"},
      {{200, 50}, QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.x());
    SCOPED_TRACE(c.at.y());
    const SharedDropZone* hit = page.state.hit(c.at);
    EXPECT_EQ(hit ? hit->id : QString(), c.id);
  }
}

TEST(SharedPoolDropStateTest, HoverChangesOnlyWithTheZoneOrItsKind) {
  LaidOut page;
  EXPECT_TRUE(page.state.hover({200, 130}));  // Photos
  EXPECT_EQ(page.state.hint(), QString("松手复制到「Photos」（A 电脑）"));
  EXPECT_FALSE(page.state.hover({210, 140})) << "moving inside the zone";
  EXPECT_TRUE(page.state.hover({200, 300})) << "into another zone of the same kind";
  EXPECT_EQ(page.state.hint(), QString("松手复制到「Docs」（B 电脑）"));
  EXPECT_EQ(page.state.hoverId(), page.pool.docs.key());
  EXPECT_TRUE(page.state.hover({500, 300}));
  EXPECT_EQ(page.state.hint(), QString("此处不能接收文件"));
  EXPECT_TRUE(page.state.hover({200, 50})) << "out of the content area";
  EXPECT_FALSE(page.state.hint());
  EXPECT_FALSE(page.state.hover({200, 40})) << "still nowhere";
  EXPECT_FALSE(page.state.clear());

  EXPECT_TRUE(page.state.hover({20, 300}));  // B's lane
  // The same zone with another kind: B stops offering its receive folder.
  Pool changed;
  changed.b.deviceInbox = false;
  page.state.setZones(sharedPoolZones(changed.top()));
  EXPECT_TRUE(page.state.hover({20, 300}));
  EXPECT_EQ(page.state.hint(), QString("请拖到这台电脑的文件夹"));
  // A build without the hovered zone clears the hint at the next pass.
  auto noB = changed.top();
  noB.groups.erase(noB.groups.begin() + 1);
  page.state.setZones(sharedPoolZones(noB));
  page.state.pass();
  EXPECT_FALSE(page.state.hint());
  EXPECT_EQ(page.state.hoverId(), QString());
}

TEST(SharedPoolDropStateTest, DroppedPathsGoWhereTheZoneSays) {
  const QStringList paths = {"/home/u/a.txt", "/home/u/dir"};
  struct Case {
    const char* place;
    QPointF at;
    QString what;  // "" for nothing
    QString target;
  };
  Pool pool;
  const std::vector<Case> cases = {
      {"empty top-level area", {5, 105}, "applyPaths", ""},
      {"this computer's lane", {20, 115}, "applyPaths", ""},
      {"a folder card of this computer", {200, 130}, "applyPaths", "dev-a:p:"},
      {"a folder card of another device", {200, 300}, "applyPaths", "dev-b:d:"},
      {"a lane of a device that receives", {20, 300}, "pathsToInbox", "dev-b"},
      {"a file card", {500, 300}, "", ""},
      {"an overlapping receive folder", {20, 590}, "", ""},
      {"outside", {20, 20}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    LaidOut page;
    page.state.drop(paths, c.at);
    page.state.drop({}, c.at);  // no paths: nothing
    if (c.what.isEmpty()) {
      EXPECT_TRUE(page.actions.calls.empty());
      continue;
    }
    ASSERT_EQ(page.actions.calls.size(), 1u);
    EXPECT_EQ(page.actions.calls[0].what, c.what);
    EXPECT_EQ(page.actions.calls[0].paths, paths);
    EXPECT_EQ(page.actions.calls[0].target, c.target);
  }

  // Inside a folder the empty area copies into the open folder; a chooseFolder lane refuses.
  RecordingPoolActions actions;
  SharedPoolDropState state(&actions);
  state.setZones(sharedPoolZones(pool.in({pool.docs, pool.summer}, {})));
  state.setBounds(QRectF(0, 0, 100, 100));
  state.setRects({{"base", QRectF(0, 0, 100, 100)}});
  state.drop(paths, {50, 50});
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0].target, "dev-b:d:Summer");
}

TEST(SharedPoolDropStateTest, CardDragHints) {
  struct Case {
    const char* what;
    SharedPoolItem item;
    QPointF at;
    bool outside;
    std::optional<QString> hint;
  };
  Pool pool;
  const std::vector<Case> cases = {
      {"onto itself", pool.photos, {200, 130}, false, "不能复制到原位置或自己的子目录"},
      {"onto its own device's lane", pool.report, {20, 300}, false, "请选择其他电脑的接收目录"},
      {"onto another device's folder", pool.notes, {200, 300}, false, "松手复制到「Docs」（B 电脑）"},
      {"onto another device's lane", pool.notes, {20, 300}, false, "松手发送到「B 电脑」默认接收目录"},
      {"onto a file card", pool.notes, {500, 300}, false, "此处不能接收文件"},
      {"onto this computer's lane", pool.report, {500, 130}, false, std::nullopt},
      {"onto the empty top-level area", pool.report, {5, 105}, false, std::nullopt},
      {"out of the window", pool.report, {-5, 105}, true, "松手后选择拖出操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaidOut page;
    EXPECT_EQ(page.state.move(c.item, c.at, c.outside), c.hint.has_value());
    EXPECT_EQ(page.state.hint(), c.hint);
    EXPECT_FALSE(page.state.move(c.item, c.at + QPointF(1, 1), c.outside)) << "the same hint again";
  }

  // Inside the folder the card lies in, its empty area is its own place.
  SharedPoolDropState state(nullptr);
  state.setZones(sharedPoolZones(pool.in({pool.docs}, {pool.report})));
  state.setBounds(QRectF(0, 0, 100, 100));
  state.setRects({{"base", QRectF(0, 0, 100, 100)}});
  state.move(pool.report, {50, 50}, false);
  EXPECT_EQ(state.hint(), QString("不能复制到原位置或自己的子目录"));
}

TEST(SharedPoolDropStateTest, CardDropsCopyOrSendOnlyWherePermitted) {
  Pool pool;
  struct Case {
    const char* what;
    SharedPoolItem item;
    QString zone;
    QString call;  // "" for nothing
    QString target;
  };
  const std::vector<Case> cases = {
      {"a file onto another device's folder", pool.notes, pool.docs.key(), "copyItem", "dev-b:d:"},
      {"a remote file onto this computer's folder", pool.report, pool.photos.key(), "copyItem", "dev-a:p:"},
      {"a remote file onto its own device's lane", pool.report, "lane-dev-b", "", ""},
      {"a local file onto a device that receives", pool.notes, "lane-dev-b", "sendItem", "dev-b"},
      {"a local file onto a chip", pool.notes, "quick-dev-e", "sendItem", "dev-e"},
      {"a folder onto itself", pool.photos, pool.photos.key(), "", ""},
      {"onto a file card", pool.notes, pool.report.key(), "", ""},
      {"onto this computer's lane", pool.report, "lane-dev-a", "", ""},
      {"onto an overlapping receive folder", pool.notes, "lane-dev-c", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaidOut page;
    page.state.dropItem(c.item, c.zone);
    if (c.call.isEmpty()) {
      EXPECT_TRUE(page.actions.calls.empty());
      continue;
    }
    ASSERT_EQ(page.actions.calls.size(), 1u);
    EXPECT_EQ(page.actions.calls[0].what, c.call);
    EXPECT_EQ(page.actions.calls[0].item, c.item.key());
    EXPECT_EQ(page.actions.calls[0].target, c.target);
  }
}

}  // namespace
}  // namespace velmora
