// Folders moved file by file: B's share listed by the service stand-in over HTTPS, each file run
// through the coordinator's one-file operations as items of a named batch of the real transfer
// queue, the archive road offered first and declining. The one-file roads here copy on disk
// (they are shown over the network by their own tests); what is under test is the walk, its
// bounds and names, the staging folder and the counts.
#include "application/remote_files/remote_folder_transfers.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <unistd.h>

#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_file_download_road.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/folder_digests.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::failureOf;
using test_support::names;
using test_support::sha256;
using test_support::tree;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::int64_t kTreeComputer = 2;
constexpr std::int64_t kTreeFolder = 11;

ordered_json entryOf(const std::string& relative, bool directory, std::int64_t size = 0) {
  const auto cut = relative.rfind('/');
  ordered_json entry = ordered_json::object();
  entry["computer_id"] = kTreeComputer;
  entry["folder_id"] = kTreeFolder;
  entry["relative_path"] = relative;
  entry["parent_path"] = cut == std::string::npos ? "" : relative.substr(0, cut);
  entry["name"] = cut == std::string::npos ? relative : relative.substr(cut + 1);
  entry["is_directory"] = directory;
  entry["file_size"] = size;
  return entry;
}

// The service's listing of a share folder on disk.
ordered_json listingOf(const fs::path& share) {
  ordered_json entries = ordered_json::array();
  for (const auto& item : fs::recursive_directory_iterator(share)) {
    const std::string relative = fs::relative(item.path(), share).generic_string();
    entries.push_back(entryOf(relative, item.is_directory(), item.is_directory() ? 0 : item.file_size()));
  }
  return entries;
}

// The coordinator's operations with one-file roads that copy between B's share on disk and A:
// each passes through the queue like any transfer, and the files named in `failing` fail.
class CopyingCoordinator final : public FolderTransferCoordinator {
 public:
  CopyingCoordinator(fs::path share, fs::path downloads, RemoteArchiveTransfers& archives, RemoteTransferQueue& queue)
      : share_(std::move(share)), downloads_(std::move(downloads)), archives_(archives), queue_(queue) {}

  RemoteTransferQueue& queue() override { return queue_; }
  RemoteArchiveTransfers* archives() override { return &archives_; }
  QCoro::Task<fs::path> downloadDirectory() override {
    fs::path folder = downloads_;
    co_return folder;
  }
  QCoro::Task<std::optional<fs::path>> download(RemoteComputerFileDevice, RemoteComputerFileEntry entry, bool rename,
                                                std::optional<fs::path> exactPath,
                                                std::shared_ptr<RemoteFileCancellation> batch, bool) override {
    const fs::path from = share_ / entry.relativePath.toStdString();
    fs::path to = *exactPath;
    const bool fail = failing.count(entry.relativePath.toStdString()) > 0;
    if (fail && cancelOnFailure) cancelOnFailure->cancel();  // the user cancels meanwhile
    std::function<QCoro::Task<std::optional<fs::path>>()> copy = [from, to, rename,
                                                                  fail]() -> QCoro::Task<std::optional<fs::path>> {
      std::optional<fs::path> stored;
      if (fail) co_return stored;
      fs::path target = to;
      for (int n = 1; rename && fs::exists(target); ++n) target = remoteDownloadVariant(to, n);
      fs::copy_file(from, target);
      stored = target;
      co_return stored;
    };
    ++downloads;
    QCoro::Task<std::optional<fs::path>> running = queue_.run<std::optional<fs::path>>(batch, std::move(copy));
    std::optional<fs::path> stored = co_await running;
    co_return stored;
  }
  QCoro::Task<std::optional<QString>> upload(RemoteComputerFileDevice, RemoteComputerFolder, QString destinationPath,
                                             fs::path localPath, RemoteTransferConflictPolicy,
                                             std::shared_ptr<RemoteFileCancellation>) override {
    const fs::path into = share_ / destinationPath.toStdString();
    fs::create_directories(into);
    // Sizes only for the large ones: a sparse file is never copied whole.
    if (fs::file_size(localPath) < (1 << 20))
      fs::copy_file(localPath, into / localPath.filename(), fs::copy_options::overwrite_existing);
    uploaded.emplace_back(destinationPath.toStdString(), localPath.filename().string());
    std::optional<QString> name = QString::fromStdString(localPath.filename().string());
    co_return name;
  }
  QCoro::Task<QString> createDirectory(ShareCopyTarget target, QString name, RemoteTransferConflictPolicy,
                                       std::shared_ptr<RemoteFileCancellation>) override {
    fs::create_directories(share_ / target.destinationPath.toStdString() / name.toStdString());
    created.push_back(target.destinationPath.toStdString() + "|" + name.toStdString());
    co_return name;
  }

