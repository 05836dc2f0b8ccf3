// The window host's file_drag component joined with the real pool page, as the app wires them:
// the page's drag bridge on the app side of one in-process messenger, the component on its host
// side and on the view that shows the page, under a private Xvfb. Files dropped by the tests' own
// XDND source do what the zone under them says; a card dragged out by the X pointer onto a Direct
// Save target is written there by the pool's real export; a share root released on a plain
// window is offered for unsharing. This computer (A) and B, C and D on the service stand-in.
#include <filesystem>
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "application/pool/shared_export_source.h"
#include "application/pool/shared_file_drag_bridge.h"
#include "application/pool/shared_pool_export.h"
#include "channels/method_channel.h"
#include "presentation/pool/shared_pool_dialogs.h"
#include "presentation/pool/shared_pool_external_drag.h"
#include "qt_test_support.h"
#include "tests/support/pool_export.h"
#include "tests/support/shared_pool_page_view.h"
// After the pool's computers: its namespace would make their helpers ambiguous.
#include "tests/support/recording_pool_actions.h"
#include "win_file_drag.h"
#include "x11_dnd_peer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::writeFile;
using testing_support::X11DndPeer;

// Where the window sees the mouse last, so that a test waits for its own input to arrive.
class MouseSeen : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress ||
        event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      at = mouse->scenePosition().toPoint();
      buttons = mouse->buttons();
      ++events;
    }
    return false;
  }
  QPoint at;
  Qt::MouseButtons buttons;
  int events = 0;
};

class PoolPageFileDragTest : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The app's HTTP client meets Qt's network thread here (TLS to the stand-in), a hand-over
    // the sanitizer cannot see; the component's own threads are checked there by FileDragTest.
    GTEST_SKIP() << "the HTTP client's hand-over with Qt's network thread is invisible to ThreadSanitizer";
