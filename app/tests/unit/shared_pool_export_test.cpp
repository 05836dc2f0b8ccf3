// Pool items written into a local folder on real files: copies and moves of this computer's
// items (the trash is the real freedesktop trash in a private data folder), and moves out of
// another computer through a scripted delete-task client on a manual clock. Every refusal
// leaves the source as it was and nothing at the target but what the user had there.
#include "application/pool/shared_pool_export.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/mount.h>

#include <QUuid>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_export_snapshot.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/busy_pool.h"
#include "tests/support/folder_digests.h"
#include "tests/support/path_text.h"
#include "tests/support/private_trash.h"
#include "tests/support/receiving_computer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::BusyPool;
using test_support::failureOf;
using test_support::inBackground;
using test_support::tree;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;
using DeleteStatus = SharedDeleteStatus;

constexpr const char* kPrivateMounts = "VELMORA_EXPORT_PRIVATE_MOUNTS";

using test_support::q;

// A folder's entries, or a file's bytes.
std::map<std::string, std::string> contentOf(const fs::path& path, bool directory) {
  if (!fs::exists(path)) return {{"", "missing"}};
  return directory ? tree(path) : std::map<std::string, std::string>{{"", readFile(path)}};
}

// What the source computer does with the task, as the service reports it to this side: status
// reads answer pending `pendingReads` times (for ever when negative), then `prepared` with
// `digest`; after the authorize, ready `readyReads` times (for ever when negative), then
// `ending` with `receipt`.
class ScriptedDeleteApi final : public SharedDeleteApi {
 public:
  int pendingReads = 1;
  DeleteStatus prepared = DeleteStatus::prepared;
  QString digest;
  int readyReads = 1;
  DeleteStatus ending = DeleteStatus::deleted;
  std::optional<SharedDeleteReceipt> receipt;
  std::optional<int> startRefused;
  std::function<void(const RemoteFileToken&)> onAuthorize;

  std::vector<std::string> calls;
  std::vector<QString> ids;
  bool cancelledWithFreshToken = false;

  QCoro::Task<std::vector<SharedDeleteTask>> pending(RemoteFileToken) override { co_return {}; }

  QCoro::Task<SharedDeleteTask> status(QString taskId, RemoteFileToken cancel) override {
    cancel->check();
    calls.push_back("status");
    ids.push_back(taskId);
    SharedDeleteTask task = taskNow();
    co_return task;
  }

  QCoro::Task<SharedDeleteTask> start(QString taskId, SharedPoolItem, MoveDisposition,
                                      RemoteFileToken cancel) override {
    cancel->check();
    calls.push_back("start");
    ids.push_back(taskId);
    if (startRefused) throw RemoteApiFailure(kTaskInvalid, *startRefused);
    SharedDeleteTask task = taskNow();
    co_return task;
  }

  QCoro::Task<void> update(QString taskId, SharedDeleteUpdate update, RemoteFileToken cancel,
                           std::optional<QString> digestGiven, std::optional<SharedDeleteReceipt>,
                           std::optional<QString>) override {
    cancel->check();
    ids.push_back(taskId);
    if (update == SharedDeleteUpdate::authorize) {
      calls.push_back("authorize " + digestGiven.value_or("none").toStdString());
      if (onAuthorize) onAuthorize(cancel);
      cancel->check();
      authorized_ = true;
    } else if (update == SharedDeleteUpdate::cancel) {
      calls.push_back("cancel");
      cancelledWithFreshToken = !cancel->isCancelled();
    }
    co_return;
  }

  std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

 private:
  SharedDeleteTask taskNow() {
    SharedDeleteTask task;
    task.id = ids.back();
    if (!authorized_) {
      if (pendingReads < 0 || readsBefore_++ < pendingReads) return task;
      task.status = prepared;
      task.contentDigest = digest;
      return task;
    }
    task.contentDigest = digest;
    if (readyReads < 0 || readsAfter_++ < readyReads) {
      task.status = DeleteStatus::ready;
      return task;
    }
    task.status = ending;
    task.receipt = receipt;
    return task;
  }

  bool authorized_ = false;
  int readsBefore_ = 0;
  int readsAfter_ = 0;
};

