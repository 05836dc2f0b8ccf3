// The whole pool page under a real X server, against the real pool controller with this
// computer's and another device's shares on the service stand-in: screenshots for a person to
// check, one with this computer's cards showing their thumbnails and one with the other
// device's cards showing theirs, fetched from its LAN file server; a card of this
// computer dragged onto the other device's folder card copies it there, by Qt's test events and
// by the X server's own pointer (XTest), which also drags a card out of the window into a
// scripted window host's drag out; and the page's dialogs as a person answers them.
#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickItem>
#include <QQuickStyle>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "application/pool/shared_pool_copy.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/thumbnails/shared_thumbnail_controller.h"
#include "presentation/pool/shared_pool_controller_actions.h"
#include "presentation/pool/shared_pool_dialogs.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/shared_pool_page_view.h"
// After the pool's computers: its namespace would make their helpers' ambiguous.
#include "tests/support/no_peer_to_peer.h"
#include "tests/support/other_computers_thumbnails.h"
#include "tests/support/pool_copy_stack.h"
#include "tests/support/quick_item_points.h"
#include "tests/support/recording_pool_actions.h"
#include "tests/support/scripted_drag_host.h"
#include "tests/support/share_upload_stand_in.h"
#include "tests/support/this_computers_thumbnails.h"
#include "tests/support/xtest_pointer.h"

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

using test_support::centre;

// Records where the window saw the mouse last, so that a test waits for its own input to arrive.
class MouseSeen : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        at = mouse->scenePosition().toPoint();
        buttons = mouse->buttons();
        ++events;
        break;
      }
      default:
        break;
    }
    return false;
  }
  QPoint at;
  Qt::MouseButtons buttons;
  int events = 0;
};

// A picture a person recognises in a thumbnail: a sky fading into the sea under a sun, or a hill
// under a pale sky, so that a card drawing the wrong file or a squashed crop shows.
QImage landscape(bool sunset) {
  QImage image(480, 320, QImage::Format_RGB32);
  QPainter paint(&image);
  paint.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 320);
  sky.setColorAt(0, sunset ? QColor("#FF7E5F") : QColor("#9BD3F7"));
  sky.setColorAt(1, sunset ? QColor("#FEB47B") : QColor("#E8F6FF"));
  paint.fillRect(image.rect(), sky);
  if (sunset) {
    paint.setBrush(QColor("#FFE29A"));
    paint.setPen(Qt::NoPen);
    paint.drawEllipse(QPointF(240, 200), 70, 70);
    paint.fillRect(QRect(0, 210, 480, 110), QColor("#2B5876"));
  } else {
    paint.setBrush(QColor("#3C8D2F"));
    paint.setPen(Qt::NoPen);
    paint.drawEllipse(QPointF(200, 420), 320, 220);
    paint.setBrush(QColor("#8B4513"));
    paint.drawRect(QRect(300, 170, 70, 50));
  }
  return image;
}

// The other computer's pictures, unlike this one's: a snowy peak over a lake, or lit windows of
// a city under the moon.
QImage otherComputersPicture(bool night) {
  QImage image(480, 320, QImage::Format_RGB32);
  QPainter paint(&image);
  paint.setRenderHint(QPainter::Antialiasing);
  paint.setPen(Qt::NoPen);
  if (night) {
    paint.fillRect(image.rect(), QColor("#141E3C"));
    paint.setBrush(QColor("#F5F3CE"));
    paint.drawEllipse(QPointF(390, 70), 36, 36);
    const int heights[] = {150, 215, 120, 245, 170, 200};
    for (int i = 0; i < 6; ++i) {
      const QRect tower(i * 80 + 6, 320 - heights[i], 68, heights[i]);
      paint.fillRect(tower, QColor("#2E3A59"));
      for (int y = tower.top() + 14; y < 306; y += 26)
        for (int x = tower.left() + 10; x < tower.right() - 10; x += 22)
          paint.fillRect(x, y, 10, 12, QColor("#FFD35C"));
    }
  } else {
    QLinearGradient sky(0, 0, 0, 200);
    sky.setColorAt(0, QColor("#4A90D9"));
    sky.setColorAt(1, QColor("#DCEBF7"));
    paint.fillRect(image.rect(), sky);
    paint.setBrush(QColor("#6D7B8D"));
    paint.drawPolygon(QPolygonF({QPointF(40, 220), QPointF(240, 40), QPointF(440, 220)}));
    paint.setBrush(Qt::white);
    paint.drawPolygon(QPolygonF({QPointF(185, 90), QPointF(240, 40), QPointF(295, 90), QPointF(240, 110)}));
    paint.fillRect(QRect(0, 220, 480, 100), QColor("#1F6F8B"));
  }
  return image;
}

