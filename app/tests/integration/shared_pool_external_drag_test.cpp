// A pool card dragged out of the window, through the page's real drag bridge against a scripted
// window host on the in-process messenger, with the real pool controller of computer A (this
// one) and B on the service stand-in; the dialogs are answered through the page's queue, as
// the screen answers them, without a window.
#include "presentation/pool/shared_pool_external_drag.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_export.h"
#include "presentation/pool/shared_pool_controller_actions.h"
#include "presentation/pool/shared_pool_dialogs.h"
#include "presentation/pool/shared_pool_page_model.h"
#include "tests/support/pool_computers.h"
#include "tests/support/pool_export.h"
#include "tests/support/recording_pool_actions.h"
#include "tests/support/scripted_drag_host.h"

namespace velmora {
namespace {

using channels::EncodableValue;
using ::test_support::ScriptedDragHost;
using testing_support::spinUntil;
using testing_support::writeFile;

constexpr double kWidth = 900;
constexpr double kHeight = 600;

class ExternalDragTest : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  void SetUp() override {
    start();
    writeFile(dir / "a/Photos/Beach.JPG", "jpg");
    writeFile(dir / "a/notes.txt", "notes");
    writeFile(dir / "b/Report.PDF", "pdf");
    a->share(dir / "a/Photos");
    a->share(dir / "a/notes.txt");
    b->share(dir / "b/Report.PDF");
    std::filesystem::create_directories(dir / "Desktop");
    // The real export of this computer's items; another computer's cannot be downloaded here.
    source = test_pool::exportSourceOf(*a);
    exporter = test_pool::exportOfItsOwn(*a, *source, clock);
    pool = makePool();
    pool->setActionServices({.exporter = exporter.get()});
    page = std::make_unique<SharedPoolPageModel>(pool.get(), nullptr, &actions, std::nullopt, nullptr, nullptr,
                                                 &messengers.appSide());
    page->show();
    ASSERT_TRUE(spinUntil([&] { return !pool->refreshing() && !pool->loading() && pool->groups().size() == 2; }));
  }
  void TearDown() override {
    page.reset();
    pool.reset();
    exporter.reset();
    realtime->dispose();
  }

  SharedPoolItem card(const QString& name) const {
    if (auto item = test_pool::poolItemNamed(*pool, name)) return *item;
    ADD_FAILURE() << "no card " << name.toStdString();
    return {};
  }
  bool shared(const QString& name) const {
    for (const auto& share : a->coordinator->folders())
      if (share.name == name) return true;
    return false;
  }
  // Pressed, moved inside the window, then out of it; the host has been asked to take over.
  void dragOut(const SharedPoolItem& item) {
    const std::size_t before = host.sent.size();
    page->cardPointerDown(7);
    page->startCard(item.key());
    page->moveCard(item.key(), 200, 200, kWidth, kHeight);
    page->moveCard(item.key(), -4, 200, kWidth, kHeight);
    ASSERT_TRUE(spinUntil([&] {
      for (std::size_t i = before; i < host.sent.size(); ++i)
        if (host.sent[i].method == "beginExport") return true;
      return false;
    }));
  }
  void release(const SharedPoolItem& item, double x) { page->endCard(item.key(), x, 200, false, kWidth, kHeight); }
  // The dialog shown, once one is.
  const SharedPoolDialog* dialog() {
    spinUntil([&] { return page->dialogs().shown() != nullptr; }, 5000);
    return page->dialogs().shown();
  }
  std::string path(const char* relative) const { return (dir / relative).string(); }

