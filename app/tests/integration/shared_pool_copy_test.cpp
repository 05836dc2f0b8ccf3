// Pool items copied and sent where the user drops them, computer A's SharedPoolCopy over A's
// real transfer coordinator and queue: local copies between A's shares on disk; B and C as two
// more computers of the account on 127.0.0.1, each with its real LAN file server, incoming
// uploads, shares and receive folder, the service stand-in minting their tickets and upload
// addresses. The pull tasks that make empty folders on a receiver are ended by the test as the
// receiver would (its task receiver is not part of this), and the peer-to-peer road is refused,
// so every remote file goes over the LAN; where B and C offer their LAN archive routes, folders
// travel as one archive. Every road is checked on disk by content.
#include "application/pool/shared_pool_copy.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>

#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "common/tcp_forwarder.h"
#include "common/temp_dir.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/pool_copy_stack.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::failureOf;
using test_support::inBackground;
using test_support::sha256;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;
using Policy = RemoteTransferConflictPolicy;

using test_tickets::kKey;

// Relative path → "dir" or the content's digest; links as "link".
std::map<std::string, std::string> linkTree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      entries[relative] = "link";
      it.disable_recursion_pending();
    } else {
      entries[relative] = it->is_directory() ? "dir" : sha256(readFile(it->path()));
    }
  }
  return entries;
}

// Names left behind by any copy: staging folders and files, partials, temporary folders.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".shared-copy-") || name.starts_with(".download-") || name.ends_with(".partial") ||
        name.starts_with("orvane-copy-") || name.starts_with("orvane-inbox-")) {
      found.push_back(fs::relative(entry.path(), root).string());
    }
  }
  return found;
}

struct PoolCopyTestFolders {
  static RemoteComputerFolder of(const SharedFolder& record, std::int64_t computer, std::int64_t id) {
    RemoteComputerFolder folder;
    folder.folderId = id;
    folder.computerId = computer;
    folder.localId = record.localId;
    folder.name = record.name;
    folder.entryKind = SharedEntryKind::folder;
    return folder;
  }
};

class PoolCopyTest : public ::testing::Test, protected test_pool::PoolCopyStack {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    fs::create_directories(shareA / "dst");
    fs::create_directories(temporary);
    shareRecordA = share("share-a", "A 的共享", shareA);
    sharedA = {shareRecordA};
    deviceA.deviceId = QStringLiteral("device-a");
    deviceA.name = QStringLiteral("A");
    folderA = folderOf(shareRecordA, 0, 0);

    build({.api = api.get(),
           .downloads = dirA.path(),
           .temporary = temporary,
           .afterLocalWrite = [this](const SharedFolder& written) { afterWrites.push_back(written.localId); },
           .isShared =
               [this](const SharedFolder& asked) {
                 for (const SharedFolder& present : sharedA)
                   if (present.localId == asked.localId && present.path == asked.path) return true;
                 return false;
               }});
  }
  void TearDown() override { reset(); }

  static SharedFolder share(const QString& id, const QString& name, const fs::path& path) {
    SharedFolder record;
    record.localId = id;
    record.name = name;
    record.path = QString::fromStdString(path.string());
    record.entryKind = SharedEntryKind::folder;
    return record;
  }
  static RemoteComputerFolder folderOf(const SharedFolder& record, std::int64_t computer, std::int64_t id) {
    return PoolCopyTestFolders::of(record, computer, id);
  }
  static RemoteComputerFileEntry entryOf(const RemoteComputerFolder& folder, const QString& relative, bool directory,
                                         std::int64_t size = 0) {
    RemoteComputerFileEntry entry;
    entry.computerId = folder.computerId;
    entry.folderId = folder.folderId;
    entry.relativePath = relative;
    entry.parentPath = relative.contains('/') ? relative.section('/', 0, -2) : QString();
    entry.name = relative.section('/', -1);
    entry.isDirectory = directory;
    entry.size = size;
    return entry;
  }
  // An item of one of A's shares.
  SharedPoolItem localItem(const QString& relative, bool directory, const SharedFolder& record) const {
    SharedPoolItem item{deviceA, folderOf(record, 0, 0), std::nullopt, record};
    if (!relative.isEmpty()) item.entry = entryOf(item.folder, relative, directory);
    return item;
  }
  SharedPoolItem localItem(const QString& relative, bool directory) const {
    return localItem(relative, directory, shareRecordA);
  }
  ShareCopyTarget localTarget(const QString& destination, const SharedFolder& record) const {
    return ShareCopyTarget{deviceA, folderOf(record, 0, 0), destination, record};
  }
  ShareCopyTarget localTarget(const QString& destination = QStringLiteral("dst")) const {
    return localTarget(destination, shareRecordA);
  }
  QCoro::Task<QString> copyLocal(const QString& relative, bool directory, Policy policy,
                                 const QString& destination = QStringLiteral("dst")) {
    return copy->copy(localItem(relative, directory), localTarget(destination), policy);
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  TempDir dirA;
  fs::path shareA = dirA / "share";
  fs::path temporary = dirA / "tmp";
  SharedFolder shareRecordA;
  std::vector<SharedFolder> sharedA;
  RemoteComputerFileDevice deviceA;
  RemoteComputerFolder folderA;
  std::vector<QString> afterWrites;
};

// ---- local copies ----