class SharedPoolPageScreens : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle("Basic"); }
  void SetUp() override {
    start();
    test_pool::publishSampleShares(*this);
  }
  // The page shown under the X server, over these actions, else over the pool's own, once its
  // `zones` (the base, each lane and each card) are laid out.
  void open(SharedPoolActions* with, SharedPoolCopy* copy = nullptr,
            test_pool::ThisComputersThumbnails* thumbnails = nullptr, int zones = 8) {
    pool = makePool(copy);
    if (!with) {
      poolActions = std::make_unique<SharedPoolControllerActions>(*pool);
      with = poolActions.get();
    }
    page = std::make_unique<SharedPoolPageModel>(pool.get(), thumbnails ? &thumbnails->controller : nullptr, with,
                                                 std::nullopt, nullptr, thumbnails ? thumbnails->images : nullptr,
                                                 &messengers.appSide());
    view = test_pool::poolPageView(*page, tokens, QSize(900, 640), thumbnails ? thumbnails->images : nullptr);
    ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    view->setPosition(30, 30);
    view->show();
    ASSERT_TRUE(spinUntil([&] { return view->isExposed() && !pool->loading() && !pool->refreshing(); }));
    ASSERT_TRUE(spinUntil([&] { return page->dropRegions().size() == zones * 5; })) << page->dropRegions().size();
    view->requestActivate();
    ASSERT_TRUE(spinUntil([&] { return view->isActive(); }));
  }
  void TearDown() override {
    view.reset();
    page.reset();
    thumbnails.reset();
    others.reset();
    pool.reset();
    if (realtime) realtime->dispose();
    EXPECT_THAT(warnings.warnings(), ::testing::IsEmpty());
  }
  QQuickItem* named(const QString& name) {
    return find(view->contentItem(), [&](QQuickItem* c) { return c->objectName() == name && c->isVisible(); });
  }
  // A click once the item has come to rest where it is drawn.
  void click(const QString& name) {
    QQuickItem* target = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (target = named(name)) != nullptr && target->width() > 0; }))
        << name.toStdString();
    QPoint at = centre(target);
    for (int frames = 0; frames < 50; ++frames) {
      QSignalSpy frame(view.get(), &QQuickWindow::frameSwapped);
      view->update();
      frame.wait(10000);
      if (centre(target) == at) break;
      at = centre(target);
    }
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, at);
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
  channels::InProcessMessenger messengers;
  ::test_support::ScriptedDragHost host{messengers};
  std::unique_ptr<SharedPoolController> pool;
  ::test_support::RecordingPoolActions actions;
  std::unique_ptr<SharedPoolControllerActions> poolActions;
  std::unique_ptr<SharedPoolPageModel> page;
  AssistantUiTokens tokens;
  std::unique_ptr<QQuickView> view;
  // Made by a test that shows the other device's thumbnails; goes after the thumbnails below.
  std::unique_ptr<test_pool::OtherComputersThumbnails> others;
  // Made by a test that shows thumbnails; goes after the page that shows them.
  std::unique_ptr<test_pool::ThisComputersThumbnails> thumbnails;
};

TEST_F(SharedPoolPageScreens, TheWholePageAndACardDraggedOntoAnotherDevicesFolder) {
  ASSERT_NO_FATAL_FAILURE(open(&actions));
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

// A status line that appears after an action moves no card: a click aimed at a card's "…" still
// lands on it.
TEST_F(SharedPoolPageScreens, AStatusLineLeavesTheCardsWhereTheyAre) {
  ASSERT_NO_FATAL_FAILURE(open(&actions));
  QQuickItem* docs = cardNamed(view->contentItem(), QStringLiteral("Docs"));
  ASSERT_NE(docs, nullptr);
  const auto settledAt = [&] {
    QPointF at = docs->mapToScene(QPointF(0, 0));
    for (int frames = 0; frames < 50; ++frames) {
      QSignalSpy frame(view.get(), &QQuickWindow::frameSwapped);
      view->update();
      frame.wait(10000);
      const QPointF now = docs->mapToScene(QPointF(0, 0));
      if (frames > 0 && now == at) break;
      at = now;
    }
    return at;
  };
  const QPointF before = settledAt();
  testing_support::awaitTask(
      pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("已复制到「Docs」"); }));
  ASSERT_TRUE(spinUntil([&] { return named(QStringLiteral("poolStatusText")) != nullptr; }));
  EXPECT_EQ(settledAt(), before);
}