class PoolExportTest : public ::testing::Test {
 public:
  void SetUp() override {
    trash.enterDataFolder(root / "data");
    fillShare();
    fs::create_directories(out);
    shareRecord.localId = QStringLiteral("share-1");
    shareRecord.name = QStringLiteral("share");
    shareRecord.path = q(root / "share");
    shareRecord.entryKind = SharedEntryKind::folder;
    folders[shareRecord.localId] = shareRecord;
    makeExporter();
  }
  void TearDown() override {
    exporter.reset();
    trash.restore();
  }

  void fillShare() {
    fs::remove_all(root / "share");
    writeFile(root / "share/a.txt", "alpha");
    writeFile(root / "share/pics/p1.jpg", "first picture");
    writeFile(root / "share/pics/deep/p2.jpg", "second picture");
  }

  void makeExporter() {
    exporter.reset();
    api = std::make_shared<ScriptedDeleteApi>();
    source = std::make_unique<SharedExportSource>(
        [this](const QString& id) -> std::optional<SharedFolder> {
          ++lookups;
          const auto found = folders.find(id);
          if (found == folders.end()) return std::nullopt;
          return found->second;
        },
        // The window host's trash: moved only while it is still the item that was seen.
        test_support::recycleIfUnchanged, test_receiving::resolver());
    exporter = std::make_unique<SharedPoolExport>(
        [this] { return key; }, *source,
        [this]() -> std::shared_ptr<SharedDeleteApi> {
          ++clientsMade;
          return api;
        },
        [this](SharedPoolItem, QString path, RemoteFileToken cancel) -> QCoro::Task<std::optional<QString>> {
          cancel->check();
          downloadedTo.push_back(path);
          std::optional<QString> written = onDownload(fs::path(path.toStdString()));
          co_return written;
        },
        [this](SharedFolder share, QString relative) -> QCoro::Task<void> {
          moved.emplace_back(share.localId.toStdString(), relative.toStdString());
          if (catalogueFails) throw RemoteFilesFailure("共享列表写入失败");
          co_return;
        },
        clock);
  }

  // A local item as the pool lists it: with the file's size and time when it is one.
  SharedPoolItem local(const QString& relative, bool directory) const {
    SharedPoolItem item;
    item.device.deviceId = QStringLiteral("this-computer");
    item.folder.folderId = 1;
    item.folder.localId = shareRecord.localId;
    item.folder.name = shareRecord.name;
    if (!relative.isEmpty()) {
      RemoteComputerFileEntry entry;
      entry.folderId = 1;
      entry.relativePath = relative;
      entry.name = q(fs::path(relative.toStdString()).filename());
      entry.isDirectory = directory;
      if (!directory) {
        const FileIdentityStamp stamp = sharedExportStamp(root / "share" / relative.toStdString(), false);
        entry.size = stamp.size;
        entry.modifiedAt = QDateTime::fromMSecsSinceEpoch(stamp.mtimeMs, Qt::UTC);
      }
      item.entry = entry;
    }
    item.share = shareRecord;
    return item;
  }

  // An item of another computer's share.
  SharedPoolItem remote(bool canDelete) const {
    SharedPoolItem item;
    item.device.computerId = 7;
    item.device.deviceId = QStringLiteral("other-computer");
    item.device.remoteDeleteEntry = canDelete;
    item.folder.folderId = 9;
    item.folder.computerId = 7;
    item.folder.localId = QStringLiteral("their-share");
    item.folder.name = QStringLiteral("Their share");
    RemoteComputerFileEntry entry;
    entry.computerId = 7;
    entry.folderId = 9;
    entry.relativePath = QStringLiteral("docs/report.txt");
    entry.name = QStringLiteral("report.txt");
    entry.size = static_cast<std::int64_t>(remoteBytes.size());
    item.entry = entry;
    return item;
  }

  SharedExportTarget targetAt(const fs::path& path) const {
    const std::optional<SharedExportTarget> target = SharedExportTarget::inspect(q(path));
    if (!target) throw std::runtime_error("no target at " + path.string());
    return *target;
  }

