// The pool page's dialogs as data: what the drag-out dialog offers for each kind of item and
// disposition, the unshare confirmation, the copy destinations with the folders that cannot
// take the item, and the queue that shows one dialog at a time and ends every wait when the
// page goes.
#include "presentation/pool/shared_pool_dialogs.h"

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/pool_items.h"

namespace velmora {
namespace {

using test_pool_items::Pool;
using test_support::inBackground;

QStringList texts(const SharedPoolDialog& d) {
  QStringList out;
  for (const auto& l : d.lines) out << (l.warning ? "!" : "") + l.text;
  return out;
}

// Each button as its label, marked "*" when filled and "!" in the error colour.
QStringList buttons(const SharedPoolDialog& d) {
  QStringList out;
  for (const auto& b : d.buttons)
    out << b.label + (b.style == SharedPoolDialog::Style::filled  ? "*"
                      : b.style == SharedPoolDialog::Style::error ? "!"
                                                                  : "");
  return out;
}

TEST(SharedPoolDialogsTest, TheDragOutDialogOffersWhatTheItemAllows) {
  Pool pool;
  SharedPoolItem movableRemote = pool.report;
  movableRemote.device.remoteDeleteEntry = true;
  const SharedPoolItem localFile = test_pool_items::inside(pool.photos, "Beach.JPG", false);
  struct Case {
    const char* what;
    SharedPoolItem item;
    MoveDisposition disposition;
    QStringList lines;
    QStringList buttons;
  };
  const QString saveTo = "保存到「桌面」";
  const std::vector<Case> cases = {
      {"another device without remote deletes",
       pool.report,
       MoveDisposition::permanent,
       {saveTo, "来源设备版本较旧，目前只能复制。"},
       {"返回", "复制*"}},
      {"another device with remote deletes, to the trash",
       movableRemote,
       MoveDisposition::trash,
       {saveTo},
       {"返回", "移动", "复制*"}},
      {"another device with remote deletes, for good",
       movableRemote,
       MoveDisposition::permanent,
       {saveTo, "!移动成功后将直接删除原文件，无法恢复。"},
       {"返回", "移动并永久删除!", "复制*"}},
      {"a file inside this computer's share, for good",
       localFile,
       MoveDisposition::permanent,
       {saveTo, "!移动成功后将直接删除原文件，无法恢复。"},
       {"返回", "移动并永久删除!", "复制*"}},
      {"this computer's share root, to the trash",
       pool.photos,
       MoveDisposition::trash,
       {saveTo},
       {"返回", "取消共享", "移动", "复制*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedPoolDialog d = sharedExportDialog(c.item, "桌面", c.disposition);
    EXPECT_EQ(d.title, "拖出「" + c.item.name() + "」");
    EXPECT_EQ(texts(d), c.lines);
    EXPECT_EQ(buttons(d), c.buttons);
  }
}

TEST(SharedPoolDialogsTest, ConfirmationAndPlaybackTexts) {
  const SharedPoolDialog confirm = unshareDialog("Photos");
  EXPECT_EQ(confirm.title, "取消共享「Photos」？");
  EXPECT_EQ(texts(confirm), QStringList{"仅停止共享，不会删除本机原文件。"});
  EXPECT_EQ(buttons(confirm), (QStringList{"返回", "取消共享*"}));
  const SharedPoolDialog playback = playbackFailedDialog();
  EXPECT_EQ(playback.title, "无法打开系统播放器");
  EXPECT_EQ(texts(playback), QStringList{"预览连接或系统播放组件不可用。"});
  EXPECT_EQ(buttons(playback), (QStringList{"关闭", "下载并用本地播放器打开*"}));
}

TEST(SharedPoolDialogsTest, CopyDestinationsListEveryFolderShareAndDisableThoseThatCannotTakeTheItem) {
  Pool pool;
  SharedPoolItem offline = test_pool_items::root(pool.e, "o", "Offline", true);
  offline.device.status = QStringLiteral("offline");
  const std::vector<SharedPoolGroup> groups = {
      {pool.a, {pool.photos, pool.notes}, true}, {pool.b, {pool.docs}, false}, {pool.e, {offline}, false}};
  struct Case {
    const char* what;
    SharedPoolItem item;
    std::vector<bool> enabled;  // Photos, Docs, Offline
    QString note;
  };
  const std::vector<Case> cases = {
      {"a file of another device", pool.report, {true, false, false}, ""},  // Docs is where it lies
      {"a share root of this computer", pool.photos, {false, true, false}, ""},
      {"a share root of another device", pool.docs, {true, false, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto destinations = sharedCopyDestinations(groups, c.item);
    ASSERT_EQ(destinations.size(), 3u) << "files are no destinations";
    EXPECT_EQ(destinations[0].label, "A 电脑  /  Photos");
    EXPECT_EQ(destinations[1].label, "B 电脑  /  Docs");
    std::vector<bool> enabled;
    for (const auto& d : destinations) enabled.push_back(d.enabled);
    EXPECT_EQ(enabled, c.enabled);
    const SharedPoolDialog d = copyDestinationDialog(destinations);
    EXPECT_EQ(d.title, "复制到共享文件夹");
    EXPECT_EQ(d.note, c.note);
    EXPECT_TRUE(d.buttons.empty());
  }
  const auto none = sharedCopyDestinations({{pool.a, {pool.photos}, true}}, pool.photos);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].enabled);
  const SharedPoolDialog lonely = copyDestinationDialog(none);
  EXPECT_EQ(lonely.note, "当前没有其他可写的在线共享文件夹");
  EXPECT_FALSE(lonely.offers("0")) << "a disabled option is no answer";
  EXPECT_EQ(copyDestinationDialog({}).note, "当前没有其他可写的在线共享文件夹");
}

// One dialog at a time in the order asked; only the shown dialog's serial and its offered ids
// answer it; a dismissal answers none; the page going ends every wait.
TEST(SharedPoolDialogsTest, TheQueueShowsOneDialogAtATime) {
  SharedPoolDialogQueue queue;
  int changes = 0;
  QObject::connect(&queue, &SharedPoolDialogQueue::changed, [&] { ++changes; });
  auto first = inBackground(confirmUnshare(queue, "Photos"));
  auto second = inBackground(queue.ask(playbackFailedDialog()));
  EXPECT_EQ(queue.waiting(), 2u);
  EXPECT_EQ(queue.current().value("title").toString(), "取消共享「Photos」？");
  const int firstSerial = queue.current().value("serial").toInt();
  EXPECT_GT(firstSerial, 0);

  queue.answer(firstSerial, "close");        // not offered by this dialog
  queue.answer(firstSerial + 1, "unshare");  // not the dialog shown
  EXPECT_FALSE(first->done);
  queue.answer(firstSerial, "unshare");
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->result, true);
  EXPECT_EQ(queue.current().value("title").toString(), "无法打开系统播放器");
  queue.answer(firstSerial, "");  // a late dismissal of the first changes nothing
  EXPECT_FALSE(second->done);
  queue.answer(queue.current().value("serial").toInt(), "");
  ASSERT_TRUE(second->done);
  ASSERT_TRUE(second->result.has_value());
  EXPECT_EQ(*second->result, std::nullopt) << "dismissed";
  EXPECT_TRUE(queue.current().isEmpty());

  auto waiting = inBackground(chooseSharedExport(queue, Pool().photos, "桌面", MoveDisposition::trash));
  auto behind = inBackground(confirmUnshare(queue, "Docs"));
  const int before = changes;
  queue.dismissAll();
  ASSERT_TRUE(waiting->done && behind->done);
  ASSERT_TRUE(waiting->result.has_value());
  EXPECT_EQ(*waiting->result, std::nullopt);
  EXPECT_EQ(behind->result, false);
  EXPECT_GT(changes, before);

  // A queue destroyed with a dialog open ends the wait too.
  auto orphan = std::make_unique<SharedPoolDialogQueue>();
  auto left = inBackground(confirmUnshare(*orphan, "Photos"));
  orphan.reset();
  ASSERT_TRUE(left->done);
  EXPECT_EQ(left->result, false);
}

TEST(SharedPoolDialogsTest, TheDragOutAnswersAsActions) {
  struct Case {
    QString answer;
    std::optional<SharedExportAction> action;
  };
  const std::vector<Case> cases = {{"copy", SharedExportAction::copy},
                                   {"move", SharedExportAction::move},
                                   {"unshare", SharedExportAction::unshare},
                                   {"back", std::nullopt},
                                   {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.toStdString());
    SharedPoolDialogQueue queue;
    auto chosen = inBackground(chooseSharedExport(queue, Pool().photos, "桌面", MoveDisposition::trash));
    queue.answerShown(c.answer);
    ASSERT_TRUE(chosen->done);
    ASSERT_TRUE(chosen->result.has_value());
    EXPECT_EQ(*chosen->result, c.action);
  }
}

}  // namespace
}  // namespace velmora