// This computer's lane with two pictures shared beside its folder and document: once the visible
// set has been quiet, their cards draw the thumbnails made from the files; the document keeps
// its icon. A screenshot of the whole page for a person to check.
TEST_F(SharedPoolPageScreens, TheWholePageWithThisComputersThumbnails) {
  const auto sunset = dir / "a/海边日落.jpg";
  const auto hill = dir / "a/山坡小屋.png";
  ASSERT_TRUE(landscape(true).save(QString::fromStdString(sunset.string()), "JPG"));
  ASSERT_TRUE(landscape(false).save(QString::fromStdString(hill.string()), "PNG"));
  a->share(sunset);
  a->share(hill);
  thumbnails = std::make_unique<test_pool::ThisComputersThumbnails>(*a, dir.path(), clock, messengers);
  ASSERT_NO_FATAL_FAILURE(open(&actions, nullptr, thumbnails.get(), 8 + 2));

  // The canvas of a card's picture once it has drawn its thumbnail.
  const auto drawn = [&](const QString& name) {
    QQuickItem* card = cardNamed(view->contentItem(), name);
    QQuickItem* picture =
        card ? find(card, [](QQuickItem* part) { return part->objectName() == "filePicture"; }) : nullptr;
    return picture && picture->isVisible() && picture->property("drawn").toBool();
  };
  // The loads start once the visible set has been quiet on the test's clock.
  ASSERT_TRUE(spinUntil([&] {
    clock.advance(SharedThumbnailController::kQuiet);
    return drawn(QStringLiteral("海边日落.jpg")) && drawn(QStringLiteral("山坡小屋.png"));
  }));
  EXPECT_FALSE(drawn(QStringLiteral("会议纪要（第三季度产品规划与复盘）.docx"))) << "a document keeps its icon";
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(view->contentItem()), ::testing::IsEmpty());
  shot("shared-pool-page-thumbnails-xvfb.png");
}

// The other device's lane with two of its pictures and a document shared beside its folder,
// video and archive: once the visible set has been quiet, A fetches the pictures' thumbnails
// from B's LAN file server (B offers no peer-to-peer session here) and B's cards draw them;
// the document keeps its icon. A screenshot of the whole page for a person to check.
TEST_F(SharedPoolPageScreens, TheWholePageWithAnotherComputersThumbnails) {
  const QString peak = QStringLiteral("雪山湖泊.jpg");
  const QString city = QStringLiteral("城市夜景.png");
  const QString quote = QStringLiteral("报价单.pdf");
  ASSERT_TRUE(otherComputersPicture(false).save(test_pool::text(dir / "b" / peak.toStdString()), "JPG"));
  ASSERT_TRUE(otherComputersPicture(true).save(test_pool::text(dir / "b" / city.toStdString()), "PNG"));
  testing_support::writeFile(dir / "b" / quote.toStdString(), "pdf");
  for (const QString& name : {peak, city, quote}) b->share(dir / "b" / name.toStdString());
  standIn.script("POST", "/warehouse/computers/p2p-sessions",
                 stand_in::ScriptedReply::json(409, {{"message", "computer offline"}}));
  test_pool::TwoComputers& both = *this;
  others = std::make_unique<test_pool::OtherComputersThumbnails>(both);
  thumbnails =
      std::make_unique<test_pool::ThisComputersThumbnails>(*a, dir.path(), clock, messengers, others->loader.get());
  ASSERT_NO_FATAL_FAILURE(open(&actions, nullptr, thumbnails.get(), 8 + 3));

  const auto drawn = [&](const QString& name) {
    QQuickItem* card = cardNamed(view->contentItem(), name);
    QQuickItem* picture =
        card ? find(card, [](QQuickItem* part) { return part->objectName() == "filePicture"; }) : nullptr;
    return picture && picture->isVisible() && picture->property("drawn").toBool();
  };
  ASSERT_TRUE(spinUntil([&] {
    clock.advance(SharedThumbnailController::kQuiet);
    return drawn(peak) && drawn(city);
  }));
  EXPECT_FALSE(drawn(quote)) << "a document keeps its icon";
  // What the cards draw is what B's LAN server answered, by the stand-in's tickets.
  for (const QString& name : {peak, city}) {
    SCOPED_TRACE(name.toStdString());
    const auto item = test_pool::poolItemNamed(*pool, name);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->device.deviceId, "dev-b");
    ASSERT_EQ(others->served.count(name), 1u);
    EXPECT_EQ(thumbnails->controller.image(thumbnailPoolItem(*item)), others->served.at(name));
    EXPECT_THAT(others->relayedPaths(), ::testing::Not(::testing::Contains(name.toStdString())));
  }
  EXPECT_GE(others->ticketRequests(), 2u);
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(view->contentItem()), ::testing::IsEmpty());
  shot("shared-pool-page-remote-thumbnails-xvfb.png");
}