  channels::InProcessMessenger messengers;
  ScriptedDragHost host{messengers};
  std::unique_ptr<SharedExportSource> source;
  std::unique_ptr<SharedPoolExport> exporter;
  std::unique_ptr<SharedPoolController> pool;
  ::test_support::RecordingPoolActions actions;
  std::unique_ptr<SharedPoolPageModel> page;
};

// Released on the taskbar (the host reports "invalid") or where no drag out could start, a share
// root of this computer asks whether to stop sharing it: "返回" keeps the share, "取消共享"
// removes it from the catalogue and the pool, and nothing on disk.
TEST_F(ExternalDragTest, AShareRootReleasedWhereNothingTakesItIsOfferedForUnsharing) {
  struct Case {
    const char* road;
    const char* beginAnswer;
    const char* answer;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"host reports invalid", "started", "back", true},
      {"no drag out could start", "unavailable", "back", true},
      {"host reports invalid", "started", "unshare", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.road) + ", " + c.answer);
    ASSERT_TRUE(shared("Photos"));
    host.beginAnswer = QString::fromUtf8(c.beginAnswer);
    QSignalSpy cancelled(page.get(), &SharedPoolPageModel::cardDragCancelled);
    const SharedPoolItem photos = card("Photos");
    dragOut(photos);
    EXPECT_EQ(page->hint(), "松手后选择拖出操作");
    const EncodableValue& begun = host.sent.back().arguments;
    EXPECT_EQ(ScriptedDragHost::text(*begun.find("name")), "Photos");
    EXPECT_EQ(*begun.find("directory"), EncodableValue(true));
    EXPECT_EQ(*begun.find("localRoot"), EncodableValue(true));
    std::shared_ptr<test_support::Running<EncodableValue>> completion;
    if (QLatin1String(c.beginAnswer) == QLatin1String("started")) {
      ASSERT_TRUE(spinUntil([&] { return cancelled.size() == 1; })) << "the shell's drag takes over";
      EXPECT_EQ(cancelled.at(0).at(0).toInt(), 7);
      release(photos, -4);
      EXPECT_TRUE(page->hint().isEmpty());
      completion = host.completeExport(host.lastExportId, "invalid");
    } else {
      release(photos, -4);
      EXPECT_EQ(cancelled.size(), 0) << "the in-app drag goes on without a drag out";
    }
    const SharedPoolDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->title, "取消共享「Photos」？");
    EXPECT_EQ(asked->lines.at(0).text, "仅停止共享，不会删除本机原文件。");
    page->dialogs().answerShown(QString::fromUtf8(c.answer));
    if (completion) {
      ASSERT_TRUE(spinUntil([&] { return completion->done; }));
      EXPECT_EQ(completion->result, EncodableValue(true));
    }
    if (c.keeps) {
      EXPECT_TRUE(shared("Photos"));
    } else {
      ASSERT_TRUE(spinUntil([&] { return !shared("Photos") && pool->groups()[0].items.size() == 1; }));
      EXPECT_TRUE(std::filesystem::exists(dir / "a/Photos/Beach.JPG")) << "nothing on disk is touched";
    }
    EXPECT_FALSE(page->externalDrag()->asking());
  }
}