  std::set<std::string> failing;
  std::shared_ptr<RemoteFileCancellation> cancelOnFailure;
  int downloads = 0;
  std::vector<std::pair<std::string, std::string>> uploaded;
  std::vector<std::string> created;

 private:
  fs::path share_;
  fs::path downloads_;
  RemoteArchiveTransfers& archives_;
  RemoteTransferQueue& queue_;
};

class RemoteFolderTransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    remote = std::make_shared<RemoteFilesApi>(api->httpClientProvider()());
    writeFile(share / "album/A.txt", "upper");
    writeFile(share / "album/a.txt", "lower");
    writeFile(share / "album/sub/deeper/c.bin", std::string(70'000, 'c'));
    writeFile(share / "album/sub/b.txt", "bb");
    fs::create_directories(share / "album/nothing");
    fs::create_directories(downloads);
    deviceB.computerId = kTreeComputer;
    deviceB.name = QStringLiteral("B");
    folderB.folderId = kTreeFolder;
    folderB.computerId = kTreeComputer;
    RemoteArchiveTransfers::Collaborators c;
    c.api = [this] { return std::static_pointer_cast<RemoteFilesGateway>(remote); };
    c.queue = &queue;
    c.reachability = &reachability;
    c.observer = &observer;
    archives = std::make_unique<RemoteArchiveTransfers>(std::move(c));
    coordinator = std::make_unique<CopyingCoordinator>(share, downloads, *archives, queue);
  }

  QCoro::Task<fs::path> download(std::optional<fs::path> exact = std::nullopt,
                                 std::shared_ptr<RemoteFileCancellation> outer = nullptr) {
    return RemoteFolderTransfers(*coordinator)
        .download(remote, deviceB, folderB, outer, std::nullopt, exact, QStringLiteral("album"),
                  RemoteTransferConflictPolicy::rename, QStringLiteral("album"));
  }
  QCoro::Task<QString> upload(const fs::path& folder, RemoteComputerFileDevice device) {
    return RemoteFolderTransfers(*coordinator)
        .upload(device, folderB, std::make_shared<RemoteFileCancellation>(), QStringLiteral("back"), folder,
                RemoteTransferConflictPolicy::ask);
  }
  bool anyArchiveEntry() const {
    for (const auto& o : observer.completed())
      if (o.id.startsWith("archive-")) return true;
    return !observer.active().empty();
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::shared_ptr<RemoteFilesApi> remote;
  TempDir dirB;
  TempDir dirA;
  fs::path share = dirB / "share";
  fs::path downloads = dirA / "downloads";
  RemoteComputerFileDevice deviceB;
  RemoteComputerFolder folderB;
  RemoteTransferQueue queue;
  TransferObserver observer;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  std::unique_ptr<RemoteArchiveTransfers> archives;
  std::unique_ptr<CopyingCoordinator> coordinator;
};

TEST_F(RemoteFolderTransfersTest, AFolderWithoutArchiveRoadArrivesFileByFileUnderItsNameOnlyComplete) {
  standIn.setFolderListing(kTreeComputer, kTreeFolder, listingOf(share));
  const fs::path landed = awaitTask(download(), 30'000);
  EXPECT_EQ(landed, fs::canonical(downloads) / "album");
  // Names differing only in case: the one first by code units keeps its name.
  EXPECT_EQ(readFile(landed / "A.txt"), "upper");
  EXPECT_EQ(readFile(landed / "a (1).txt"), "lower");
  std::map<std::string, std::string> expected = tree(share / "album");
  expected["a (1).txt"] = expected["a.txt"];
  expected.erase("a.txt");
  EXPECT_EQ(tree(landed), expected);  // the empty folder too
  EXPECT_EQ(names(downloads), std::vector<std::string>{"album"});
  EXPECT_EQ(coordinator->downloads, 4);
  EXPECT_FALSE(anyArchiveEntry());

  // An exact target names the folder; a taken name is asked about, never replaced.
  EXPECT_EQ(failureOf(download(downloads / "album")), SharedArchiveConflict().what());
  EXPECT_EQ(names(downloads), std::vector<std::string>{"album"});
}

TEST_F(RemoteFolderTransfersTest, OneFailedFileLeavesNothingUnderTheFinalNameAndNoStaging) {
  standIn.setFolderListing(kTreeComputer, kTreeFolder, listingOf(share));
  coordinator->failing = {"album/sub/b.txt"};
  EXPECT_EQ(failureOf(download()), "文件夹未完整下载");
  EXPECT_EQ(coordinator->downloads, 4);  // one file failing does not stop the walk
  EXPECT_TRUE(names(downloads).empty());
  EXPECT_EQ(queue.running(), 0);
}

TEST_F(RemoteFolderTransfersTest, CancellingTheCallerCancelsTheBatchAndSaysCancelledNotIncomplete) {
  standIn.setFolderListing(kTreeComputer, kTreeFolder, listingOf(share));
  auto outer = std::make_shared<RemoteFileCancellation>();
  coordinator->failing = {"album/A.txt"};
  coordinator->cancelOnFailure = outer;
  EXPECT_EQ(failureOf(download(std::nullopt, outer)), "cancelled");
  EXPECT_LT(coordinator->downloads, 4);  // the waiting items of the batch went with it
  EXPECT_TRUE(names(downloads).empty());
  EXPECT_EQ(queue.running(), 0);
  EXPECT_TRUE(queue.batches().empty());
}

TEST_F(RemoteFolderTransfersTest, ListingsOutsideTheBoundsFailBeforeAnyFileIsFetched) {
  std::string deep = "album";
  ordered_json tooDeep = ordered_json::array();
  for (int level = 1; level <= 33; ++level) {
    deep += "/d";
    tooDeep.push_back(entryOf(deep, true));
  }
  ordered_json tooMany = ordered_json::array();
  for (int i = 0; i <= 1000; ++i) tooMany.push_back(entryOf("album/f" + std::to_string(i), false, 1));
  ordered_json foreignParent = ordered_json::array({entryOf("album/x.txt", false)});
  foreignParent[0]["parent_path"] = "album";
  foreignParent[0]["relative_path"] = "other/x.txt";
  ordered_json twice = ordered_json::array({entryOf("album/x.txt", false), entryOf("album/x.txt", false)});
  struct Case {
    ordered_json listing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {tooDeep, "目录深度超过 32 层，请分批传输"},
      {tooMany, "单批文件数超过 1000，请分批传输"},
      {foreignParent, "远程目录包含无效或重复路径"},
      {twice, "远程目录包含无效或重复路径"},
  };
  for (const Case& c : cases) {
    standIn.setFolderListing(kTreeComputer, kTreeFolder, c.listing);
    EXPECT_EQ(failureOf(download()), c.expected);
  }
  EXPECT_EQ(coordinator->downloads, 0);
  EXPECT_TRUE(names(downloads).empty());

  // 32 levels are allowed.
  tooDeep.erase(tooDeep.size() - 1);
  standIn.setFolderListing(kTreeComputer, kTreeFolder, tooDeep);
  EXPECT_TRUE(fs::is_directory(awaitTask(download(), 30'000)));
}

TEST_F(RemoteFolderTransfersTest, AnUploadSkipsFilesOver16GiBAndSaysSo) {
  const fs::path source = dirA / "My Album";
  writeFile(source / "one.txt", "1");
  writeFile(source / "sub/two.txt", "22");
  {
    const int fd = ::open((source / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, RemoteFolderTransfers::kMaxUploadFile + 1), 0);  // sparse
    ::close(fd);
  }
  fs::create_symlink(source / "one.txt", source / "link.txt");  // links are never followed
  EXPECT_EQ(failureOf(upload(source, deviceB)), "文件夹上传未完成：2/2 个文件，跳过 1 个超过 16 GiB 的文件");
  EXPECT_EQ(readFile(share / "back/My Album/one.txt"), "1");
  EXPECT_EQ(readFile(share / "back/My Album/sub/two.txt"), "22");
  EXPECT_EQ(coordinator->uploaded.size(), 2u);

  // Exactly 16 GiB goes.
  ASSERT_EQ(::truncate((source / "huge.bin").c_str(), RemoteFolderTransfers::kMaxUploadFile), 0);
  coordinator->uploaded.clear();
  EXPECT_EQ(awaitTask(upload(source, deviceB), 30'000), QStringLiteral("文件夹上传完成：3/3 个文件"));
  EXPECT_FALSE(anyArchiveEntry());
}

TEST_F(RemoteFolderTransfersTest, EmptyFoldersAreCreatedOnlyOnReceiversWithPullUploads) {
  const fs::path empty = dirA / "empty";
  fs::create_directories(empty / "inner");
  EXPECT_EQ(awaitTask(upload(empty, deviceB), 30'000),
            QStringLiteral("没有可上传的文件。对方版本仅在接收文件时创建目录"));
  EXPECT_TRUE(coordinator->created.empty());
  RemoteComputerFileDevice pulling = deviceB;
  pulling.pullUpload = true;
  EXPECT_EQ(awaitTask(upload(empty, pulling), 30'000), QStringLiteral("已复制空文件夹：empty"));
  EXPECT_EQ(coordinator->created, (std::vector<std::string>{"back|empty", "back/empty|inner"}));
}

TEST_F(RemoteFolderTransfersTest, TenThousandAndOneFilesMakeNoArchiveEntryAndExceedTheBatch) {
  const fs::path many = dirA / "many";
  fs::create_directories(many);
  for (int i = 0; i <= 10'000; ++i) writeFile(many / ("f" + std::to_string(i)), "");
  RemoteComputerFileDevice archiving = deviceB;
  archiving.lanArchive = true;
  archiving.lanBaseUrl = QStringLiteral("http://127.0.0.1:9");
  EXPECT_EQ(failureOf(upload(many, archiving)), "单批文件数超过 1000，请分批传输");
  EXPECT_FALSE(anyArchiveEntry());
  EXPECT_TRUE(coordinator->uploaded.empty());
}

// The one-file road under the real coordinator: copies B's file, or fails for the named ones.
class CopyingRoad final : public RemoteFileDownloadRoad {
 public:
  CopyingRoad(fs::path share, std::set<std::string> failing) : share_(std::move(share)), failing_(std::move(failing)) {}
  QCoro::Task<fs::path> run(RemoteFileToken cancellation, RemoteComputerFileEntry entry,
                            std::shared_ptr<RemoteFilesGateway>, QString, fs::path path, bool exact, QString,
                            QString) override {
    cancellation->check();
    if (failing_.count(entry.relativePath.toStdString())) throw RemoteFilesFailure("对方文件不可读取");
    fs::path target = path;
    for (int n = 1; !exact && fs::exists(target); ++n) target = remoteDownloadVariant(path, n);
    fs::copy_file(share_ / entry.relativePath.toStdString(), target);
    co_return target;
  }

 private:
  fs::path share_;
  std::set<std::string> failing_;
};

TEST_F(RemoteFolderTransfersTest, TheCoordinatorRunsEachFileAsATransitoryTransferOfTheBatch) {
  standIn.setFolderListing(kTreeComputer, kTreeFolder, listingOf(share));
  for (const std::set<std::string>& failing : {std::set<std::string>{}, std::set<std::string>{"album/sub/b.txt"}}) {
    TransferObserver seen;
    RemoteFileTransferCoordinator::Collaborators c;
    c.api = [this] { return std::static_pointer_cast<RemoteFilesGateway>(remote); };
    c.scope = [] { return QStringLiteral("scope"); };
    c.observer = &seen;
    c.downloadFolder = [this]() -> QCoro::Task<QString> {
      QString folder = QString::fromStdString(downloads.string());
      co_return folder;
    };
    c.reveal = [](const QString&) { return false; };
    c.reachability = &reachability;
    c.download = std::make_unique<CopyingRoad>(share, failing);
    RemoteFileTransferCoordinator real(std::move(c));
    auto task = RemoteFolderTransfers(real).download(remote, deviceB, folderB, nullptr, std::nullopt, std::nullopt,
                                                     QStringLiteral("album"), RemoteTransferConflictPolicy::rename,
                                                     QStringLiteral("album"));
    if (failing.empty()) {
      const fs::path landed = awaitTask(std::move(task), 30'000);
      EXPECT_EQ(readFile(landed / "a (1).txt"), "lower");
      EXPECT_EQ(readFile(landed / "sub/deeper/c.bin"), std::string(70'000, 'c'));
      ASSERT_EQ(seen.completed().size(), 4u);
      for (const auto& file : seen.completed()) {
        EXPECT_EQ(file.phase, TransferPhase::ready);
        EXPECT_FALSE(file.canRetry);  // part of the folder
        EXPECT_FALSE(file.localPath);
      }
      fs::remove_all(landed);
    } else {
      EXPECT_EQ(failureOf(std::move(task)), "文件夹未完整下载");
      EXPECT_TRUE(names(downloads).empty());  // nothing under the final name, no staging left
    }
    EXPECT_EQ(real.queue().running(), 0);
    EXPECT_TRUE(real.queue().batches().empty());
  }
}

TEST(RemoteFolderNames, SafeNamesAndReservationsAreUniqueWithoutRegardToCase) {
  EXPECT_EQ(RemoteFolderTransfers::transferDirectoryName("con"), "_con");
  EXPECT_EQ(RemoteFolderTransfers::transferDirectoryName(""), remoteDownloadName(""));
  std::set<QString> taken;
  EXPECT_EQ(RemoteFolderTransfers::uniqueName(taken, "Photos"), "Photos");
  EXPECT_EQ(RemoteFolderTransfers::uniqueName(taken, "photos"), "photos (1)");
  EXPECT_EQ(RemoteFolderTransfers::uniqueName(taken, "PHOTOS"), "PHOTOS (2)");

  TempDir dir;
  const fs::path parent = dir.path();
  fs::create_directories(parent / "Album");
  EXPECT_EQ(RemoteFolderTransfers::reserveTransferDirectory(parent, "album"), fs::canonical(parent) / "album (1)");
  // Another reservation of "album (2)" (in any case) holds its lock: the next variant is taken.
  LanSha256 sha(16);
  sha.add(std::string_view("album (2)"));
  writeFile(parent / (".download-folder-" + sha.finish() + ".lock"), "");
  EXPECT_EQ(RemoteFolderTransfers::reserveTransferDirectory(parent, "ALBUM"), fs::canonical(parent) / "ALBUM (3)");
  EXPECT_EQ(names(parent).size(), 4u);  // Album, album (1), ALBUM (3) and the other's lock
}

}  // namespace
}  // namespace velmora