// The page's dialogs on screen, answered with the mouse and the keyboard: a disabled copy
// destination takes no click and an enabled one copies; Escape dismisses the unshare
// confirmation and its "取消共享" stops sharing; the playback dialog's download button downloads.
TEST_F(SharedPoolPageScreens, DialogsAsAPersonAnswersThem) {
  ASSERT_NO_FATAL_FAILURE(open(&actions));
  const auto keyOf = [&](const QString& name) {
    const auto item = test_pool::poolItemNamed(*pool, name);
    return item ? item->key() : QString();
  };
  const QString photos = keyOf("照片");
  ASSERT_FALSE(photos.isEmpty());
  page->cardAction(photos, "copy");
  ASSERT_TRUE(spinUntil([&] { return named("poolDialogTitle") != nullptr; }));
  EXPECT_EQ(named("poolDialogTitle")->property("text").toString(), "复制到共享文件夹");
  EXPECT_FALSE(named("poolDialogOption_0")->isEnabled()) << "照片 itself";
  EXPECT_EQ(named("poolDialogNote"), nullptr);
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(view->contentItem()), ::testing::IsEmpty());
  shot("shared-pool-copy-dialog-xvfb.png");
  click("poolDialogOption_0");
  EXPECT_NE(page->dialogs().shown(), nullptr);
  click("poolDialogOption_1");
  ASSERT_TRUE(spinUntil([&] { return page->dialogs().shown() == nullptr && named("poolDialogTitle") == nullptr; }));
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0].what, "copyItem");
  EXPECT_EQ(actions.calls[0].target, "dev-b:" + b->named("Docs").localId + ":");

  page->cardAction(photos, "remove");
  ASSERT_TRUE(spinUntil([&] { return named("poolDialogButton_unshare") != nullptr; }));
  EXPECT_EQ(named("poolDialogTitle")->property("text").toString(), "取消共享「照片」？");
  QTest::keyClick(view.get(), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return page->dialogs().shown() == nullptr; }));
  EXPECT_EQ(a->coordinator->folders().size(), 2u);
  page->cardAction(photos, "remove");
  click("poolDialogButton_unshare");
  ASSERT_TRUE(spinUntil([&] { return a->coordinator->folders().size() == 1; }));

  actions.calls.clear();
  actions.playing = [] { return false; };
  page->openCard(keyOf("clip.mp4"));
  click("poolDialogButton_download");
  ASSERT_TRUE(spinUntil([&] { return actions.calls.size() == 2; }));
  EXPECT_EQ(actions.calls[1].what, "downloadAndOpen");
}