#endif
    barrierHost.setMethodCallHandler(
        [](const channels::MethodCall&, std::unique_ptr<channels::MethodResult> result) { result->success(); });
    start();
    ASSERT_TRUE(api);
    // B receives; C shares nothing and receives (a quick receiver); D shares nothing and has no
    // receive folder.
    const QStringList inbox{QStringLiteral("device_inbox_v1")};
    for (const auto& [id, name, words] : {std::tuple{"dev-b", "B 电脑", inbox}, std::tuple{"dev-c", "C 电脑", inbox},
                                          std::tuple{"dev-d", "D 电脑", QStringList{}}}) {
      awaitTask(api->heartbeat(id, "key", QString(), name, words, QString(), QStringLiteral("unavailable"), QString()));
    }
    writeFile(dir / "a/Photos/Beach.JPG", "jpg");
    writeFile(dir / "a/notes.txt", "notes");
    writeFile(dir / "b/Docs/Report.PDF", "pdf");
    writeFile(dir / "b/clip.mp4", "video");
    a->share(dir / "a/Photos");
    a->share(dir / "a/notes.txt");
    b->share(dir / "b/Docs");
    b->share(dir / "b/clip.mp4");

    // The pool's real export of this computer's items; another computer's are not read here.
    source = test_pool::exportSourceOf(*a);
    exporter = test_pool::exportOfItsOwn(*a, *source, clock);
    pool = makePool();
    pool->setActionServices({.exporter = exporter.get()});
    page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt, nullptr, nullptr,
                                                 &messengers.appSide());

    // The main window's component exists before the page: the page attaches when it is shown.
    registerPoolScreens();
    view = std::make_unique<QQuickView>();
    component = std::make_unique<host::WinFileDrag>(*view, messengers.hostSide());
    view->engine()->rootContext()->setContextProperty("theme", &tokens);
    view->setInitialProperties({{"model", QVariant::fromValue<QObject*>(page.get())}});
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setGeometry(10, 10, 860, 640);
    view->setSource(QUrl(QStringLiteral("qrc:/velmora/SharedPoolPage.qml")));
    ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    view->show();
    ASSERT_TRUE(spinUntil([&] { return view->isExposed() && !pool->loading() && !pool->refreshing(); }));
    // base, two lanes, their four cards, two quick receivers
    ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == 9 * 5; })) << page->dropRegions().size();
    ASSERT_TRUE(page->dragBridge().attached());
    delivered();
    view->installEventFilter(&seen);
    QObject::connect(page.get(), &SharedPoolPageModel::dragChanged, [this] { hovers.push_back(page->hoverZone()); });
    QObject::connect(page.get(), &SharedPoolPageModel::cardDragCancelled, [this] { ++cancelled; });
  }
  void TearDown() override {
    component.reset();
    EXPECT_TRUE(spinUntil([] { return host::WinFileDrag::runningThreads() == 0; }));
    view.reset();
    page.reset();
    pool.reset();
    exporter.reset();
    source.reset();
    if (realtime) realtime->dispose();
  }

  // Everything the app sent before this call has reached the host (the messenger keeps order).
  void delivered() {
    bool answered = false;
    barrierApp.invokeMethod("sync", {}, [&](channels::MethodResponse) { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
  }

  SharedPoolItem card(const QString& name) const {
    if (auto item = test_pool::poolItemNamed(*pool, name)) return *item;
    ADD_FAILURE() << "no card " << name.toStdString();
    return {};
  }
  // A point of the window that the page's hit test gives to the zone: the one nearest the middle
  // of all such points.
  QPoint pointOf(const QString& zone) const {
    std::vector<QPoint> points;
    QPointF sum;
    for (int y = 2; y < view->height(); y += 6) {
      for (int x = 2; x < view->width(); x += 6) {
        const SharedDropZone* hit = page->dropState().hit(QPointF(x, y));
        if (hit && hit->id == zone) {
          points.emplace_back(x, y);
          sum += QPointF(x, y);
        }
      }
    }
    if (points.empty()) {
      ADD_FAILURE() << "no place for " << zone.toStdString();
      return {};
    }
    const QPointF middle = sum / static_cast<double>(points.size());
    QPoint best = points.front();
    for (const QPoint& p : points)
      if (QLineF(p, middle).length() < QLineF(best, middle).length()) best = p;
    return best;
  }

  // The drag's outcome once it ended, the event loop running meanwhile (Qt answers it).
  X11DndPeer::DragResult dropAt(const QString& zone, const std::string& uris) {
    const QPoint at = view->mapToGlobal(pointOf(zone));
    std::future<X11DndPeer::DragResult> result =
        peer.drag({{{"text/uri-list", uris}}}, {{at.x(), at.y()}, {at.x() + 1, at.y() + 1}});
    EXPECT_TRUE(spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    X11DndPeer::DragResult r = result.get();
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    return r;
  }

  // Moves the X pointer and waits until the window has seen it there.
  void moveTo(QPoint scene) {
    const int before = seen.events;
    pointer.moveTo(view->mapToGlobal(scene).x(), view->mapToGlobal(scene).y());
    ASSERT_TRUE(spinUntil([&] { return seen.events > before && seen.at == scene; })) << scene.x() << "," << scene.y();
  }
  // Presses on the card, glides to the window's right edge and leaves it: the host's drag out
  // takes over.
  void dragOut(const QString& name) {
    const QPoint from = pointOf(card(name).key());
    const int before = cancelled;
    ASSERT_NO_FATAL_FAILURE(moveTo(from));
    const int seenBefore = seen.events;
    pointer.press();
    ASSERT_TRUE(spinUntil([&] { return seen.events > seenBefore && (seen.buttons & Qt::LeftButton); }));
    const QPoint edge(view->width() - 2, from.y());
    for (int step = 1; step <= 12; ++step) ASSERT_NO_FATAL_FAILURE(moveTo(from + (edge - from) * step / 12));
    const QPoint outside = view->mapToGlobal(QPoint(view->width() + 40, from.y()));
    pointer.moveTo(outside.x(), outside.y());
    ASSERT_TRUE(spinUntil([&] { return cancelled > before; })) << "the drag out began";
  }

  channels::InProcessMessenger messengers;
  channels::MethodChannel barrierApp{messengers.appSide(), "test/barrier"};
  channels::MethodChannel barrierHost{messengers.hostSide(), "test/barrier"};
  std::unique_ptr<SharedExportSource> source;
  std::unique_ptr<SharedPoolExport> exporter;
  std::unique_ptr<SharedPoolController> pool;
  ::test_support::RecordingPoolActions actions;
  std::unique_ptr<SharedPoolPageModel> page;
  AssistantUiTokens tokens;
  std::unique_ptr<QQuickView> view;
  std::unique_ptr<host::WinFileDrag> component;
  std::vector<QString> hovers;
  MouseSeen seen;
  int cancelled = 0;
  X11DndPeer peer;
  testing_support::XTestPointer pointer;
};

// Two files dropped on each kind of zone: this computer's base shares them, a share's folder
// card copies them in, another device's lane and a quick receiver that can receive send them to
// its receive folder; a file card and a device without a receive folder refuse the drop, which
// ends with the page's hover cleared and no action.
TEST_F(PoolPageFileDragTest, FilesDroppedOnThePoolPageDoWhatTheirZoneSays) {
  const QString first = QString::fromStdString((dir / "drop/new report.txt").string());
  const QString second = QString::fromStdString((dir / "drop/照片").string());
  const std::string uris = QUrl::fromLocalFile(first).toEncoded().toStdString() + "\r\n" +
                           QUrl::fromLocalFile(second).toEncoded().toStdString() + "\r\n";
  struct Case {
    QString zone;
    QString what;  // empty: refused
    QString target;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("base"), QStringLiteral("applyPaths"), QString()},
      {card("notes.txt").key(), QString(), QString()},
      {card("Docs").key(), QStringLiteral("applyPaths"), "dev-b:" + b->named("Docs").localId + ":"},
      {QStringLiteral("quick-dev-d"), QString(), QString()},
      {card("Photos").key(), QStringLiteral("applyPaths"), "dev-a:" + a->named("Photos").localId + ":"},
      {card("clip.mp4").key(), QString(), QString()},
      {QStringLiteral("lane-dev-b"), QStringLiteral("pathsToInbox"), QStringLiteral("dev-b")},
      {QStringLiteral("quick-dev-c"), QStringLiteral("pathsToInbox"), QStringLiteral("dev-c")},
  };
  std::size_t performed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone.toStdString());
    hovers.clear();
    const X11DndPeer::DragResult r = dropAt(c.zone, uris);
    ASSERT_TRUE(r.entered);
    if (c.what.isEmpty()) {
      EXPECT_EQ(r.accepted, (std::vector<bool>{false, false}));
      EXPECT_FALSE(r.dropped);
      // The page was over the zone, then told the drag left.
      ASSERT_TRUE(spinUntil([&] { return hovers.size() >= 2 && hovers.back().isEmpty(); }));
      EXPECT_EQ(hovers.front(), c.zone);
      continue;
    }
    EXPECT_EQ(r.accepted, (std::vector<bool>{true, true}));
    ASSERT_TRUE(r.dropped);
    EXPECT_TRUE(r.finishedAccepted);
    ++performed;
    // A refused drop before this one would have come first: the channel keeps the order.
    ASSERT_TRUE(spinUntil([&] { return actions.calls.size() >= performed; }));
    ASSERT_EQ(actions.calls.size(), performed);
    const auto& call = actions.calls.back();
    EXPECT_EQ(call.what, c.what);
    EXPECT_EQ(call.target, c.target);
    EXPECT_EQ(call.paths, (QStringList{first, second}));
    EXPECT_EQ(hovers.front(), c.zone);
  }
  EXPECT_EQ(performed, 5u);
}

