// This computer's shares against the local service stand-in: adding, publishing (folder record
// and manifest, or file record), re-syncing after uploads, cancelling, removing, and inbox items
// shared automatically. Timers run on a hand-moved clock.
#include "application/sharing/catalog_sync_coordinator.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "application/inbox/inbox_auto_share.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

class NoPicker : public SharePicker {
 public:
  std::optional<QString> next;
  std::optional<Completer<>> gate;
  QCoro::Task<std::optional<QString>> pickFolder(QString) override { return answer(); }
  QCoro::Task<std::optional<QString>> pickFile(QString) override { return answer(); }

 private:
  QCoro::Task<std::optional<QString>> answer() {
    if (gate) {
      Completer<> g = *gate;
      co_await g;
    }
    std::optional<QString> picked = next;
    co_return picked;
  }
};

class RecordingBookmarks : public SharedFolderBookmarkStore {
 public:
  QStringList calls;
  QCoro::Task<void> record(QString key, QString) override {
    calls << "record:" + key;
    co_return;
  }
  QCoro::Task<void> release(QString key) override {
    calls << "release:" + key;
    co_return;
  }
  QCoro::Task<void> forget(QString key) override {
    calls << "forget:" + key;
    co_return;
  }
};

class CatalogSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    SharedFileResolver resolver{SensitiveLocations{}};
    sharing = std::make_unique<SharingApi>(api->httpClientProvider(), resolver);
    prefs = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    catalog = std::make_unique<LocalFolderCatalog>(*prefs, bookmarks, picker, resolver);
    CatalogSyncCoordinator::Collaborators c;
    c.folders = sharing.get();
    c.manifests = sharing.get();
    c.heartbeat = [this]() -> QCoro::Task<void> {
      ++heartbeats;
      co_return;
    };
    c.cancelFolderTransfers = [this](QString id) { cancelledTransfers << id; };
    c.catalog = catalog.get();
    c.acceptsArrival = [](const InboxItem& item) {
      return fs::exists(item.path.toStdString()) &&
             fs::path(item.path.toStdString()).parent_path() == fs::path(item.root.toStdString());
    };
    c.reveal = [this](const QString& path, bool select) {
      revealed << (select ? "select:" : "open:") + path;
      return true;
    };
    c.permitsPublicShare = [this](const SharedFolder& share) { return share.path != refusedPublicPath; };
    c.resolver = resolver;
    c.clock = &clock;
    coordinator = std::make_unique<CatalogSyncCoordinator>(std::move(c));
    awaitTask(coordinator->initialize(scope));
  }
  void TearDown() override { awaitTask(coordinator->stop()); }
  QString p(const std::string& name) const { return QString::fromStdString((dir / name).string()); }
  ordered_json recordOf(const QString& localId) {
    for (const auto& r : standIn.sharedFolders()) {
      if (r["local_id"] == localId.toStdString()) return r;
    }
    return nullptr;
  }
  std::size_t requestsTo(const char* path) { return standIn.requestsTo(path).size(); }
  // A shared folder of 451 files, changed since it was published, whose manifest batches answer
  // slowly: the sync started here is still at its first batch for a while.
  QCoro::Task<FolderSyncOutcome> syncHeldAtFirstBatch() {
    for (int i = 0; i < 450; ++i) writeFile(dir / "big" / ("f" + std::to_string(i)), "x");
    awaitTask(coordinator->addPaths({p("big")}));
    writeFile(dir / "big/new", "y");
    ScriptedReply slow = ScriptedReply::json(200, {{"data", ordered_json::object()}});
    slow.delay = std::chrono::milliseconds(200);
    standIn.script("POST", "/warehouse/computers/files/manifests/batch", slow);
    standIn.clearRequests();
    return coordinator->syncFolder(coordinator->folders()[0]);
  }

  ServiceStandIn standIn;
  TempDir dir;
  ManualClock clock;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharingApi> sharing;
  std::unique_ptr<PreferencesStore> prefs;
  RecordingBookmarks bookmarks;
  NoPicker picker;
  std::unique_ptr<LocalFolderCatalog> catalog;
  std::unique_ptr<CatalogSyncCoordinator> coordinator;
  AssistantScope scope{"prod", "7", "dev-1"};
  int heartbeats = 0;
  QString refusedPublicPath;
  QStringList cancelledTransfers;
  QStringList revealed;
};