// A write the host asks for that needs no dialog, or no dialog of this item, is answered
// "cancelled": an id that is not pending, a path that is no text, a relative or not normalised
// path; for a share root of this computer such a path offers unsharing first.
TEST_F(ExternalDragTest, WritesToPlacesThatCannotTakeTheItemAreCancelled) {
  struct Case {
    const char* what;
    const char* item;
    bool pending;
    EncodableValue path;
    bool offersUnsharing;
  };
  const std::vector<Case> cases = {
      {"an id that is not pending", "Report.PDF", false, EncodableValue(path("Desktop/Report.PDF")), false},
      {"a path that is no text", "Report.PDF", true, EncodableValue(3), false},
      {"a relative path", "Report.PDF", true, EncodableValue("Desktop/Report.PDF"), false},
      {"a path not normalised", "Report.PDF", true, EncodableValue(path("Desktop/../Desktop/Report.PDF")), false},
      {"a relative path for a share root", "Photos", true, EncodableValue("Desktop/Photos"), true},
      {"a folder that does not exist for a share root", "notes.txt", true, EncodableValue(path("nowhere/notes.txt")),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedPoolItem item = card(QString::fromUtf8(c.item));
    dragOut(item);
    release(item, -4);
    const std::int64_t id = c.pending ? host.lastExportId : host.lastExportId + 1000;
    auto reply = host.writePromise(id, c.path);
    if (c.offersUnsharing) {
      const SharedPoolDialog* asked = dialog();
      ASSERT_NE(asked, nullptr);
      EXPECT_EQ(asked->kind, "unshare");
      page->dialogs().answerShown("back");
    }
    ASSERT_TRUE(spinUntil([&] { return reply->done; }));
    EXPECT_EQ(reply->result, EncodableValue("cancelled"));
    EXPECT_EQ(page->dialogs().shown(), nullptr);
    // Its drag out was taken: the same id is no longer pending.
    auto again = host.writePromise(id, EncodableValue(path("Desktop/x")));
    ASSERT_TRUE(spinUntil([&] { return again->done; }));
    EXPECT_EQ(again->result, EncodableValue("cancelled"));
    EXPECT_EQ(page->dialogs().shown(), nullptr);
  }
  EXPECT_TRUE(shared("Photos") && shared("notes.txt"));
}

// The export dialog names the folder under the release point and offers what the item allows;
// while it, or an unshare confirmation, is open a write is answered "cancelled" at once; "返回"
// cancels; for a share root "取消共享" unshares and cancels; a copy is written by the pool's
// export ("written"), or fails with its reason as the pool's notice ("failed").
TEST_F(ExternalDragTest, TheExportDialogDecidesTheWrite) {
  const SharedPoolItem report = card("Report.PDF");
  dragOut(report);
  release(report, -4);
  const std::int64_t first = host.lastExportId;
  auto writing = host.writePromise(first, EncodableValue(path("Desktop/Report.PDF")));
  const SharedPoolDialog* asked = dialog();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->title, "拖出「Report.PDF」");
  ASSERT_EQ(asked->lines.size(), 2u);
  EXPECT_EQ(asked->lines[0].text, "保存到「Desktop」");
  EXPECT_EQ(asked->lines[1].text, "来源设备版本较旧，目前只能复制。");
  ASSERT_EQ(asked->buttons.size(), 2u);
  EXPECT_EQ(asked->buttons[0].label, "返回");
  EXPECT_EQ(asked->buttons[1].label, "复制");

  const SharedPoolItem notes = card("notes.txt");
  dragOut(notes);
  release(notes, -4);
  auto second = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/notes.txt")));
  ASSERT_TRUE(spinUntil([&] { return second->done; }));
  EXPECT_EQ(second->result, EncodableValue("cancelled")) << "a dialog is open";
  EXPECT_EQ(page->dialogs().waiting(), 1u);
  page->dialogs().answerShown("back");
  ASSERT_TRUE(spinUntil([&] { return writing->done; }));
  EXPECT_EQ(writing->result, EncodableValue("cancelled"));

  // Nor while the unshare confirmation of a card's menu is open.
  page->cardAction(card("Photos").key(), "remove");
  ASSERT_NE(dialog(), nullptr);
  dragOut(report);
  release(report, -4);
  auto meanwhile = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/Report.PDF")));
  ASSERT_TRUE(spinUntil([&] { return meanwhile->done; }));
  EXPECT_EQ(meanwhile->result, EncodableValue("cancelled"));
  page->dialogs().answerShown("back");
  EXPECT_TRUE(shared("Photos"));

  // This computer's single-file share, moved for good: the warning and the red button, and
  // unsharing from the same dialog.
  dragOut(notes);
  release(notes, -4);
  auto unsharing = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/notes.txt")));
  asked = dialog();
  ASSERT_NE(asked, nullptr);
  ASSERT_EQ(asked->lines.size(), 2u);
  EXPECT_EQ(asked->lines[1].text, "移动成功后将直接删除原文件，无法恢复。");
  QStringList labels;
  for (const auto& b : asked->buttons) labels << b.label;
  EXPECT_EQ(labels, (QStringList{"返回", "取消共享", "移动并永久删除", "复制"}));
  EXPECT_EQ(asked->buttons[2].style, SharedPoolDialog::Style::error);
  page->dialogs().answerShown("unshare");
  ASSERT_TRUE(spinUntil([&] { return unsharing->done; }));
  EXPECT_EQ(unsharing->result, EncodableValue("cancelled"));
  ASSERT_TRUE(spinUntil([&] { return !shared("notes.txt"); }));
  EXPECT_TRUE(std::filesystem::exists(dir / "a/notes.txt"));

  // Copy: the pool's export writes this computer's folder where it was released...
  const SharedPoolItem photos = card("Photos");
  dragOut(photos);
  release(photos, -4);
  auto copying = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/Photos")));
  ASSERT_NE(dialog(), nullptr);
  page->dialogs().answerShown("copy");
  ASSERT_TRUE(spinUntil([&] { return copying->done; }));
  EXPECT_EQ(copying->result, EncodableValue("written"));
  EXPECT_EQ(testing_support::readFile(dir / "Desktop/Photos/Beach.JPG"), "jpg");
  EXPECT_EQ(pool->message(), "已复制「Photos」");
  EXPECT_TRUE(shared("Photos")) << "a copy leaves the share";
  // ... and a failing one answers "failed", its reason in the pool's notice.
  dragOut(report);
  release(report, -4);
  auto failing = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/Report.PDF")));
  ASSERT_NE(dialog(), nullptr);
  page->dialogs().answerShown("copy");
  ASSERT_TRUE(spinUntil([&] { return failing->done; }));
  EXPECT_EQ(failing->result, EncodableValue("failed"));
  EXPECT_EQ(pool->message(), "来源设备不可用");
  EXPECT_FALSE(std::filesystem::exists(dir / "Desktop/Report.PDF"));
  EXPECT_FALSE(page->externalDrag()->writing());
}