TEST_F(PoolCopyTest, LocalCopiesFollowThePolicyAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    QString item;
    bool directory;
    Policy policy;
    const char* failure;                          // nullptr: succeeds
    std::map<std::string, std::string> expected;  // changes in dst beyond what was there
  };
  const std::string alpha = sha256("alpha");
  const std::string old = sha256("old");
  const std::string bee = sha256("bee");
  const std::vector<Case> cases = {
      {"file, rename", "src/a.txt", false, Policy::rename, nullptr, {{"a.txt", old}, {"a (1).txt", alpha}}},
      {"file, overwrite", "src/a.txt", false, Policy::overwrite, nullptr, {{"a.txt", alpha}}},
      {"file, ask", "src/a.txt", false, Policy::ask, "目标已有同名文件", {{"a.txt", old}}},
      {"new file, ask", "src/n.txt", false, Policy::ask, nullptr, {{"a.txt", old}, {"n.txt", sha256("new")}}},
      {"folder, rename",
       "src/album",
       true,
       Policy::rename,
       nullptr,
       {{"a.txt", old},
        {"album", "dir"},
        {"album/old", old},
        {"album (1)", "dir"},
        {"album (1)/b.txt", bee},
        {"album (1)/sub", "dir"},
        {"album (1)/sub/c.txt", alpha},
        {"album (1)/empty", "dir"}}},
      {"folder, overwrite",
       "src/album",
       true,
       Policy::overwrite,
       "目标已有同名文件夹",
       {{"a.txt", old}, {"album", "dir"}, {"album/old", old}}},
      {"folder, ask",
       "src/album",
       true,
       Policy::ask,
       "目标已有同名文件夹",
       {{"a.txt", old}, {"album", "dir"}, {"album/old", old}}},
  };
  writeFile(shareA / "src/a.txt", "alpha");
  writeFile(shareA / "src/n.txt", "new");
  writeFile(shareA / "src/album/b.txt", "bee");
  writeFile(shareA / "src/album/sub/c.txt", "alpha");
  fs::create_directories(shareA / "src/album/empty");
  fs::create_symlink(shareA / "src/a.txt", shareA / "src/album/link.txt");  // never followed
  fs::create_symlink(shareA / "src", shareA / "src/album/sub/up");
  writeFile(shareA / "src/album/CON", "refused name");  // a name other devices cannot take
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shareA / "dst");
    writeFile(shareA / "dst/a.txt", "old");
    if (c.item.startsWith("src/album")) writeFile(shareA / "dst/album/old", "old");
    afterWrites.clear();
    auto task = copyLocal(c.item, c.directory, c.policy);
    if (c.failure) {
      EXPECT_EQ(failureOf(std::move(task)), c.failure);
      EXPECT_TRUE(afterWrites.empty());
    } else {
      EXPECT_EQ(awaitTask(std::move(task), 30'000),
                QStringLiteral("已复制「%1」到「A 的共享」").arg(c.item.section('/', -1)));
      EXPECT_EQ(afterWrites, std::vector<QString>{"share-a"});  // the share is published again
    }
    EXPECT_EQ(linkTree(shareA / "dst"), c.expected);
    EXPECT_TRUE(leftovers(dirA.path()).empty());
    EXPECT_TRUE(transfers->queue().batches().empty());
  }
}