  // The content digest that a faithful copy of these bytes has.
  std::string digestOf(const std::string& bytes) const {
    writeFile(root / "reference/file", bytes);
    RemoteFileCancellation never;
    return snapshotSharedExport(root / "reference/file", never, false).digest;
  }

  // Runs one export to its end, moving the manual clock on whenever the export waits on it:
  // "done: <text>", "failed: <message>" or "cancelled".
  std::string outcome(QCoro::Task<QString> task) {
    auto running = inBackground(std::move(task));
    const bool ended = spinUntil([&] {
      if (!running->done && !clock.pendingDelays().empty()) clock.advance(SharedPoolExport::kPoll);
      return running->done;
    });
    if (!ended) return "hung";
    if (!running->failure) return "done: " + running->result->toStdString();
    const std::string failure = failureOf(running->failure);
    return failure == "cancelled" ? failure : "failed: " + failure;
  }

  std::string write(const SharedPoolItem& item, const fs::path& target, bool move,
                    MoveDisposition disposition = MoveDisposition::permanent, std::optional<QString> name = {}) {
    const SharedExportTarget chosen = targetAt(target);
    return outcome(exporter->write(item, chosen, std::make_shared<RemoteFileCancellation>(), disposition, move,
                                   name.value_or(q(target.filename()))));
  }

  // Staging folders and set-aside items left anywhere under the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".shared-archive-") || name.starts_with(SharedExportSource::kMovePrefix)) {
        found.push_back(fs::relative(it->path(), root).string());
      }
    }
    return found;
  }

  void emptyOut() {
    fs::remove_all(out);
    fs::create_directories(out);
  }

  TempDir temp;
  fs::path root = fs::canonical(temp.path());
  fs::path out = root / "out";
  SharedFolder shareRecord;
  std::map<QString, SharedFolder> folders;
  int lookups = 0;
  QString key = QStringLiteral("account-1");
  ManualClock clock;
  std::shared_ptr<ScriptedDeleteApi> api;
  int clientsMade = 0;
  std::string remoteBytes = "the report, as the other computer has it";
  std::function<std::optional<QString>(const fs::path&)> onDownload = [this](const fs::path& path) {
    writeFile(path, remoteBytes);
    return std::optional<QString>(q(path));
  };
  std::vector<QString> downloadedTo;
  std::vector<std::pair<std::string, std::string>> moved;
  bool catalogueFails = false;
  std::unique_ptr<SharedExportSource> source;
  std::unique_ptr<SharedPoolExport> exporter;

 private:
  test_support::PrivateTrash trash;
};