// A card released inside the window, even after it left it, starts no write and asks nothing;
// a drag out released over the app's own window ends as "cancelled" without a dialog.
TEST_F(ExternalDragTest, ReleasedInsideTheWindowNothingIsWritten) {
  const SharedPoolItem photos = card("Photos");
  page->startCard(photos.key());
  page->moveCard(photos.key(), 100, 100, kWidth, kHeight);
  page->endCard(photos.key(), 120, 100, false, kWidth, kHeight);
  EXPECT_EQ(host.methods(), (std::vector<std::string>{"setEnabled:true"}));

  host.beginAnswer = "unavailable";
  dragOut(photos);
  page->moveCard(photos.key(), 300, 200, kWidth, kHeight);
  EXPECT_NE(page->hint(), "松手后选择拖出操作");
  release(photos, 300);
  host.beginAnswer = "started";
  dragOut(photos);
  release(photos, -4);  // the shell's drag took over; it ends over the app's window
  auto completion = host.completeExport(host.lastExportId, "cancelled");
  ASSERT_TRUE(spinUntil([&] { return completion->done; }));
  EXPECT_EQ(completion->result, EncodableValue(true));
  EXPECT_EQ(page->dragBridge().pendingExports(), 0u);
  EXPECT_EQ(page->dialogs().waiting(), 0u);
  std::vector<std::string> methods = host.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "beginExport"), 2);
  EXPECT_TRUE(shared("Photos"));
}

// The page goes while a write's dialog is open, or while an unshare asks: the write is answered
// "cancelled", nothing is unshared, and the bridge is detached.
TEST_F(ExternalDragTest, ThePageGoesWithDialogsOpen) {
  const SharedPoolItem notes = card("notes.txt");
  dragOut(notes);
  release(notes, -4);
  auto writing = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/notes.txt")));
  ASSERT_NE(dialog(), nullptr);
  std::weak_ptr<SharedPoolExternalDrag> drag = page->externalDrag()->weak_from_this();
  page->cardAction(card("Photos").key(), "remove");  // waits behind the export dialog
  EXPECT_EQ(page->dialogs().waiting(), 1u) << "the drag out asks one thing at a time";
  page->remove();
  EXPECT_EQ(page->externalDrag(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return writing->done; }));
  EXPECT_EQ(writing->result, EncodableValue("cancelled"));
  EXPECT_TRUE(drag.expired() || drag.lock()->disposed());
  EXPECT_EQ(host.methods().back(), "setEnabled:false");

  // Shown again and gone for good with the unshare confirmation open.
  page->show();
  page->cardAction(card("Photos").key(), "remove");
  ASSERT_NE(dialog(), nullptr);
  page.reset();
  EXPECT_EQ(host.methods().back(), "setEnabled:false");
  EXPECT_TRUE(shared("Photos") && shared("notes.txt"));
}