// This computer's single-file share dragged out by the X pointer onto a Direct Save target: the
// host's write request reaches the page's export dialog, answered "复制"; the pool's export
// writes the file into the target's folder before the target is told "S". The share stays.
TEST_F(PoolPageFileDragTest, ACardDraggedOutOntoADirectSaveTargetIsCopiedIntoItsFolder) {
  const fs::path folder = dir / "saved";
  fs::create_directories(folder);
  const std::uint32_t target = peer.addTarget(900, 100, 300, 400, folder.string(), {});
  ASSERT_NO_FATAL_FAILURE(dragOut(QStringLiteral("notes.txt")));
  pointer.moveTo(1050, 300);
  ASSERT_TRUE(spinUntil([&] { return peer.target(target).positions >= 1; }));
  pointer.moveTo(1060, 310);
  pointer.release();

  ASSERT_TRUE(spinUntil([&] { return page->dialogs().shown() != nullptr; }));
  const SharedPoolDialog* asked = page->dialogs().shown();
  EXPECT_EQ(asked->title, "拖出「notes.txt」");
  EXPECT_EQ(asked->lines.at(0).text, "保存到「saved」");
  EXPECT_TRUE(peer.target(target).answer.empty()) << "the target waits for the user's choice";
  page->dialogs().answerShown(QStringLiteral("copy"));

  ASSERT_TRUE(spinUntil([&] { return !peer.target(target).answer.empty(); }));
  const X11DndPeer::TargetLog log = peer.target(target);
  EXPECT_EQ(log.answer, "S");
  EXPECT_TRUE(log.itemThereAtAnswer);
  EXPECT_EQ(log.directSaveName, "notes.txt");
  EXPECT_EQ(log.drops, 1);
  EXPECT_TRUE(log.faults.empty()) << log.faults.front();
  EXPECT_EQ(testing_support::readFile(folder / "notes.txt"), "notes");
  EXPECT_EQ(pool->message(), "已复制「notes.txt」");
  EXPECT_EQ(testing_support::readFile(dir / "a/notes.txt"), "notes");
  EXPECT_TRUE(a->coordinator->folderById(a->named("notes.txt").localId).has_value()) << "a copy keeps the share";
  EXPECT_TRUE(actions.calls.empty());
  ASSERT_TRUE(spinUntil([] { return host::WinFileDrag::runningThreads() == 0; }));
  EXPECT_EQ(page->dragBridge().pendingExports(), 0u);
}

// A share root of this computer released on a window that takes no drop: the host reports the
// drag out invalid and the page asks whether to stop sharing it; "返回" keeps the share.
TEST_F(PoolPageFileDragTest, AShareRootReleasedOnAPlainWindowIsOfferedForUnsharing) {
  peer.addPlainWindow(900, 100, 300, 400);
  ASSERT_NO_FATAL_FAILURE(dragOut(QStringLiteral("Photos")));
  pointer.moveTo(1050, 300);
  pointer.release();
  ASSERT_TRUE(spinUntil([&] { return page->dialogs().shown() != nullptr; }));
  EXPECT_EQ(page->dialogs().shown()->title, "取消共享「Photos」？");
  EXPECT_EQ(page->dragBridge().pendingExports(), 0u);
  page->dialogs().answerShown(QStringLiteral("back"));
  ASSERT_TRUE(spinUntil([&] { return page->dialogs().shown() == nullptr; }));
  EXPECT_EQ(a->coordinator->folders().size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "a/Photos/Beach.JPG"));
}

}  // namespace
}  // namespace velmora