TEST_F(CatalogSyncTest, DroppedPathsAreAddedAndPublishedOneAfterAnother) {
  for (int i = 0; i < 450; ++i) writeFile(dir / "photos" / ("p" + std::to_string(i) + ".jpg"), "jpg");
  writeFile(dir / "docs/a.txt", "a");
  writeFile(dir / "report.pdf", "pdfpdf");
  awaitTask(coordinator->addPaths({p("photos"), p("docs"), p("report.pdf"), p("photos")}));
  auto list = coordinator->folders();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "report.pdf");
  EXPECT_EQ(list[2].name, "photos");
  EXPECT_EQ(heartbeats, 3);
  EXPECT_FALSE(coordinator->busy());
  // The folder: its record, sent again with the counts once the first scan has counted them,
  // and its manifest.
  const SharedFolder photos = list[2];
  EXPECT_EQ(photos.syncStatus, "ready");
  EXPECT_EQ(photos.fileCount, 450);
  EXPECT_EQ(photos.totalBytes, 1350);
  EXPECT_TRUE(photos.lastSyncedAt.has_value());
  EXPECT_EQ(recordOf(photos.localId)["file_count"], 450);
  EXPECT_EQ(recordOf(photos.localId)["total_bytes"], 1350);
  auto manifest = standIn.committedManifest(photos.localId);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 450u);
  EXPECT_EQ(manifest->batches, 3);
  // The file: one file record.
  EXPECT_EQ(list[0].syncStatus, "ready");
  EXPECT_EQ(list[0].totalBytes, 6);
  EXPECT_EQ(recordOf(list[0].localId)["entry_kind"], "file");
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("文件已共享"));
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(coordinator->statusMessage(), "");
  // The list is stored for the account.
  auto stored = awaitTask(catalog->load(scope));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].fileCount, 450);

  // A second sync of the unchanged folder: begin alone, "目录没有变化".
  standIn.clearRequests();
  EXPECT_EQ(awaitTask(coordinator->syncFolder(coordinator->folders()[2])), FolderSyncOutcome::unchanged);
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/batch"), 0u);
  EXPECT_EQ(requestsTo("/warehouse/computers/folders"), 1u) << "unchanged counts are not sent again";
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("目录没有变化"));
  EXPECT_EQ(recordOf(photos.localId)["file_count"], 450);  // the last publication's counts
}

TEST_F(CatalogSyncTest, OverlappingAndRefusedPaths) {
  fs::create_directories(dir / "root/inner");
  awaitTask(coordinator->addPaths({p("root")}));
  ASSERT_EQ(coordinator->folders().size(), 1u);
  for (const char* overlapping : {"root/inner", "root"}) {
    awaitTask(coordinator->addPaths({p(overlapping)}));
    EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("这个项目或其上级／子目录已在共享列表中")) << overlapping;
  }
  awaitTask(coordinator->addPaths({p("missing")}));
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("无法访问所选项目，请重新选择"));
  EXPECT_EQ(coordinator->folders().size(), 1u);
  // A warning stays until replaced.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("无法访问所选项目，请重新选择"));
}

TEST_F(CatalogSyncTest, RemovingWithdrawsTheShareOrKeepsItWhenTheServiceFails) {
  fs::create_directories(dir / "a");
  awaitTask(coordinator->addPaths({p("a")}));
  SharedFolder share = coordinator->folders().at(0);
  ASSERT_FALSE(recordOf(share.localId).is_null());

  standIn.script("DELETE", "/warehouse/computers/folders/" + share.localId, ScriptedReply::json(500, {}));
  awaitTask(coordinator->removeFolder(share));
  EXPECT_EQ(coordinator->folders().size(), 1u);
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("移除失败，请稍后重试"));
  standIn.clearScripts();

  SharedFolder stale = share;
  stale.path = p("elsewhere");
  awaitTask(coordinator->removeFolder(stale));
  EXPECT_EQ(coordinator->folders().size(), 1u);

  awaitTask(coordinator->removeFolder(share));
  EXPECT_TRUE(coordinator->folders().empty());
  EXPECT_TRUE(recordOf(share.localId).is_null());
  EXPECT_FALSE(standIn.committedManifest(share.localId));
  EXPECT_EQ(cancelledTransfers, QStringList{share.localId});
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("已停止共享，电脑中的原文件保留"));
  EXPECT_TRUE(awaitTask(catalog->load(scope)).empty());
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(coordinator->statusMessage(), "");
}

TEST_F(CatalogSyncTest, UnavailableFolderSendsNothing) {
  fs::create_directories(dir / "disk");
  awaitTask(coordinator->addPaths({p("disk")}));
  fs::remove(dir / "disk");
  standIn.clearRequests();
  heartbeats = 0;
  EXPECT_EQ(awaitTask(coordinator->syncFolder(coordinator->folders()[0])), FolderSyncOutcome::failed);
  EXPECT_TRUE(standIn.requests().empty());
  EXPECT_EQ(heartbeats, 0);
  EXPECT_EQ(coordinator->folders()[0].syncStatus, "unavailable");
  EXPECT_EQ(coordinator->folders()[0].syncError, QStringLiteral("文件夹不可用，请连接磁盘或重新授权"));
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("文件夹不可用，请连接磁盘或重新授权"));
}