TEST_F(PoolExportTest, CopiesAndMovesThisComputersItems) {
  struct Case {
    const char* what;
    QString relative;
    bool directory;
    std::string name;
    bool move;
    MoveDisposition disposition;
    bool catalogueFails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a copy of a file", "a.txt", false, "a.txt", false, MoveDisposition::trash, false, "done: 已复制「a.txt」"},
      {"a copy of a folder", "pics", true, "pics", false, MoveDisposition::trash, false, "done: 已复制「pics」"},
      {"a copy of the share itself", "", true, "share", false, MoveDisposition::trash, false, "done: 已复制「share」"},
      {"a file moved to the trash", "a.txt", false, "a.txt", true, MoveDisposition::trash, false,
       "done: 已移动「a.txt」"},
      {"a folder moved to the trash", "pics", true, "pics", true, MoveDisposition::trash, false,
       "done: 已移动「pics」"},
      {"a file moved for good", "a.txt", false, "a.txt", true, MoveDisposition::permanent, false,
       "done: 已移动「a.txt」"},
      {"a folder moved for good", "pics", true, "pics", true, MoveDisposition::permanent, false,
       "done: 已移动「pics」"},
      {"a move the catalogue did not take", "a.txt", false, "a.txt", true, MoveDisposition::permanent, true,
       "done: 文件已移动，共享列表暂未更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillShare();
    emptyOut();
    fs::remove_all(root / "data/Trash");
    moved.clear();
    catalogueFails = c.catalogueFails;
    const fs::path item = root / "share" / c.relative.toStdString();
    const auto before = contentOf(item, c.directory);

    EXPECT_EQ(write(local(c.relative, c.directory), out / c.name, c.move, c.disposition), c.expected);

    const fs::path written = out / c.name;
    EXPECT_EQ(contentOf(written, c.directory), before);
    EXPECT_EQ(fs::exists(item), !c.move);
    const fs::path trashed = root / "data/Trash/files" / c.name;
    EXPECT_EQ(fs::exists(trashed), c.move && c.disposition == MoveDisposition::trash);
    if (fs::exists(trashed)) {
      EXPECT_EQ(contentOf(trashed, c.directory), before);
      EXPECT_TRUE(fs::exists(root / "data/Trash/info" / (c.name + ".trashinfo")));
    }
    using Moved = std::vector<std::pair<std::string, std::string>>;
    const Moved told = c.move ? Moved{{"share-1", c.relative.toStdString()}} : Moved{};
    EXPECT_EQ(moved, told);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(clientsMade, 0);
  }
}

TEST_F(PoolExportTest, RefusalsLeaveTheSourceAndTheTarget) {
  fs::create_directory_symlink(root / "share/pics/deep", root / "alias");
  struct Case {
    const char* what;
    QString relative;
    bool directory;
    fs::path target;
    std::optional<QString> name;
    // Runs once the target was chosen.
    std::function<void(PoolExportTest&, SharedPoolItem&)> after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a name other than the target's",
       "a.txt",
       false,
       out / "a.txt",
       "b.txt",
       {},
       "failed: 目标已有同名文件或文件夹"},
      {"a name already taken",
       "a.txt",
       false,
       out / "a.txt",
       {},
       [](PoolExportTest& t, SharedPoolItem&) { writeFile(t.out / "a.txt", "theirs"); },
       "failed: 目标已有同名文件或文件夹"},
      {"a target folder replaced after it was chosen",
       "a.txt",
       false,
       out / "a.txt",
       {},
       [](PoolExportTest& t, SharedPoolItem&) {
         fs::create_directories(t.root / "out-new");
         fs::remove_all(t.out);
         fs::rename(t.root / "out-new", t.out);
       },
       "failed: 目标文件夹已变化"},
      {"a source whose size changed since the listing",
       "a.txt",
       false,
       out / "a.txt",
       {},
       [](PoolExportTest&, SharedPoolItem& item) { item.entry->size += 1; },
       "failed: 原文件已变化或已停止共享"},
      {"a source whose time changed since the listing",
       "a.txt",
       false,
       out / "a.txt",
       {},
       [](PoolExportTest&, SharedPoolItem& item) { item.entry->modifiedAt = item.entry->modifiedAt->addSecs(-60); },
       "failed: 原文件已变化或已停止共享"},
      {"a share no longer shared",
       "a.txt",
       false,
       out / "a.txt",
       {},
       [](PoolExportTest& t, SharedPoolItem&) { t.folders.clear(); },
       "failed: 原文件已变化或已停止共享"},
      {"a folder onto itself", "pics", true, root / "share/pics", {}, {}, "failed: 不能写入原位置或源项目的子目录"},
      {"a folder into its own subfolder",
       "pics",
       true,
       root / "share/pics/deep/pics",
       {},
       {},
       "failed: 不能写入原位置或源项目的子目录"},
      {"a folder into its subfolder through a link",
       "pics",
       true,
       root / "alias/pics",
       {},
       {},
       "failed: 不能写入原位置或源项目的子目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillShare();
    emptyOut();
    folders[shareRecord.localId] = shareRecord;
    const auto shared = tree(root / "share");
    SharedPoolItem item = local(c.relative, c.directory);
    const SharedExportTarget target = targetAt(c.target);
    if (c.after) c.after(*this, item);
    const auto outBefore = tree(out);
    lookups = 0;

    EXPECT_EQ(outcome(exporter->write(item, target, std::make_shared<RemoteFileCancellation>(),
                                      MoveDisposition::permanent, true, c.name.value_or(q(c.target.filename())))),
              c.expected);

    EXPECT_EQ(tree(root / "share"), shared);
    EXPECT_EQ(tree(out), outBefore);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(moved.empty());
    // A wrong name is refused before the catalogue is even asked for the share.
    if (c.name) {
      EXPECT_EQ(lookups, 0);
    }
  }
}

TEST_F(PoolExportTest, MovesOutOfAnotherComputerFollowItsDeleteTask) {
  struct Case {
    const char* what;
    bool canDelete;
    int pendingReads;
    DeleteStatus prepared;
    bool digestMatches;
    int readyReads;
    DeleteStatus ending;
    std::optional<SharedDeleteReceipt> receipt;
    std::string expected;
    bool copyKept;
  };
  const std::string timeout = "来源设备响应超时，未能确认原文件已移除";
  const std::vector<Case> cases = {
      {"a device that cannot delete",
       false,
       1,
       DeleteStatus::prepared,
       true,
       1,
       DeleteStatus::deleted,
       {},
       "failed: 来源设备暂不支持移动，请选择复制",
       false},
      {"a task pending for 180 s",
       true,
       -1,
       DeleteStatus::prepared,
       true,
       1,
       DeleteStatus::deleted,
       {},
       "failed: " + timeout,
       false},
      {"a task that ended instead of being prepared",
       true,
       2,
       DeleteStatus::cancelled,
       true,
       1,
       DeleteStatus::deleted,
       {},
       "failed: 原文件已变化或已停止共享",
       false},
      {"a copy unlike the prepared item",
       true,
       2,
       DeleteStatus::prepared,
       false,
       1,
       DeleteStatus::deleted,
       {},
       "failed: 副本校验失败，原文件已保留",
       false},
      {"a source that never confirms",
       true,
       0,
       DeleteStatus::prepared,
       true,
       -1,
       DeleteStatus::deleted,
       {},
       "done: 副本已保存。" + timeout,
       true},
      {"a source that changed", true, 0, DeleteStatus::prepared, true, 3, DeleteStatus::failed,
       SharedDeleteReceipt::sourceChanged, "done: 副本已保存。原文件已变化或已停止共享", true},
      {"a source that could not delete", true, 0, DeleteStatus::prepared, true, 0, DeleteStatus::failed,
       SharedDeleteReceipt::deleteFailed, "done: 副本已保存。来源设备未能删除原文件", true},
      {"a source that deleted the item", true, 3, DeleteStatus::prepared, true, 3, DeleteStatus::deleted,
       SharedDeleteReceipt::deleted, "done: 已移动「report.txt」", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyOut();
    makeExporter();
    api->pendingReads = c.pendingReads;
    api->prepared = c.prepared;
    api->digest = QString::fromStdString(digestOf(c.digestMatches ? remoteBytes : "something else"));
    api->readyReads = c.readyReads;
    api->ending = c.ending;
    api->receipt = c.receipt;
    const QDateTime started = clock.now();

    EXPECT_EQ(write(remote(c.canDelete), out / "report.txt", true), c.expected);

    EXPECT_EQ(fs::exists(out / "report.txt"), c.copyKept);
    if (c.copyKept) {
      EXPECT_EQ(readFile(out / "report.txt"), remoteBytes);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (!c.canDelete) {
      EXPECT_TRUE(api->calls.empty());
      continue;
    }
    EXPECT_EQ(api->calls.front(), "start");
    // One task id of the random kind for every call of this move.
    ASSERT_FALSE(api->ids.empty());
    EXPECT_EQ(QUuid(api->ids.front()).version(), QUuid::Random);
    EXPECT_EQ(std::count(api->ids.begin(), api->ids.end(), api->ids.front()),
              static_cast<std::ptrdiff_t>(api->ids.size()));
    // The authorize carries the digest of the published copy, which a faithful copy shares.
    EXPECT_EQ(api->count("authorize " + digestOf(remoteBytes)), c.copyKept ? 1u : 0u);
    const bool deleted = c.ending == DeleteStatus::deleted && c.readyReads >= 0 && c.copyKept;
    EXPECT_EQ(api->count("cancel"), deleted ? 0u : 1u);
    if (!deleted) {
      EXPECT_TRUE(api->cancelledWithFreshToken);
    }
    if (c.pendingReads < 0) {
      // A read at the start and after every 500 ms pause while less than 180 s have passed.
      EXPECT_EQ(api->count("status"), 360u);
      EXPECT_EQ(started.msecsTo(clock.now()), 180'000);
    }
  }
}

TEST_F(PoolExportTest, CopiesFromAnotherComputerGoThroughTheStagingFolder) {
  struct Case {
    const char* what;
    std::function<std::optional<QString>(PoolExportTest&, const fs::path&)> download;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a complete download", {}, "done: 已复制「report.txt」"},
      {"a download that ended without a file", [](PoolExportTest&, const fs::path&) { return std::nullopt; },
       "failed: 目标副本未完整下载"},
      {"a download to another path",
       [](PoolExportTest& t, const fs::path& path) {
         writeFile(path.parent_path() / "report (1).txt", t.remoteBytes);
         return std::optional<QString>(q(path.parent_path() / "report (1).txt"));
       },
       "failed: 目标副本未完整下载"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyOut();
    downloadedTo.clear();
    const auto saved = onDownload;
    if (c.download) onDownload = [this, &c](const fs::path& path) { return c.download(*this, path); };
    EXPECT_EQ(write(remote(true), out / "report.txt", false), c.expected);
    onDownload = saved;
    ASSERT_EQ(downloadedTo.size(), 1u);
    const fs::path staged(downloadedTo.front().toStdString());
    EXPECT_EQ(staged.filename(), "report.txt");
    EXPECT_EQ(staged.parent_path().parent_path(), out);
    EXPECT_TRUE(staged.parent_path().filename().string().starts_with(".shared-archive-"));
    EXPECT_EQ(fs::exists(out / "report.txt"), c.download == nullptr);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // A copy never asks the other computer for a task.
  EXPECT_EQ(clientsMade, 0);
}

TEST_F(PoolExportTest, AStagingFolderSwappedMeanwhileIsNotDeleted) {
  onDownload = [this](const fs::path& path) {
    writeFile(path, remoteBytes);
    fs::rename(path.parent_path(), root / "set-aside");
    writeFile(path.parent_path() / "theirs.txt", "not the export's");
    return std::optional<QString>(q(path));
  };
  const std::string result = write(remote(true), out / "report.txt", false);
  EXPECT_TRUE(result.starts_with("failed: ")) << result;
  EXPECT_FALSE(fs::exists(out / "report.txt"));
  ASSERT_EQ(downloadedTo.size(), 1u);
  const fs::path swapped = fs::path(downloadedTo.front().toStdString()).parent_path();
  EXPECT_EQ(readFile(swapped / "theirs.txt"), "not the export's");
  EXPECT_EQ(readFile(root / "set-aside/report.txt"), remoteBytes);
}

TEST_F(PoolExportTest, CancellingOrSigningOutEndsTheExport) {
  struct Case {
    const char* what;
    // Runs while the other computer's file is being downloaded, or in the authorize.
    std::function<void(PoolExportTest&)> inDownload;
    std::function<void(PoolExportTest&, const RemoteFileToken&)> inAuthorize;
    std::string expected;
    bool copyKept;
    std::size_t cancels;
  };
  const std::vector<Case> cases = {
      {"a sign-out during the download", [](PoolExportTest& t) { t.key.clear(); }, {}, "cancelled", false, 0},
      {"an account switch during the download",
       [](PoolExportTest& t) { t.key = "account-2"; },
       {},
       "cancelled",
       false,
       0},
      {"a cancel once the copy was published",
       {},
       [](PoolExportTest&, const RemoteFileToken& cancel) { cancel->cancel(); },
       "done: 副本已保存。未能确认原文件已移除",
       true,
       1},
      {"a sign-out once the copy was published",
       {},
       [](PoolExportTest& t, const RemoteFileToken&) { t.key.clear(); },
       "done: 副本已保存。未能确认原文件已移除",
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyOut();
    key = QStringLiteral("account-1");
    makeExporter();
    api->digest = QString::fromStdString(digestOf(remoteBytes));
    api->readyReads = -1;
    onDownload = [this, &c](const fs::path& path) {
      if (c.inDownload) c.inDownload(*this);
      writeFile(path, remoteBytes);
      return std::optional<QString>(q(path));
    };
    if (c.inAuthorize) api->onAuthorize = [this, &c](const RemoteFileToken& cancel) { c.inAuthorize(*this, cancel); };

    EXPECT_EQ(write(remote(true), out / "report.txt", true), c.expected);

    EXPECT_EQ(fs::exists(out / "report.txt"), c.copyKept);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The task is called off only for the account that made it.
    EXPECT_EQ(api->count("cancel"), c.cancels);
    if (c.cancels) {
      EXPECT_TRUE(api->cancelledWithFreshToken);
    }
  }
  // Nothing starts for a signed-out account.
  key.clear();
  EXPECT_EQ(write(local("a.txt", false), out / "a.txt", false), "cancelled");
  EXPECT_FALSE(fs::exists(out / "a.txt"));
}

TEST_F(PoolExportTest, StopAndTeardownWithExportsInFlight) {
  struct Case {
    const char* what;
    bool remoteMove;
    bool destroy;  // else stop
    std::size_t cancels;
  };
  const std::vector<Case> cases = {
      {"a stop while a task is awaited", true, false, 1},
      {"a teardown while a task is awaited", true, true, 0},
      {"a teardown while a local copy begins", false, true, 0},
      {"a stop while a local copy begins", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillShare();
    emptyOut();
    makeExporter();
    api->pendingReads = -1;
    const auto shared = tree(root / "share");
    // A local copy's first step waits in the pool, so that the stop comes while it begins.
    std::optional<BusyPool> held;
    if (!c.remoteMove) held.emplace();
    auto running = inBackground(exporter->write(c.remoteMove ? remote(true) : local("pics", true),
                                                targetAt(out / (c.remoteMove ? "report.txt" : "pics")),
                                                std::make_shared<RemoteFileCancellation>(), MoveDisposition::permanent,
                                                true, c.remoteMove ? "report.txt" : "pics"));
    if (c.remoteMove) {
      ASSERT_TRUE(spinUntil([&] { return api->count("status") >= 1 && !clock.pendingDelays().empty(); }));
    }
    if (c.destroy) {
      exporter.reset();
    } else {
      exporter->stop();
    }
    held.reset();
    const std::size_t reads = api->count("status");
    ASSERT_TRUE(spinUntil([&] { return running->done; }));
    EXPECT_EQ(failureOf(running->failure), "cancelled");
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(api->count("status"), reads);
    EXPECT_EQ(api->count("cancel"), c.cancels);
    EXPECT_TRUE(clock.pendingDelays().empty());
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{}));
    EXPECT_EQ(tree(root / "share"), shared);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A target on a small file system of its own, in a mount namespace of a child run of this test
// (the mount is seen by every thread there, and ends with the child).
TEST_F(PoolExportTest, AFullDiskLosesNothing) {
  if (!std::getenv(kPrivateMounts)) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    testing_support::ChildProcess::Options options;
    options.env[kPrivateMounts] = "1";
    options.pipeStdin = false;
    options.captureStderr = true;
    const fs::path unshare = "/usr/bin/unshare";
    if (!fs::exists(unshare)) GTEST_SKIP() << "no " << unshare;
    testing_support::ChildProcess child(
        {unshare.string(), "--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(), filter},
        options);
    const std::string output = child.readAll(std::chrono::seconds(120));
    const std::optional<int> code = child.wait(std::chrono::seconds(10));
    if (output.find("[ RUN      ]") == std::string::npos) {
      GTEST_SKIP() << "no private mount namespace here: " << child.stderrText();
    }
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_EQ(code, 0) << output << child.stderrText();
    return;
  }
  if (::mount("tmpfs", out.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  writeFile(root / "share/big/one.bin", std::string(200 * 1024, 'a'));
  writeFile(root / "share/big/two.bin", std::string(200 * 1024, 'b'));
  const auto shared = tree(root / "share");
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    EXPECT_EQ(write(local("big", true), out / "big", move), "failed: 目标写入失败，请检查权限和剩余空间");
    EXPECT_EQ(tree(root / "share"), shared);
    EXPECT_EQ(test_support::names(out), std::vector<std::string>{});
  }
  ::umount2(out.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace velmora