// The X server's own pointer: a card of this computer dragged onto the other device's folder
// card starts the copy's batch in the transfer queue; dragged out of the window, the scripted
// window host's drag out takes over (the in-app drag ends, nothing is copied) and the next drag
// works as before. The page and the copy go whether the copy still runs or not.
class SharedPoolPageXTest : public SharedPoolPageScreens {
 protected:
  void SetUp() override {
    SharedPoolPageScreens::SetUp();
    std::filesystem::create_directories(dir / "copies");
    test_pool::PoolCopyStack::Wiring wiring;
    wiring.api = api.get();
    wiring.downloads = dir / "downloads";
    wiring.temporary = dir / "copies";
    wiring.isShared = [this](const SharedFolder& asked) {
      return a->coordinator->folderById(asked.localId).has_value();
    };
    stack.build(std::move(wiring));
  }
  void TearDown() override {
    // The copy is still running: the screens, the pool and the copy go in turn.
    view.reset();
    page.reset();
    pool.reset();
    stack.reset();
    SharedPoolPageScreens::TearDown();
  }
  // Moves the X pointer and waits until the window has seen it there.
  void moveTo(QPoint scene) {
    const int before = seen.events;
    pointer.moveTo(view->mapToGlobal(scene));
    ASSERT_TRUE(spinUntil([&] { return seen.events > before && seen.at == scene; })) << scene.x() << "," << scene.y();
  }
  void glide(QPoint from, QPoint to) {
    for (int step = 1; step <= 12; ++step) ASSERT_NO_FATAL_FAILURE(moveTo(from + (to - from) * step / 12));
  }
  void press() {
    const int before = seen.events;
    pointer.press();
    ASSERT_TRUE(spinUntil([&] { return seen.events > before && (seen.buttons & Qt::LeftButton); }));
  }
  void release() {
    const int before = seen.events;
    pointer.release();
    ASSERT_TRUE(spinUntil([&] { return seen.events > before && !(seen.buttons & Qt::LeftButton); }));
  }

  ::test_support::XTestPointer pointer;
  MouseSeen seen;
  test_pool::PoolCopyStack stack;
};

TEST_F(SharedPoolPageXTest, ACardDraggedByTheXPointerStartsTheCopyOrLeavesTheWindow) {
  ASSERT_TRUE(pointer.ready()) << "no XTest on the test's display";
  ASSERT_NO_FATAL_FAILURE(open(nullptr, stack.copy.get()));
  view->installEventFilter(&seen);
  // Every batch the queue lists, however short its life.
  std::vector<QString> batches;
  auto listing = stack.transfers->queue().listen([&] {
    for (const auto& batch : stack.transfers->queue().batches())
      if (std::find(batches.begin(), batches.end(), batch.name) == batches.end()) batches.push_back(batch.name);
  });

  QQuickItem* notes = cardNamed(view->contentItem(), QStringLiteral("会议纪要（第三季度产品规划与复盘）.docx"));
  QQuickItem* docs = cardNamed(view->contentItem(), QStringLiteral("Docs"));
  ASSERT_NE(notes, nullptr);
  ASSERT_NE(docs, nullptr);
  const QPoint from = centre(notes) - QPoint(60, 0);
  const QPoint to = centre(docs) - QPoint(60, 0);

  // Out of the window first: the host takes the drag over, the card's own drag ends there.
  host.beginAnswer = QStringLiteral("started");
  QSignalSpy cancelled(page.get(), &SharedPoolPageModel::cardDragCancelled);
  ASSERT_NO_FATAL_FAILURE(moveTo(from));
  ASSERT_NO_FATAL_FAILURE(press());
  const QPoint outside(static_cast<int>(view->width()) + 60, from.y());
  ASSERT_NO_FATAL_FAILURE(glide(from, QPoint(view->width() - 2, from.y())));
  pointer.moveTo(view->mapToGlobal(outside));
  ASSERT_TRUE(spinUntil([&] { return cancelled.size() == 1; })) << "the drag out began";
  EXPECT_FALSE(notes->property("dragging").toBool());
  EXPECT_EQ(page->dragBridge().pendingExports(), 1u);
  pointer.release();
  ASSERT_TRUE(spinUntil([&] { return page->hint().isEmpty(); }));
  auto completion = host.completeExport(host.lastExportId, "cancelled");
  ASSERT_TRUE(spinUntil([&] { return completion->done; }));
  EXPECT_TRUE(batches.empty()) << "nothing was copied";

  // Then onto the other computer's folder: the copy's batch starts.
  ASSERT_NO_FATAL_FAILURE(moveTo(from));
  ASSERT_NO_FATAL_FAILURE(press());
  ASSERT_NO_FATAL_FAILURE(glide(from, to));
  ASSERT_TRUE(spinUntil([&] { return page->hint() == QStringLiteral("松手复制到「Docs」（B 电脑）"); }))
      << page->hint().toStdString();
  ASSERT_NO_FATAL_FAILURE(release());
  ASSERT_TRUE(spinUntil([&] { return !batches.empty(); })) << "the pool says: " << pool->message().toStdString();
  EXPECT_THAT(batches.front().toStdString(), ::testing::HasSubstr("会议纪要"));
  EXPECT_TRUE(spinUntil([&] { return page->hint().isEmpty(); }));
}

}  // namespace
}  // namespace velmora