TEST_F(CatalogSyncTest, CancellingDuringTheBatchUploadKeepsTheLastPublication) {
  auto sync = syncHeldAtFirstBatch();
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/warehouse/computers/files/manifests/batch") == 1; }));
  EXPECT_TRUE(coordinator->busy());
  EXPECT_EQ(awaitTask(coordinator->syncFolder(coordinator->folders()[0])), FolderSyncOutcome::cancelled);
  coordinator->cancelSync();
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("正在取消同步"));
  EXPECT_EQ(awaitTask(std::move(sync)), FolderSyncOutcome::cancelled);
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/abort"), 1u);
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/commit"), 0u);
  EXPECT_EQ(coordinator->folders()[0].syncStatus, "cancelled");
  EXPECT_EQ(coordinator->folders()[0].syncError, QStringLiteral("同步已取消"));
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("同步已取消，保留上次目录"));
  EXPECT_EQ(standIn.committedManifest(coordinator->folders()[0].localId)->files.size(), 450u);
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(coordinator->statusMessage(), "");
}

TEST_F(CatalogSyncTest, UploadsIntoSharesAreResyncedOnce350msAfterTheLast) {
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  awaitTask(coordinator->addPaths({p("one"), p("two")}));
  SharedFolder two = coordinator->folders()[0];
  SharedFolder one = coordinator->folders()[1];
  standIn.clearRequests();
  for (int i = 0; i < 5; ++i) {
    coordinator->syncAfterUpload(one);
    clock.advance(std::chrono::milliseconds(100));
  }
  coordinator->syncAfterUpload(two);
  EXPECT_TRUE(standIn.requests().empty());
  clock.advance(std::chrono::milliseconds(349));
  EXPECT_TRUE(standIn.requests().empty());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(
      spinUntil([&] { return !coordinator->busy() && requestsTo("/warehouse/computers/files/manifests/begin") == 1; }));
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/files/manifests/begin")[0].json()["local_id"],
            one.localId.toStdString());
  clock.advance(std::chrono::milliseconds(350));
  ASSERT_TRUE(
      spinUntil([&] { return !coordinator->busy() && requestsTo("/warehouse/computers/files/manifests/begin") == 2; }));
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/files/manifests/begin")[1].json()["local_id"],
            two.localId.toStdString());
  // A file share is never re-synced this way.
  writeFile(dir / "f.txt", "f");
  awaitTask(coordinator->addPaths({p("f.txt")}));
  standIn.clearRequests();
  coordinator->syncAfterUpload(coordinator->folders()[0]);
  clock.advance(std::chrono::seconds(1));
  QCoreApplication::processEvents();
  EXPECT_TRUE(standIn.requests().empty());
}

TEST_F(CatalogSyncTest, OpeningASharedFileSelectsIt) {
  writeFile(dir / "x/file.txt", "f");
  awaitTask(coordinator->addPaths({p("x/file.txt")}));
  awaitTask(coordinator->openFolder(coordinator->folders()[0]));
  EXPECT_EQ(revealed, QStringList{"select:" + p("x/file.txt")});
  fs::remove_all(dir / "x");
  awaitTask(coordinator->openFolder(coordinator->folders()[0]));
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("无法打开此文件夹，请检查本地路径或重新授权"));
}

TEST_F(CatalogSyncTest, InboxItemsAreSharedInArrivalOrder) {
  const QString account = QString::fromStdString(scope.storageKey());
  fs::create_directories(dir / "inbox/sub");
  for (const char* name : {"inbox/1.txt", "inbox/2.txt", "inbox/3.txt", "inbox/sub/4.txt"}) writeFile(dir / name, name);
  InboxAutoShare inbox(*coordinator);
  inbox.receive({account, SharedEntryKind::file, p("inbox/1.txt"), p("inbox")});  // not started: dropped
  inbox.start();
  heartbeats = 0;
  inbox.receive({account, SharedEntryKind::file, p("inbox/1.txt"), p("inbox")});
  inbox.receive({account, SharedEntryKind::file, p("inbox/2.txt"), p("inbox")});
  inbox.receive({account, SharedEntryKind::file, p("inbox/2.txt"), p("inbox")});
  inbox.receive({"prod:8:dev-1", SharedEntryKind::file, p("inbox/3.txt"), p("inbox")});
  inbox.receive({account, SharedEntryKind::file, p("inbox/sub/4.txt"), p("inbox")});
  ASSERT_TRUE(spinUntil([&] { return !inbox.draining() && inbox.queued() == 0 && !coordinator->busy(); }));
  auto list = coordinator->folders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "2.txt");
  EXPECT_EQ(list[1].name, "1.txt");
  EXPECT_EQ(heartbeats, 0);  // inbox files are published without a heartbeat
  EXPECT_EQ(standIn.sharedFolders().size(), 2u);
  inbox.stop();
  inbox.receive({account, SharedEntryKind::file, p("inbox/3.txt"), p("inbox")});
  QCoreApplication::processEvents();
  EXPECT_EQ(coordinator->folders().size(), 2u);
}