TEST_F(PoolCopyTest, ACopyOntoItselfIntoItsSubtreeOrItsOwnFolderIsRefusedAndWritesNothing) {
  writeFile(shareA / "src/album/sub/deep/c.txt", "c");
  // Other shares overlapping the first: the names differ, the folders are the same.
  const SharedFolder inner = share("inner", "里面", shareA / "src/album/sub");
  const SharedFolder same = share("same", "同一个", shareA / "src/album");
  const SharedFolder holder = share("holder", "上一级", shareA / "src");
  sharedA = {shareRecordA, inner, same, holder};
  const auto before = linkTree(shareA);
  struct Case {
    const char* what;
    ShareCopyTarget target;
  };
  const std::vector<Case> cases = {
      {"into its subtree", localTarget(QStringLiteral("deep"), inner)},
      {"onto itself", localTarget(QString(), same)},
      {"into the folder that holds it", localTarget(QString(), holder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf(copy->copy(localItem("src/album", true), c.target, Policy::rename)),
              "不能复制到项目所在的原位置");
  }
  // Dropped paths are not asked about first: the same refusal.
  EXPECT_EQ(failureOf(copy->external({QString::fromStdString((shareA / "src/album").string())},
                                     localTarget(QStringLiteral("src/album/sub")), Policy::rename)),
            "不能复制到项目所在的原位置");
  EXPECT_EQ(failureOf(copy->external({QString::fromStdString((shareA / "src/album/sub/deep/c.txt").string())},
                                     localTarget(QStringLiteral("src/album/sub/deep")), Policy::rename)),
            "不能复制到项目所在的原位置");
  // Within one share the target refuses first.
  EXPECT_EQ(
      failureOf(copy->copy(localItem("src/album", true), localTarget(QStringLiteral("src/album/sub")), Policy::rename)),
      "请选择其他共享文件夹");
  EXPECT_EQ(linkTree(shareA), before);
  EXPECT_TRUE(afterWrites.empty());
}

TEST_F(PoolCopyTest, ThirtyTwoLevelsAreCopiedAndThirtyThreeRefused) {
  fs::path deep = shareA / "src/deep";
  for (int level = 1; level <= 32; ++level) deep /= "d";
  writeFile(deep / "bottom.txt", "bottom");
  EXPECT_EQ(awaitTask(copyLocal("src/deep", true, Policy::ask), 30'000),
            QStringLiteral("已复制「deep」到「A 的共享」"));
  fs::path copied = shareA / "dst/deep";
  for (int level = 1; level <= 32; ++level) copied /= "d";
  EXPECT_EQ(readFile(copied / "bottom.txt"), "bottom");

  fs::create_directories(deep / "d");
  fs::remove_all(shareA / "dst/deep");
  EXPECT_EQ(failureOf(copyLocal("src/deep", true, Policy::ask)), "目录深度超过 32 层");
  EXPECT_FALSE(fs::exists(shareA / "dst/deep"));
  EXPECT_TRUE(leftovers(dirA.path()).empty());
}

TEST_F(PoolCopyTest, SourcesAndTargetsThatAreGoneFailWithTheirReason) {
  writeFile(shareA / "src/a.txt", "a");
  // Records whose shares left the catalogue, their folders still there.
  const SharedFolder goneSource = share("gone", "走了", shareA);
  const SharedFolder goneTarget = share("gone", "走了", shareA / "dst");
  struct Case {
    const char* what;
    SharedPoolItem item;
    ShareCopyTarget target;
    const char* failure;
  };
  SharedPoolItem missing = localItem("src/none.txt", false);
  SharedPoolItem unshared = localItem("src/a.txt", false, goneSource);
  ShareCopyTarget offline = localTarget();
  offline.device.status = QStringLiteral("offline");
  ShareCopyTarget fileShare = localTarget();
  fileShare.folder.entryKind = SharedEntryKind::file;
  const std::vector<Case> cases = {
      {"missing source", missing, localTarget(), "源项目已经停止共享"},
      {"source share left the catalogue", unshared, localTarget(), "源项目已经停止共享"},
      {"missing target folder", localItem("src/a.txt", false), localTarget(QStringLiteral("nowhere")),
       "本机目标文件夹不可用"},
      {"target share left the catalogue", localItem("src/a.txt", false), localTarget(QString(), goneTarget),
       "本机目标文件夹不可用"},
      {"offline target", localItem("src/a.txt", false), offline, "请选择其他共享文件夹"},
      {"single-file share as target", localItem("src/a.txt", false), fileShare, "请选择其他共享文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf(copy->copy(c.item, c.target, Policy::rename)), c.failure);
  }
  EXPECT_TRUE(fs::is_empty(shareA / "dst"));
}

TEST_F(PoolCopyTest, DroppedPathsAreCopiedOnceEachInOrderAndCounted) {
  writeFile(dirA / "drop/one.txt", "1");
  writeFile(dirA / "drop/folder/two.txt", "22");
  fs::create_directories(dirA / "drop/empty");
  ::mkfifo((dirA / "drop/pipe").c_str(), 0600);
  const QString one = QString::fromStdString((dirA / "drop/one.txt").string());
  const QString folder = QString::fromStdString((dirA / "drop/folder").string());
  EXPECT_EQ(awaitTask(copy->external({one, folder, one, folder}, localTarget(), Policy::rename), 30'000),
            QStringLiteral("已复制 2 项到「A 的共享」"));
  EXPECT_EQ(linkTree(shareA / "dst"),
            (std::map<std::string, std::string>{
                {"one.txt", sha256("1")}, {"folder", "dir"}, {"folder/two.txt", sha256("22")}}));
  EXPECT_EQ(afterWrites.size(), 2u);
  EXPECT_EQ(
      failureOf(copy->external({QString::fromStdString((dirA / "drop/pipe").string())}, localTarget(), Policy::rename)),
      "请选择普通文件或文件夹");
  EXPECT_EQ(failureOf(copy->external({QStringLiteral("relative/path")}, localTarget(), Policy::rename)),
            "请选择普通文件或文件夹");
}

// ---- other computers ----

// Another computer of the account: its receive folder and share on disk, its incoming-upload
// receiver behind its real LAN file server on 127.0.0.1, its heartbeat and share published to
// the service stand-in. With `archives` it offers its LAN archive routes too.
struct OtherComputer {
  OtherComputer(const QString& id, const QString& shareName, stand_in::ServiceStandIn& standIn, AssistantApi& api,
                IncomingUploadTasks* tasks, bool archives)
      : deviceId(id) {
    fs::create_directories(share);
    fs::create_directories(receive);
    store = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    receipts = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*store);
    record.localId = id + QStringLiteral("-share");
    record.name = shareName;
    record.path = QString::fromStdString(share.string());
    folders = {record};
    inbox = test_receiving::inbox(*store, receive, [this] { return folders; });
    uploads = std::make_unique<IncomingUploadCoordinator>(test_receiving::uploads(
        tasks, [this] { return folders; }, inbox.get(), &observer, receipts.get(), [] { return QStringLiteral("s"); },
        &clock));
    auto lan = test_receiving::lanServer([this] { return folders; }, &observer, kKey, &clock);
    lan.uploads = [this](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
      return uploads->handle(request, response, std::move(claims));
    };
    lan.archiveUploads = [this](HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket,
                                std::optional<SharedFolder> shared, std::shared_ptr<RemoteFileCancellation> token) {
      return uploads->handleArchive(request, response, std::move(ticket), std::move(shared), std::move(token));
    };
    server = std::make_unique<LanFileServer>(std::move(lan));
    awaitTask(server->start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    QStringList words{QStringLiteral("shared_file_pull_v1"), QStringLiteral("device_inbox_v1")};
    if (archives) words.push_back(QStringLiteral("lan_archive_v1"));
    awaitTask(api.heartbeat(id, QString::fromStdString(kKey), base, id, words, QString(), QStringLiteral("unavailable"),
                            QString()));
    SharingApi sharing(api.httpClientProvider());
    awaitTask(sharing.upsertFolder(id, record));
    device.computerId = standIn.computerIdOf(id);
    device.deviceId = id;
    device.name = id.toUpper();
    device.lanBaseUrl = base;
    device.pullUpload = true;
    device.deviceInbox = true;
    device.lanArchive = archives;
    for (const auto& published : standIn.sharedFolders())
      if (published.value("local_id", "") == record.localId.toStdString()) folderId = published.value("id", 0LL);
    folder = PoolCopyTestFolders::of(record, device.computerId, folderId);
  }
  ~OtherComputer() { awaitTask(server->dispose(), 10'000); }

  // A LAN ticket as the service signs it for this computer, good for ten minutes.
  std::string ticket(nlohmann::json claims) const {
    claims["exp"] = clock.now().toMSecsSinceEpoch() + 600'000;
    return test_tickets::mint(claims, kKey);
  }
  QString url(const QString& route, const std::string& signedTicket, std::uint16_t port = 0) const {
    return QStringLiteral("http://127.0.0.1:%1/%2?ticket=%3")
        .arg(port ? port : server->port())
        .arg(route)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(signedTicket))));
  }

  // The service's listing of the share on disk (it answers each folder's children).
  ordered_json listing() const {
    ordered_json entries = ordered_json::array();
    for (const auto& item : fs::recursive_directory_iterator(share)) {
      const std::string path = fs::relative(item.path(), share).generic_string();
      const auto cut = path.rfind('/');
      entries.push_back({{"computer_id", device.computerId},
                         {"folder_id", folderId},
                         {"relative_path", path},
                         {"parent_path", cut == std::string::npos ? "" : path.substr(0, cut)},
                         {"name", item.path().filename().string()},
                         {"is_directory", item.is_directory()},
                         {"file_size", item.is_directory() ? 0 : item.file_size()}});
    }
    return entries;
  }

  QString deviceId;
  TempDir dir;
  fs::path share = dir / "share";
  fs::path receive = dir / "inbox";
  SharedFolder record;
  std::vector<SharedFolder> folders;
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts;
  std::unique_ptr<DeviceInbox> inbox;
  ManualClock clock;
  TransferObserver observer{&clock};
  std::unique_ptr<IncomingUploadCoordinator> uploads;
  std::unique_ptr<LanFileServer> server;
  RemoteComputerFileDevice device;
  std::int64_t folderId = 0;
  RemoteComputerFolder folder;
};

class PoolRoadsTest : public PoolCopyTest {
 protected:
  void SetUp() override {
    PoolCopyTest::SetUp();
    transferApi = std::make_unique<TransferApi>(api->httpClientProvider());
    uploadTasks = std::make_unique<TransferApiUploadTasks>(*transferApi);
    b = std::make_unique<OtherComputer>(QStringLiteral("device-b"), QStringLiteral("B 的共享"), standIn, *api,
                                        uploadTasks.get(), archiveRoads);
    c = std::make_unique<OtherComputer>(QStringLiteral("device-c"), QStringLiteral("C 的共享"), standIn, *api,
                                        uploadTasks.get(), archiveRoads);
    // Read tickets as the service mints them: signed with the owner's LAN key, for its port (or
    // the hop in front of B's).
    standIn.setFileTicketMinter([this](std::int64_t computer, std::int64_t, const QString& relative) {
      const OtherComputer& owner = ownerOf(computer);
      const std::uint16_t port = hopToB && &owner == b.get() ? hopToB->port() : 0;
      return std::optional<QString>(owner.url(
          QStringLiteral("files"),
          owner.ticket({{"folder", owner.record.localId.toStdString()}, {"path", relative.toStdString()}}), port));
    });
  }
  void TearDown() override {
    hopToB.reset();
    PoolCopyTest::TearDown();
    c.reset();
    b.reset();
  }

  OtherComputer& ownerOf(std::int64_t computer) const { return computer == b->device.computerId ? *b : *c; }
  SharedPoolItem remoteItem(const OtherComputer& owner, const QString& relative, bool directory) {
    SharedPoolItem item{owner.device, owner.folder, std::nullopt, std::nullopt};
    if (relative.isEmpty()) return item;
    std::int64_t size = 0;
    if (!directory) size = static_cast<std::int64_t>(fs::file_size(owner.share / relative.toStdString()));
    item.entry = entryOf(owner.folder, relative, directory, size);
    return item;
  }
  static ShareCopyTarget remoteTarget(const OtherComputer& owner, const QString& destination) {
    return ShareCopyTarget{owner.device, owner.folder, destination, std::nullopt};
  }
  void publishListing(const OtherComputer& owner) {
    standIn.setFolderListing(owner.device.computerId, owner.folderId, owner.listing());
  }
  // Acts as the receiver's task receiver for empty folders until `done`: each pull task for a
  // folder is made on its disk and reported completed.
  void makeFoldersUntil(OtherComputer& owner, const std::function<bool()>& done) {
    std::set<std::int64_t> ended;
    spinUntil(
        [&] {
          for (std::int64_t id = 500; id < 700; ++id) {
            const auto task = standIn.shareUpload(id);
            if (!task || ended.count(id) || task->value("status", "") != "pending") continue;
            if (!task->value("is_directory", false)) continue;
            const std::string destination = task->value("destination_path", "");
            const std::string name = task->value("file_name", "");
            fs::create_directories(owner.share / destination / name);
            ended.insert(id);
            standIn.finishShareUpload(id, QStringLiteral("completed"), QString::fromStdString(name));
            status.wake();
          }
          return done();
        },
        30'000);
  }

  std::unique_ptr<TransferApi> transferApi;
  std::unique_ptr<TransferApiUploadTasks> uploadTasks;
  std::unique_ptr<OtherComputer> b;
  std::unique_ptr<OtherComputer> c;
  bool archiveRoads = false;  // set before SetUp: B and C offer their LAN archive routes
  // When set, B's files are read through this hop, which a test can freeze.
  std::unique_ptr<testing_support::TcpForwarder> hopToB;
};

TEST_F(PoolRoadsTest, FromAnotherComputerIntoALocalShareTheShareIsPublishedAgain) {
  writeFile(b->share / "docs/report.txt", "report from b");
  writeFile(shareA / "dst/report.txt", "already here");
  EXPECT_EQ(awaitTask(copy->copy(remoteItem(*b, "docs/report.txt", false), localTarget(), Policy::rename), 30'000),
            QStringLiteral("已复制「report.txt」到「A 的共享」"));
  EXPECT_EQ(readFile(shareA / "dst/report (1).txt"), "report from b");
  EXPECT_EQ(readFile(shareA / "dst/report.txt"), "already here");
  EXPECT_EQ(afterWrites, std::vector<QString>{"share-a"});
  EXPECT_EQ(failureOf(copy->copy(remoteItem(*b, "docs/report.txt", false), localTarget(), Policy::ask)),
            "目标已有同名文件");
  EXPECT_EQ(awaitTask(copy->copy(remoteItem(*b, "docs/report.txt", false), localTarget(), Policy::overwrite), 30'000),
            QStringLiteral("已复制「report.txt」到「A 的共享」"));
  EXPECT_EQ(readFile(shareA / "dst/report.txt"), "report from b");
  EXPECT_TRUE(leftovers(dirA.path()).empty());
}

TEST_F(PoolRoadsTest, FromThisComputerToAnotherTheFileAndTheFolderLandInItsShare) {
  std::string bytes(2 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) >> 3);
  writeFile(shareA / "src/big.bin", bytes);
  writeFile(shareA / "src/album/one.txt", "1");
  writeFile(shareA / "src/album/sub/two.txt", "22");
  fs::create_directories(b->share / "in");
  EXPECT_EQ(awaitTask(copy->copy(localItem("src/big.bin", false), remoteTarget(*b, "in"), Policy::rename), 30'000),
            QStringLiteral("已复制「big.bin」到「B 的共享」"));
  EXPECT_EQ(sha256(readFile(b->share / "in/big.bin")), sha256(bytes));
  // The folder upload makes its folders on B through pull tasks first.
  auto folder = inBackground(copy->copy(localItem("src/album", true), remoteTarget(*b, "in"), Policy::rename));
  makeFoldersUntil(*b, [&] { return folder->done; });
  ASSERT_TRUE(folder->done);
  ASSERT_FALSE(folder->failure) << failureOf(folder->failure);
  EXPECT_EQ(*folder->result, QStringLiteral("已复制「album」到「B 的共享」"));
  EXPECT_EQ(linkTree(b->share / "in/album"), linkTree(shareA / "src/album"));
  EXPECT_TRUE(afterWrites.empty());  // nothing of this computer was written
}

TEST_F(PoolRoadsTest, BetweenTwoOtherComputersFilesAndFoldersAreRelayedWithTheirEmptyFolders) {
  writeFile(b->share / "album/a.txt", "aaa");
  writeFile(b->share / "album/sub/b.txt", std::string(300'000, 'b'));
  fs::create_directories(b->share / "album/empty/inner");
  fs::create_directories(c->share / "to");
  publishListing(*b);
  auto pending = inBackground(copy->copy(remoteItem(*b, "album", true), remoteTarget(*c, "to"), Policy::rename));
  makeFoldersUntil(*c, [&] { return pending->done; });
  ASSERT_TRUE(pending->done);
  ASSERT_FALSE(pending->failure) << failureOf(pending->failure);
  EXPECT_EQ(*pending->result, QStringLiteral("已复制「album」到「C 的共享」"));
  EXPECT_EQ(linkTree(c->share / "to/album"), linkTree(b->share / "album"));

  EXPECT_EQ(awaitTask(copy->copy(remoteItem(*b, "album/a.txt", false), remoteTarget(*c, "to"), Policy::rename), 30'000),
            QStringLiteral("已复制「a.txt」到「C 的共享」"));
  EXPECT_EQ(readFile(c->share / "to/a.txt"), "aaa");
  EXPECT_TRUE(leftovers(dirA.path()).empty());
  EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(PoolRoadsTest, SendsIntoAReceiveFolderGoFromHereOrThroughATemporaryDownload) {
  writeFile(shareA / "src/note.txt", "note from a");
  writeFile(b->share / "docs/b.txt", "from b");
  writeFile(shareA / "src/album/x.txt", "x");
  const DeviceInboxTarget toB{b->device};
  const DeviceInboxTarget toC{c->device};
  EXPECT_EQ(awaitTask(copy->copyToInbox(localItem("src/note.txt", false), toB, Policy::rename), 30'000),
            QStringLiteral("已发送「note.txt」到「DEVICE-B」"));
  EXPECT_EQ(readFile(b->receive / "note.txt"), "note from a");
  // Another device's file reaches a third one's receive folder through a temporary download.
  EXPECT_EQ(awaitTask(copy->copyToInbox(remoteItem(*b, "docs/b.txt", false), toC, Policy::rename), 30'000),
            QStringLiteral("已发送「b.txt」到「DEVICE-C」"));
  EXPECT_EQ(readFile(c->receive / "b.txt"), "from b");
  // Dropped paths, once each.
  const QString note = QString::fromStdString((shareA / "src/note.txt").string());
  EXPECT_EQ(awaitTask(copy->externalToInbox({note, note}, toC, Policy::rename), 30'000),
            QStringLiteral("已发送 1 项到「DEVICE-C」"));
  EXPECT_EQ(readFile(c->receive / "note.txt"), "note from a");
  // A folder goes only as one archive: without an archive road the send does not happen.
  EXPECT_EQ(failureOf(copy->copyToInbox(localItem("src/album", true), toB, Policy::rename)),
            "发送未完成，请查看传输活动");
  // A receiver that cannot take it, or the item's own device.
  DeviceInboxTarget overlapping{b->device};
  overlapping.receiver.inboxOverlap = true;
  EXPECT_EQ(failureOf(copy->copyToInbox(localItem("src/note.txt", false), overlapping, Policy::rename)),
            "请选择其他电脑的接收目录");
  EXPECT_EQ(failureOf(copy->copyToInbox(remoteItem(*b, "docs/b.txt", false), toB, Policy::rename)),
            "请选择其他电脑的接收目录");
  EXPECT_TRUE(leftovers(dirA.path()).empty());
  EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(PoolRoadsTest, CancellingARelayInTheQueueRemovesItsTemporaryFolder) {
  writeFile(b->share / "album/a.txt", "aaa");
  publishListing(*b);
  auto pending = inBackground(copy->copy(remoteItem(*b, "album", true), remoteTarget(*c, ""), Policy::rename));
  // The relay waits for C to make its top folder; the temporary folder exists meanwhile.
  ASSERT_TRUE(spinUntil([&] { return status.waits() > 0 || pending->done; }));
  ASSERT_FALSE(pending->done);
  EXPECT_FALSE(fs::is_empty(temporary));
  const auto batches = transfers->queue().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].name, QStringLiteral("复制「album」"));
  batches[0].cancel();
  ASSERT_TRUE(spinUntil([&] { return pending->done; }));
  EXPECT_EQ(failureOf(pending->failure), "cancelled");
  EXPECT_TRUE(fs::is_empty(temporary));
  EXPECT_TRUE(leftovers(dirA.path()).empty());
  EXPECT_TRUE(transfers->queue().batches().empty());
}

// A download from B held mid-transfer (the hop in front of B's server hangs after 3 MiB, the
// first 2 MiB block written), then its batch cancelled: the partial and its resume data of a
// copy into a local share, and the temporary folder of a send on to C, are gone with it.
TEST_F(PoolRoadsTest, CancellingADownloadFromAnotherComputerMidTransferLeavesNothingBehind) {
  std::string bytes(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) >> 2);
  writeFile(b->share / "big.bin", bytes);
  struct Case {
    const char* what;
    std::function<QCoro::Task<QString>()> start;
    const char* batch;
  };
  const std::vector<Case> cases = {
      {"into a local share",
       [&] { return copy->copy(remoteItem(*b, "big.bin", false), localTarget(), Policy::rename); }, "复制「big.bin」"},
      {"on to C's receive folder",
       [&] {
         return copy->copyToInbox(remoteItem(*b, "big.bin", false), DeviceInboxTarget{c->device}, Policy::rename);
       },
       "发送「big.bin」"},
  };
  const auto before = linkTree(shareA);
  for (const Case& held : cases) {
    SCOPED_TRACE(held.what);
    hopToB = std::make_unique<testing_support::TcpForwarder>(b->server->port());
    hopToB->freezeAfter(3 * 1024 * 1024);
    auto pending = inBackground(held.start());
    // Some partial holds bytes (names come and go meanwhile: an error is "not yet").
    const auto written = [&] {
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(dirA.path(), error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->path().filename().string().ends_with(".partial")) continue;
        const auto size = it->file_size(error);
        if (!error && size > 0) return true;
      }
      return false;
    };
    ASSERT_TRUE(spinUntil([&] { return (hopToB->is_frozen() && written()) || pending->done; }, 30'000));
    ASSERT_FALSE(pending->done) << failureOf(pending->failure);
    const auto batches = transfers->queue().batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].name, QString::fromUtf8(held.batch));
    batches[0].cancel();
    ASSERT_TRUE(spinUntil([&] { return pending->done; }, 30'000));
    EXPECT_EQ(failureOf(pending->failure), "cancelled");
    EXPECT_EQ(linkTree(shareA), before);  // no partial and no resume data beside it
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_TRUE(leftovers(dirA.path()).empty());
    EXPECT_TRUE(fs::is_empty(c->receive));
    EXPECT_TRUE(afterWrites.empty());
    EXPECT_TRUE(transfers->queue().batches().empty());
  }
}

// B and C offer their LAN archive routes, and this computer has the folder-archive transfers
// beside its coordinator as the runtime builds them (no peer-to-peer folder road here).
class PoolArchiveRoadsTest : public PoolRoadsTest {
 protected:
  PoolArchiveRoadsTest() { archiveRoads = true; }
  void SetUp() override {
    PoolRoadsTest::SetUp();
    if (HasFatalFailure()) return;
    const nlohmann::json limits = {{"v", 1}, {"max_files", 10000}, {"max_depth", 32}, {"max_bytes", 1LL << 34}};
    standIn.setArchiveTicketMinter([this, limits](std::int64_t computer, std::int64_t, const QString& relative) {
      const OtherComputer& owner = ownerOf(computer);
      nlohmann::json claims = limits;
      claims.update({{"mode", "read"},
                     {"folder_local_id", owner.record.localId.toStdString()},
                     {"prefix", relative.toStdString()}});
      return std::optional<QString>(owner.url(QStringLiteral("archive"), owner.ticket(claims)));
    });
    standIn.setArchiveUploadMinter([this, limits](std::int64_t id, const ordered_json& task) {
      const OtherComputer& owner = ownerOf(task.value("computer_id", 0LL));
      const bool inbox = task.value("inbox", false);
      nlohmann::json claims = limits;
      claims.update({{"mode", "write"},
                     {"folder_local_id", inbox ? std::string() : owner.record.localId.toStdString()},
                     {"inbox", inbox},
                     {"task_id", id},
                     {"root_name", task.value("file_name", "")},
                     {"destination_path", task.value("destination_path", "")},
                     {"total_bytes", task.value("file_size", 0LL)},
                     {"conflict_policy", task.value("conflict_policy", "")},
                     {"sender_name", "A"}});
      return std::optional<QString>(owner.url(QStringLiteral("archive-upload"), owner.ticket(claims)));
    });
    RemoteArchiveTransfers::Collaborators archives;
    archives.api = transfers->api();
    archives.queue = &transfers->queue();
    archives.reachability = &reachability;
    archives.uploadStatus = &status;
    archives.observer = &observer;
    transfers->adoptArchives(std::make_shared<RemoteArchiveTransfers>(std::move(archives)));
  }

  // The bodies of the stand-in's requests of this method whose path ends so.
  std::vector<ordered_json> sent(const QByteArray& method, const QString& suffix) const {
    std::vector<ordered_json> bodies;
    for (const auto& request : standIn.requests())
      if (request.method == method && request.path.endsWith(suffix)) bodies.push_back(request.json());
    return bodies;
  }
  static QString folderPath(const OtherComputer& owner) {
    return QStringLiteral("/computers/%1/folders/%2").arg(owner.device.computerId).arg(owner.folderId);
  }
  static QString inboxPath(const OtherComputer& owner) {
    return QStringLiteral("/computers/%1/inbox/uploads").arg(owner.device.computerId);
  }
  // This computer's archive transfers, ended or running: (outgoing, phase) each.
  std::vector<std::pair<bool, TransferPhase>> archiveTransfers() const {
    std::vector<std::pair<bool, TransferPhase>> seen;
    for (const auto& o : observer.completed())
      if (o.id.startsWith("archive-")) seen.emplace_back(o.direction == TransferDirection::outgoing, o.phase);
    for (const auto& o : observer.active())
      if (o.id.startsWith("archive-")) seen.emplace_back(o.direction == TransferDirection::outgoing, o.phase);
    return seen;
  }
};

using ArchiveLegs = std::vector<std::pair<bool, TransferPhase>>;

TEST_F(PoolArchiveRoadsTest, AFolderBetweenTwoOtherComputersTravelsAsOneArchiveWithItsEmptyFolders) {
  writeFile(b->share / "album/a.txt", "aaa");
  writeFile(b->share / "album/sub/b.txt", std::string(300'000, 'b'));
  fs::create_directories(b->share / "album/empty/inner");
  writeFile(c->share / "to/album/old.txt", "old");
  EXPECT_EQ(awaitTask(copy->copy(remoteItem(*b, "album", true), remoteTarget(*c, "to"), Policy::rename), 30'000),
            QStringLiteral("已复制「album」到「C 的共享」"));
  EXPECT_EQ(linkTree(c->share / "to/album (1)"), linkTree(b->share / "album"));
  EXPECT_EQ(linkTree(c->share / "to/album"), (std::map<std::string, std::string>{{"old.txt", sha256("old")}}));
  // One read ticket of B's folder and one archive task into C's share; no listing read and no
  // folder made by a pull task, as the file-by-file relay would.
  EXPECT_EQ(sent("POST", folderPath(*b) + "/lan-archive-ticket").size(), 1u);
  const auto intoC = sent("POST", folderPath(*c) + "/uploads");
  ASSERT_EQ(intoC.size(), 1u);
  EXPECT_EQ(intoC[0].value("archive", false), true);
  EXPECT_EQ(intoC[0].value("destination_path", ""), "to");
  EXPECT_TRUE(sent("GET", folderPath(*b) + "/files").empty());
  EXPECT_EQ(archiveTransfers(), (ArchiveLegs{{false, TransferPhase::ready}, {true, TransferPhase::ready}}));
  EXPECT_TRUE(fs::is_empty(temporary));
  EXPECT_TRUE(leftovers(dirA.path()).empty());
  EXPECT_TRUE(transfers->queue().batches().empty());
}

TEST_F(PoolArchiveRoadsTest, FoldersReachAReceiveFolderAsOneArchiveFromHereOrFromAnotherComputer) {
  writeFile(shareA / "src/album/x.txt", "x");
  writeFile(shareA / "src/album/sub/y.txt", std::string(200'000, 'y'));
  fs::create_directories(shareA / "src/album/empty");
  EXPECT_EQ(
      awaitTask(copy->copyToInbox(localItem("src/album", true), DeviceInboxTarget{b->device}, Policy::rename), 30'000),
      QStringLiteral("已发送「album」到「DEVICE-B」"));
  EXPECT_EQ(linkTree(b->receive / "album"), linkTree(shareA / "src/album"));
  // Another computer's folder: fetched as one archive into a temporary folder, sent on as one.
  writeFile(b->share / "photos/p.jpg", std::string(100'000, 'p'));
  fs::create_directories(b->share / "photos/empty");
  EXPECT_EQ(awaitTask(copy->copyToInbox(remoteItem(*b, "photos", true), DeviceInboxTarget{c->device}, Policy::rename),
                      30'000),
            QStringLiteral("已发送「photos」到「DEVICE-C」"));
  EXPECT_EQ(linkTree(c->receive / "photos"), linkTree(b->share / "photos"));
  for (const OtherComputer* receiver : {b.get(), c.get()}) {
    const auto tasks = sent("POST", inboxPath(*receiver));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].value("archive", false), true);
  }
  EXPECT_TRUE(sent("GET", folderPath(*b) + "/files").empty());
  EXPECT_EQ(archiveTransfers(),
            (ArchiveLegs{{true, TransferPhase::ready}, {false, TransferPhase::ready}, {true, TransferPhase::ready}}));
  EXPECT_TRUE(fs::is_empty(temporary));
  EXPECT_TRUE(leftovers(dirA.path()).empty());
}

// Many small files: the copy is still under way when the test sees its first file staged.
void writeMany(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) writeFile(folder / ("f" + std::to_string(i)), std::string(512, 'x'));
}

bool anyStaged(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".shared-copy-") && !fs::is_empty(entry.path())) return true;
  }
  return false;
}

TEST_F(PoolCopyTest, CancellingALocalCopyInTheQueueLeavesNoStagingBehind) {
  writeMany(shareA / "src/many", 20'000);
  auto pending = inBackground(copyLocal("src/many", true, Policy::rename));
  const auto batches = transfers->queue().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].name, QStringLiteral("复制「many」"));
  ASSERT_TRUE(spinUntil([&] { return anyStaged(shareA / "dst") || pending->done; }));
  ASSERT_FALSE(pending->done) << "the copy ended before it could be cancelled";
  batches[0].cancel();
  ASSERT_TRUE(spinUntil([&] { return pending->done; }, 30'000));
  EXPECT_EQ(failureOf(pending->failure), "cancelled");
  EXPECT_TRUE(fs::is_empty(shareA / "dst"));
  EXPECT_TRUE(afterWrites.empty());
  EXPECT_TRUE(transfers->queue().batches().empty());
}

// A folder of the copy's name made by someone else while the copy runs, after the check that
// comes before the bytes move: it is neither replaced nor filled, and no staging stays behind;
// only rename goes on to the next free name.
TEST_F(PoolCopyTest, AFolderNameTakenWhileTheCopyRunsIsNeitherReplacedNorFilled) {
  writeMany(shareA / "src/many", 2'000);
  struct Case {
    Policy policy;
    const char* failure;  // nullptr: lands beside it
  };
  const std::vector<Case> cases = {
      {Policy::ask, "目标已有同名文件夹"}, {Policy::overwrite, "目标已有同名文件夹"}, {Policy::rename, nullptr}};
  const auto source = linkTree(shareA / "src/many");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // The name is taken while the copy runs; a copy that was in place first goes again.
    std::shared_ptr<test_support::Running<QString>> pending;
    bool taken = false;
    for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
      fs::remove_all(shareA / "dst");
      fs::create_directories(shareA / "dst");
      pending = inBackground(copyLocal("src/many", true, c.policy));
      ASSERT_TRUE(spinUntil([&] { return anyStaged(shareA / "dst") || pending->done; }));
      taken = !pending->done && fs::create_directory(shareA / "dst/many");
      ASSERT_TRUE(spinUntil([&] { return pending->done; }, 60'000));
    }
    ASSERT_TRUE(taken) << "every copy was in place before the name could be taken";
    if (c.failure) {
      EXPECT_EQ(failureOf(pending->failure), c.failure);
      EXPECT_EQ(linkTree(shareA / "dst"), (std::map<std::string, std::string>{{"many", "dir"}}));
    } else {
      ASSERT_FALSE(pending->failure) << failureOf(pending->failure);
      EXPECT_TRUE(fs::is_empty(shareA / "dst/many"));
      EXPECT_EQ(linkTree(shareA / "dst/many (1)"), source);
    }
    EXPECT_TRUE(leftovers(dirA.path()).empty());
  }
}

// The folder a file is being copied into is swapped for a link to another folder, the staging
// file moved along, before the copy is committed: the commit is made in the folder that was
// checked, so nothing lands in the other folder and the copy fails.
TEST_F(PoolCopyTest, AFolderSwappedForALinkBeforeAFileCopyIsCommittedTakesNothing) {
  writeFile(shareA / "src/big.bin", std::string(128 << 20, 'z'));
  const fs::path dst = shareA / "dst";
  const fs::path moved = shareA / "dst.old";
  const fs::path elsewhere = dirA / "elsewhere";
  const auto staged = [&]() -> std::optional<std::string> {
    for (const auto& entry : fs::directory_iterator(dst)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".download-")) return name;
    }
    return std::nullopt;
  };
  std::shared_ptr<test_support::Running<QString>> pending;
  bool swapped = false;
  for (int attempt = 0; attempt < 5 && !swapped; ++attempt) {
    for (const fs::path& folder : {dst, moved, elsewhere}) fs::remove_all(folder);
    fs::create_directories(dst);
    fs::create_directories(elsewhere);
    pending = inBackground(copyLocal("src/big.bin", false, Policy::rename));
    std::optional<std::string> name;
    ASSERT_TRUE(spinUntil([&] { return (name = staged()) || pending->done; }));
    if (name && !pending->done) {
      fs::rename(dst, moved);
      std::error_code error;
      fs::rename(moved / *name, elsewhere / *name, error);  // fails when the copy was committed
      if (!error) {
        fs::create_directory_symlink(elsewhere, dst);
        swapped = true;
      }
    }
    ASSERT_TRUE(spinUntil([&] { return pending->done; }, 60'000));
  }
  ASSERT_TRUE(swapped) << "every copy was committed before the folder could be swapped";
  EXPECT_TRUE(pending->failure);
  for (const fs::path& folder : {moved, elsewhere}) {
    for (const auto& [name, kind] : linkTree(folder))
      EXPECT_TRUE(name.starts_with(".download-")) << folder << " " << name;
  }
  EXPECT_TRUE(afterWrites.empty());
  fs::remove(dst);
}

TEST_F(PoolCopyTest, TearingDownWithALocalCopyRunningCancelsItSafely) {
  writeMany(shareA / "src/many", 20'000);
  auto pending = inBackground(copyLocal("src/many", true, Policy::rename));
  ASSERT_TRUE(spinUntil([&] { return anyStaged(shareA / "dst") || pending->done; }));
  ASSERT_FALSE(pending->done);
  copy.reset();
  transfers.reset();
  ASSERT_TRUE(spinUntil([&] { return pending->done; }, 30'000));
  EXPECT_EQ(failureOf(pending->failure), "cancelled");
  EXPECT_TRUE(fs::is_empty(shareA / "dst"));
  EXPECT_TRUE(afterWrites.empty());  // nothing called back once the owner was gone
}

}  // namespace
}  // namespace velmora