// The page goes while the window host is still starting a drag out: its late "started" ends no
// in-app drag, and the drag out is no longer pending when the page is shown again.
TEST_F(ExternalDragTest, ThePageGoesWhileTheHostStartsTheDragOut) {
  const SharedPoolItem photos = card("Photos");
  host.holdBegin = true;
  QSignalSpy cancelled(page.get(), &SharedPoolPageModel::cardDragCancelled);
  dragOut(photos);
  ASSERT_TRUE(spinUntil([&] { return host.heldBegin != nullptr; }));
  const std::int64_t id = host.lastExportId;
  page->remove();
  host.heldBegin->success(EncodableValue("started"));
  host.heldBegin.reset();
  host.delivered();
  QCoreApplication::processEvents();
  EXPECT_EQ(cancelled.size(), 0);
  page->show();
  release(photos, -4);  // the new drag out never saw this drag
  auto late = host.writePromise(id, EncodableValue(path("Desktop/Photos")));
  ASSERT_TRUE(spinUntil([&] { return late->done; }));
  EXPECT_EQ(late->result, EncodableValue("cancelled"));
  EXPECT_EQ(page->dialogs().waiting(), 0u);
}

// The pool controller goes while the export dialog and then the unshare confirmation wait: the
// answers reach nothing, the write is "cancelled"; the pool's actions over the gone controller
// start nothing, and playback reports that it did not start.
TEST_F(ExternalDragTest, ThePoolGoesWhileDialogsWait) {
  const SharedPoolItem report = card("Report.PDF");
  const SharedPoolItem photos = card("Photos");
  SharedPoolControllerActions poolActions(*pool);
  dragOut(report);
  release(report, -4);
  auto writing = host.writePromise(host.lastExportId, EncodableValue(path("Desktop/Report.PDF")));
  ASSERT_NE(dialog(), nullptr);
  pool.reset();
  page->dialogs().answerShown("copy");
  ASSERT_TRUE(spinUntil([&] { return writing->done; }));
  EXPECT_EQ(writing->result, EncodableValue("cancelled"));

  ASSERT_NE(page->externalDrag(), nullptr);
  auto unsharing = test_support::inBackground(
      [](std::shared_ptr<SharedPoolExternalDrag> drag, SharedFolder share) -> QCoro::Task<bool> {
        co_await drag->unshare(std::move(share));
        co_return true;
      }(page->externalDrag()->shared_from_this(), *photos.share));
  ASSERT_NE(dialog(), nullptr);
  page->dialogs().answerShown("unshare");
  ASSERT_TRUE(spinUntil([&] { return unsharing->done; }));
  EXPECT_FALSE(unsharing->failure);
  EXPECT_TRUE(shared("Photos"));

  poolActions.copyItem(photos, ShareCopyTarget{report.device, report.folder, QString()});
  poolActions.download(report, true);
  poolActions.applyPaths({QString::fromStdString(path("Desktop"))}, std::nullopt);
  auto playing = test_support::inBackground(poolActions.play(report));
  ASSERT_TRUE(spinUntil([&] { return playing->done; }));
  EXPECT_EQ(playing->result, false);
  EXPECT_TRUE(shared("Photos"));
  EXPECT_EQ(a->coordinator->folders().size(), 2u) << "nothing was added";
}

}  // namespace
}  // namespace velmora