TEST_F(CatalogSyncTest, ReauthorizingKeepsTheIdAndMovesTheShareToTheFront) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  awaitTask(coordinator->addPaths({p("a"), p("b")}));
  SharedFolder a = coordinator->folders()[1];
  picker.next = p("b");
  awaitTask(coordinator->reauthorize(a));
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("无法访问所选项目，请重新选择"));
  picker.next = p("a");
  awaitTask(coordinator->reauthorize(a));
  auto list = coordinator->folders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].localId, a.localId);
  EXPECT_EQ(list[0].syncStatus, "ready");
  EXPECT_EQ(standIn.sharedFolders().size(), 2u);
}

TEST_F(CatalogSyncTest, SigningOutDuringAnAddReleasesThePickAndTouchesNoList) {
  fs::create_directories(dir / "a");
  Completer<> gate;
  picker.gate = gate;
  picker.next = p("a");
  auto add = coordinator->addFolder();
  EXPECT_TRUE(coordinator->busy());
  awaitTask(coordinator->stop());
  gate.complete();
  awaitTask(std::move(add));
  ASSERT_FALSE(bookmarks.calls.isEmpty());
  EXPECT_TRUE(bookmarks.calls.back().startsWith("release:"));
  EXPECT_TRUE(coordinator->folders().empty());
  EXPECT_FALSE(coordinator->busy());
  EXPECT_TRUE(standIn.sharedFolders().empty());
  EXPECT_FALSE(prefs->contains(LocalFolderCatalog::listKey(scope)));
  awaitTask(coordinator->initialize(scope));
}

TEST_F(CatalogSyncTest, AMovedAwayShareIsWithdrawnAfterItsSyncIsCancelled) {
  auto sync = syncHeldAtFirstBatch();
  SharedFolder share = coordinator->folders()[0];
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/warehouse/computers/files/manifests/batch") == 1; }));
  auto moved = coordinator->entryMoved(share, QString());
  ASSERT_TRUE(spinUntil([&] { return !coordinator->busy(); }));
  clock.advance(std::chrono::milliseconds(100));
  awaitTask(std::move(moved));
  EXPECT_EQ(awaitTask(std::move(sync)), FolderSyncOutcome::cancelled);
  EXPECT_TRUE(coordinator->folders().empty());
  EXPECT_TRUE(recordOf(share.localId).is_null());
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("原位置的共享已移除"));
}

TEST_F(CatalogSyncTest, TheReceiveFolderIsNotSharedPublicly) {
  fs::create_directories(dir / "Downloads/inner");
  refusedPublicPath = p("Downloads");
  awaitTask(coordinator->addPaths({p("Downloads")}));
  EXPECT_TRUE(coordinator->folders().empty());
  EXPECT_EQ(coordinator->statusMessage(), QStringLiteral("所选项目与默认接收目录重叠，请先在设置中换一个接收目录"));
  EXPECT_TRUE(bookmarks.calls.back().startsWith("forget:"));
  EXPECT_TRUE(standIn.requests().empty());
  awaitTask(coordinator->addPaths({p("Downloads/inner")}));
  EXPECT_EQ(coordinator->folders().size(), 1u);
}

TEST_F(CatalogSyncTest, AnInboxItemWaitsWhileThePickerIsOpen) {
  const QString account = QString::fromStdString(scope.storageKey());
  writeFile(dir / "inbox/1.txt", "1");
  InboxAutoShare inbox(*coordinator);
  inbox.start();
  Completer<> gate;
  picker.gate = gate;
  auto add = coordinator->addFolder();
  inbox.receive({account, SharedEntryKind::file, p("inbox/1.txt"), p("inbox")});
  QCoreApplication::processEvents();
  EXPECT_EQ(inbox.queued(), 1u);
  EXPECT_TRUE(coordinator->folders().empty());
  gate.complete();  // the user cancels the picker
  awaitTask(std::move(add));
  ASSERT_TRUE(spinUntil([&] { return coordinator->folders().size() == 1 && !coordinator->busy(); }));
  EXPECT_EQ(coordinator->folders()[0].name, "1.txt");
  EXPECT_EQ(inbox.queued(), 0u);
}

}  // namespace
}  // namespace velmora
