// Pull tasks: files and folders another device offers through the service, fetched by this
// computer into its shares and receive folder, checked, committed and reported. The service
// stand-in holds the tasks and their status over real HTTPS on 127.0.0.1; shares, partial files
// and staging folders are real folders; B's folders come from a real LAN server.
#include <filesystem>
#include <gtest/gtest.h>

#include <QTimer>
#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_download.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/archive_receiver.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_file_download_road.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/remote_files/remote_files_api.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_destination.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/receiving_fixture.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::sha256;
using test_support::tree;
using testing_support::awaitTask;
using testing_support::MisbehavingHttpServer;
using testing_support::RawRequest;
using testing_support::RawResponse;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_tickets::kKey;
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string deepPath(int levels) {
  std::string path = "d";
  for (int i = 1; i < levels; ++i) path += "/d";
  return path;
}

// Every hidden entry below a folder: what a receive may leave behind.
std::vector<std::string> hiddenLeftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

// A gate a fake road waits at; a cancellation of the pull opens it too (on the next turn of
// the event loop, never inside cancel()).
struct Gate {
  bool isOpen = false;
  std::vector<Completer<>> waiting;
  void open() {
    isOpen = true;
    for (Completer<>& waiter : waiting) waiter.complete();
  }
  QCoro::Task<void> wait(std::shared_ptr<RemoteFileCancellation> token) {
    Completer<> mine;
    if (isOpen) mine.complete();
    waiting.push_back(mine);
    const auto listener =
        token->addListener([mine]() mutable { QTimer::singleShot(0, [mine]() mutable { mine.complete(); }); });
    co_await mine;
    token->removeListener(listener);
    token->throwIfCancelled();
  }
};

// The peer-to-peer folder road as the folder receiver sees it: writes a small folder into the
// staging folder it is given, commits it, and can stop before or after the commit.
struct GatedP2P final : P2PArchiveRoad {
  enum class Mode { deliver, unavailable, failAfterCommit, waitForGate };
  Mode mode = Mode::deliver;
  int calls = 0;
  std::vector<fs::path> stagings;
  Gate gate;

  QCoro::Task<std::any> receive(std::shared_ptr<RemoteFileCancellation> token, Request request) override {
    ++calls;
    if (mode == Mode::unavailable) throw RemoteP2PUnavailable("P2P 连接失败");
    stagings.push_back(request.targetDirectory);
    writeFile(request.targetDirectory / "a.txt", "aa");
    request.totals(1, 2);
    if (mode == Mode::waitForGate) co_await gate.wait(token);
    const ArchiveSummary summary{2, sha256("aa"), 0, 1};
    QCoro::Task<std::any> committing = request.commit(summary);
    std::any result = co_await committing;
    if (mode == Mode::failAfterCommit) throw RemoteP2PUnavailable("P2P 连接中断");
    co_return result;
  }
};

// The one-file road over the LAN alone, as the download road is when its other roads are
// refused: a ticket address for the entry, the LAN client into the target's resumable partial,
// the partial moved onto the target once whole.
struct LanOnlyRoad final : RemoteFileDownloadRoad {
  explicit LanOnlyRoad(std::function<QString(const RemoteComputerFileEntry&)> ticketUrl)
      : ticketUrl_(std::move(ticketUrl)) {}
  QCoro::Task<fs::path> run(RemoteFileToken cancellation, RemoteComputerFileEntry entry,
                            std::shared_ptr<RemoteFilesGateway>, QString, fs::path path, bool, QString source,
                            QString) override {
    const RemoteDownloadPartial partial(path, source.toStdString());
    LanFileDownload client;
    co_await client.run(ticketUrl_(entry), partial, entry.size, cancellation, {});
    fs::rename(partial.file(), path);
    co_return path;
  }

 private:
  std::function<QString(const RemoteComputerFileEntry&)> ticketUrl_;
};

class PullTasksTest : public ::testing::Test, protected test_receiving::ReceivingComputer {
 protected:
  void SetUp() override {
    share = dir / "share";
    other = dir / "other";
    fs::create_directories(share / "docs");
    fs::create_directories(other);
    folders = {folder("f1", share), folder("f2", other)};
    ASSERT_TRUE(buildReceiving());
    files = std::make_shared<RemoteFilesApi>(api->httpClient());

    RemoteArchiveTransfers::Collaborators a;
    a.api = [this]() -> std::shared_ptr<RemoteFilesGateway> { return files; };
    a.p2p = &p2p;
    a.reachability = &reachability;
    a.observer = &observer;
    archives = std::make_unique<RemoteArchiveTransfers>(std::move(a));
  }

  static SharedFolder folder(const QString& id, const fs::path& path) {
    SharedFolder f;
    f.localId = id;
    f.name = id;
    f.path = QString::fromStdString(path.string());
    f.entryKind = SharedEntryKind::folder;
    return f;
  }

  // A file task into share f1's "docs" (or the receive folder), as the sending device made it.
  std::int64_t fileTask(ordered_json fields = ordered_json::object()) {
    ordered_json task = {
        {"transport", "pull"},
        {"folder_local_id", "f1"},
        {"destination_path", "docs"},
        {"file_name", "a.txt"},
        {"file_size", 5},
        {"conflict_policy", "rename"},
        {"sender_name", "Phone"},
        {"source",
         {{"computer_id", 2}, {"folder_id", 11}, {"relative_path", "a.txt"}, {"name", "a.txt"}, {"file_size", 5}}}};
    for (auto& [key, value] : fields.items()) task[key] = value;
    return standIn.addPullTask("dev-1", task);
  }
  std::int64_t inboxTask(const std::string& bytes, ordered_json fields = ordered_json::object()) {
    ordered_json task = {{"inbox", true},
                         {"folder_local_id", ""},
                         {"destination_path", ""},
                         {"file_size", static_cast<std::int64_t>(bytes.size())},
                         {"sha256", sha256(bytes)}};
    task["source"] = {{"computer_id", 2},
                      {"folder_id", 11},
                      {"relative_path", "a.txt"},
                      {"name", "a.txt"},
                      {"file_size", static_cast<std::int64_t>(bytes.size())}};
    for (auto& [key, value] : fields.items()) task[key] = value;
    return fileTask(task);
  }
  std::int64_t folderTask(ordered_json fields = ordered_json::object()) {
    ordered_json task = {{"transport", "pull_archive"},
                         {"is_directory", true},
                         {"folder_local_id", "f1"},
                         {"destination_path", "docs"},
                         {"file_name", "album"},
                         {"file_size", 2},
                         {"conflict_policy", "rename"},
                         {"sender_name", "B"},
                         {"archive_source", {{"computer_id", 2}, {"folder_id", 11}, {"lan_archive", false}}}};
    for (auto& [key, value] : fields.items()) task[key] = value;
    return standIn.addPullTask("dev-1", task);
  }
  ShareUploadIntent taskOf(std::int64_t id) const { return readShareUploadIntent(*standIn.shareUpload(id)); }
  std::string statusOf(std::int64_t id) const { return standIn.shareUpload(id)->value("status", ""); }

  PullStatus status() {
    std::shared_ptr<RemoteFilesApi> api = files;
    return [api](std::int64_t id, std::shared_ptr<RemoteFileCancellation> token) {
      return api->uploadStatus(id, std::move(token));
    };
  }
  // A road that writes these bytes into the target; with a gate, half of them first, then waits.
  PullDownload writing(std::string bytes, Gate* gate = nullptr) {
    return [this, bytes, gate](RemoteComputerFileEntry, fs::path target, QString,
                               std::shared_ptr<RemoteFileCancellation> token) -> QCoro::Task<void> {
      ++downloads;
      partials.push_back(target);
      if (gate) {
        writeFile(target, bytes.substr(0, bytes.size() / 2));
        co_await gate->wait(token);
      }
      writeFile(target, bytes);
    };
  }
  // The transfer coordinator's pull receive over a LAN-only road.
  std::unique_ptr<RemoteFileTransferCoordinator> transferCoordinator(
      std::function<QString(const RemoteComputerFileEntry&)> ticketUrl) {
    RemoteFileTransferCoordinator::Collaborators t;
    t.api = [this]() -> std::shared_ptr<RemoteFilesGateway> { return files; };
    t.scope = [this] { return scope; };
    t.observer = &observer;
    t.downloadFolder = [this]() -> QCoro::Task<QString> {
      QString folder = QString::fromStdString((dir / "downloads").string());
      co_return folder;
    };
    t.reachability = &reachability;
    t.download = std::make_unique<LanOnlyRoad>(std::move(ticketUrl));
    return std::make_unique<RemoteFileTransferCoordinator>(std::move(t));
  }
  static PullDownload receivePullOf(RemoteFileTransferCoordinator& transfers) {
    return [&transfers](RemoteComputerFileEntry source, fs::path target, QString transferId,
                        std::shared_ptr<RemoteFileCancellation> token) -> QCoro::Task<void> {
      const QString path = QString::fromStdString(target.string());
      co_await transfers.receivePull(std::move(source), path, std::move(transferId), std::move(token));
    };
  }
  void pull(std::int64_t id, PullDownload download) {
    awaitTask(coordinator->pull(taskOf(id), std::move(download), status()), 15'000);
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> all;
    for (const fs::path& folder : {share, other, receive})
      for (const std::string& name : hiddenLeftovers(folder)) all.push_back(name);
    return all;
  }
  static QString fileRecord(std::int64_t id) { return QStringLiteral("pull-upload-%1").arg(id); }
  static QString folderRecord(std::int64_t id) { return QStringLiteral("pull-archive-%1").arg(id); }
  int requestsTo(std::int64_t id, const char* step) const {
    return static_cast<int>(
        standIn
            .requestsTo(
                QString::fromLatin1("/warehouse/computers/uploads/%1/%2").arg(id).arg(QString::fromLatin1(step)))
            .size());
  }

  std::shared_ptr<RemoteFilesApi> files;
  fs::path share;
  fs::path other;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  GatedP2P p2p;
  std::unique_ptr<RemoteArchiveTransfers> archives;
  int downloads = 0;
  std::vector<fs::path> partials;
};

TEST_F(PullTasksTest, FilesAreFetchedCheckedCommittedAndReported) {
  // Into a share: never claimed, the task stays pending until the completion report.
  const std::int64_t first = fileTask();
  pull(first, writing("hello"));
  EXPECT_EQ(readFile(share / "docs/a.txt"), "hello");
  EXPECT_EQ(statusOf(first), "completed");
  EXPECT_EQ(requestsTo(first, "archive-claim"), 0);
  EXPECT_EQ(*standIn.uploadTask(first)->completed,
            (ordered_json{{"file_size", 5}, {"sha256", sha256("hello")}, {"stored_name", "a.txt"}}));
  EXPECT_EQ(writtenShares, std::vector<QString>{"f1"});
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials[0].parent_path(), share / "docs");
  EXPECT_EQ(partials[0].filename().string().rfind(".incoming-" + std::to_string(first) + "-", 0), 0u);
  const auto record = observed(fileRecord(first));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, TransferPhase::ready);
  EXPECT_EQ(record->localPath, QString::fromStdString((share / "docs/a.txt").string()));

  // The same name again under "rename": the next free variant.
  const std::int64_t second = fileTask();
  pull(second, writing("again"));
  EXPECT_EQ(readFile(share / "docs/a (1).txt"), "again");
  EXPECT_EQ((*standIn.uploadTask(second)->completed)["stored_name"], "a (1).txt");

  // Into the receive folder: claimed first, the digest must match, the arrival announced.
  const std::int64_t third = inboxTask("inbox!");
  pull(third, writing("inbox!"));
  EXPECT_EQ(readFile(receive / "a.txt"), "inbox!");
  EXPECT_EQ(requestsTo(third, "archive-claim"), 1);
  EXPECT_EQ(statusOf(third), "completed");
  EXPECT_EQ(arrivals, std::vector<QString>{QString::fromStdString((receive / "a.txt").string())});
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(coordinator->runningPulls(), 0u);
  EXPECT_EQ(coordinator->reservedTargets(), 0u);
}

TEST_F(PullTasksTest, AWaitingReceiptIsSentAgainInsteadOfDownloading) {
  const std::int64_t id = fileTask();
  stand_in::ScriptedReply busy = stand_in::ScriptedReply::json(503, {{"message", "busy"}});
  busy.times = 1;
  standIn.script("POST", QStringLiteral("/warehouse/computers/uploads/%1/complete").arg(id), busy);
  pull(id, writing("hello"));
  ASSERT_EQ(coordinator->receipts().count(id), 1u);
  EXPECT_EQ(downloads, 1);

  // The service offers the task again (its completion never arrived): the receipt goes out.
  pull(id, writing("hello"));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(coordinator->receipts().count(id), 0u);
  EXPECT_EQ(statusOf(id), "completed");
  EXPECT_EQ(requestsTo(id, "complete"), 2);
  EXPECT_EQ(readFile(share / "docs/a.txt"), "hello");
  EXPECT_FALSE(fs::exists(share / "docs/a (1).txt"));
}

TEST_F(PullTasksTest, TasksThatDoNotQualifyAreSkippedWithoutAReport) {
  // Two pulls hold both slots: a third is left for a later poll, without record or report.
  Gate gate;
  const std::int64_t a = fileTask();
  const std::int64_t b = fileTask({{"file_name", "b.txt"}, {"source", {{"name", "b.txt"}, {"file_size", 5}}}});
  const std::int64_t third = fileTask({{"file_name", "c.txt"}, {"source", {{"name", "c.txt"}, {"file_size", 5}}}});
  QCoro::Task<void> first = coordinator->pull(taskOf(a), writing("aaaaa", &gate), status());
  QCoro::Task<void> second = coordinator->pull(taskOf(b), writing("bbbbb", &gate), status());
  ASSERT_TRUE(spinUntil([&] { return downloads == 2; }, 10'000));
  EXPECT_EQ(coordinator->runningPulls(), 2u);
  pull(third, writing("ccccc"));
  // The same task twice is no second pull either.
  pull(a, writing("aaaaa"));
  EXPECT_EQ(downloads, 2);
  EXPECT_FALSE(observed(fileRecord(third)));

  struct Case {
    const char* name;
    ordered_json fields;
  } cases[] = {
      {"receive folder without a digest", {{"sha256", ""}}},
      {"receive folder with a destination", {{"destination_path", "docs"}}},
      {"receive folder with a share", {{"folder_local_id", "f1"}}},
      {"another transport", {{"transport", "lan"}}},
  };
  for (const Case& c : cases) {
    const std::int64_t id = inboxTask("hello", c.fields);
    awaitTask(coordinator->pull(taskOf(id), writing("hello"), status()), 15'000);
    EXPECT_FALSE(observed(fileRecord(id))) << c.name;
    EXPECT_EQ(statusOf(id), "pending") << c.name;
  }
  EXPECT_EQ(downloads, 2);

  gate.open();
  awaitTask(std::move(first), 15'000);
  awaitTask(std::move(second), 15'000);
  EXPECT_EQ(statusOf(a), "completed");
  EXPECT_EQ(statusOf(b), "completed");
  for (const char* step : {"fail", "complete", "cancel", "archive-claim"}) EXPECT_EQ(requestsTo(third, step), 0);
  // The next poll finds a free slot.
  pull(third, writing("ccccc"));
  EXPECT_EQ(readFile(share / "docs/c.txt"), "ccccc");
}

TEST_F(PullTasksTest, FailedFilePullsEndTheRecordAndTheTask) {
  writeFile(share / "docs/taken.txt", "old");
  struct Case {
    const char* name;
    bool inbox;
    ordered_json fields;
    std::string received;
    std::string message;
    int downloads;
    bool reported = true;
  } cases[] = {
      {"the source changed size",
       false,
       {{"source", {{"name", "a.txt"}, {"file_size", 6}}}},
       "hello",
       "复制的源文件已变化",
       0},
      {"the source is a folder",
       false,
       {{"source", {{"name", "a.txt"}, {"file_size", 5}, {"is_directory", true}}}},
       "hello",
       "复制的源文件已变化",
       0},
      {"received bytes differ from the digest", true, {}, "HELLO", "收到的文件未通过 SHA-256 校验", 1},
      {"a share checks only the length", false, {}, "hell", "收到的文件未通过 SHA-256 校验", 1},
      {"the name is taken under ask",
       false,
       {{"file_name", "taken.txt"}, {"conflict_policy", "ask"}, {"source", {{"name", "taken.txt"}, {"file_size", 5}}}},
       "hello",
       "目标路径不可用或已有同名文件",
       0},
      {"the share is gone", false, {{"folder_local_id", "gone"}}, "hello", "目标接收目录不可用", 0},
      {"a download failure", false, {}, "", "局域网连接中断", 1},
  };
  for (const Case& c : cases) {
    downloads = 0;
    const std::int64_t id = c.inbox ? inboxTask("hello", c.fields) : fileTask(c.fields);
    PullDownload download = writing(c.received);
    if (c.received.empty()) {
      download = [this](RemoteComputerFileEntry, fs::path target, QString,
                        std::shared_ptr<RemoteFileCancellation>) -> QCoro::Task<void> {
        ++downloads;
        writeFile(target, "he");
        throw LanConnectionFailure("局域网连接中断");
        co_return;
      };
    }
    pull(id, download);
    EXPECT_EQ(downloads, c.downloads) << c.name;
    const auto record = observed(fileRecord(id));
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->phase, TransferPhase::failed) << c.name;
    EXPECT_EQ(record->message.toStdString(), c.message) << c.name;
    EXPECT_EQ(standIn.uploadTask(id)->failed.value_or("-").toStdString(), c.message) << c.name;
    EXPECT_EQ(statusOf(id), "failed") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // A share pull whose only difference is the content is kept: shares carry no digest.
  const std::int64_t kept = fileTask();
  pull(kept, writing("HELLO"));
  EXPECT_EQ(statusOf(kept), "completed");
  EXPECT_EQ(readFile(share / "docs/a.txt"), "HELLO");
  EXPECT_EQ(readFile(share / "docs/taken.txt"), "old");
  EXPECT_EQ(coordinator->runningPulls(), 0u);
  EXPECT_EQ(coordinator->reservedTargets(), 0u);
}

TEST_F(PullTasksTest, AReceiveFolderClaimTheServiceRefusesEndsWithoutAReport) {
  const std::int64_t id = inboxTask("hello");
  standIn.refuseUploadClaim(id);
  pull(id, writing("hello"));
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(observed(fileRecord(id))->message, QStringLiteral("接收凭据已使用或过期"));
  EXPECT_EQ(requestsTo(id, "fail"), 0);
  EXPECT_EQ(statusOf(id), "pending");
  EXPECT_EQ(coordinator->runningPulls(), 0u);
}

TEST_F(PullTasksTest, FolderEntriesAreMadeUnderTheirPolicy) {
  writeFile(share / "docs/Photos", "a file");
  const std::int64_t renamed = fileTask({{"is_directory", true}, {"file_name", "Photos"}, {"file_size", 0}});
  pull(renamed, writing(""));
  EXPECT_TRUE(fs::is_directory(share / "docs/Photos (1)"));
  EXPECT_EQ(*standIn.uploadTask(renamed)->completed,
            (ordered_json{{"file_size", 0}, {"sha256", kEmptyDigest}, {"stored_name", "Photos (1)"}}));
  EXPECT_EQ(observed(fileRecord(renamed))->localPath, QString::fromStdString((share / "docs/Photos (1)").string()));

  const std::int64_t asked =
      fileTask({{"is_directory", true}, {"file_name", "Photos"}, {"file_size", 0}, {"conflict_policy", "ask"}});
  pull(asked, writing(""));
  EXPECT_EQ(standIn.uploadTask(asked)->failed, QStringLiteral("目标目录已有同名项目"));

  // Missing levels of the destination are made; a folder there already is taken under overwrite.
  const std::int64_t deep = fileTask(
      {{"is_directory", true}, {"destination_path", "new/level"}, {"file_name", "Photos (1)"}, {"file_size", 0}});
  pull(deep, writing(""));
  EXPECT_TRUE(fs::is_directory(share / "new/level/Photos (1)"));
  const std::int64_t over = fileTask(
      {{"is_directory", true}, {"file_name", "Photos (1)"}, {"file_size", 0}, {"conflict_policy", "overwrite"}});
  pull(over, writing(""));
  EXPECT_EQ((*standIn.uploadTask(over)->completed)["stored_name"], "Photos (1)");
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(coordinator->reservedTargets(), 0u);
}

TEST_F(PullTasksTest, AnExpiredTaskCancelsItsRunningPull) {
  Gate gate;
  const std::int64_t file = fileTask();
  QCoro::Task<void> running = coordinator->pull(taskOf(file), writing("hello", &gate), status());
  ASSERT_TRUE(spinUntil([&] { return downloads == 1; }, 10'000));
  ASSERT_TRUE(fs::exists(partials[0]));
  standIn.setUploadStatus(file, "expired");
  coordinator->cancelPull(file);
  awaitTask(std::move(running), 15'000);
  EXPECT_EQ(observed(fileRecord(file))->phase, TransferPhase::failed);
  EXPECT_EQ(observed(fileRecord(file))->message, QStringLiteral("复制已取消"));
  EXPECT_EQ(standIn.uploadTask(file)->failed, QStringLiteral("复制已取消"));
  EXPECT_FALSE(fs::exists(partials[0]));
  EXPECT_FALSE(fs::exists(share / "docs/a.txt"));

  p2p.mode = GatedP2P::Mode::waitForGate;
  const std::int64_t folder = folderTask();
  QCoro::Task<void> folderPull = coordinator->pullArchive(taskOf(folder), *archives, status());
  ASSERT_TRUE(spinUntil([&] { return p2p.stagings.size() == 1; }, 10'000));
  EXPECT_EQ(statusOf(folder), "uploading");
  standIn.setUploadStatus(folder, "expired");
  coordinator->cancelPull(folder);
  awaitTask(std::move(folderPull), 15'000);
  EXPECT_EQ(observed(folderRecord(folder))->phase, TransferPhase::cancelled);
  EXPECT_EQ(requestsTo(folder, "cancel"), 1);
  EXPECT_EQ(requestsTo(folder, "fail"), 0);
  EXPECT_FALSE(fs::exists(p2p.stagings[0]));
  EXPECT_FALSE(fs::exists(share / "docs/album"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(coordinator->runningPulls(), 0u);
}

TEST_F(PullTasksTest, RemovingAShareCancelsOnlyItsPulls) {
  Gate gate;
  const std::int64_t into = fileTask();
  const std::int64_t elsewhere = fileTask({{"folder_local_id", "f2"}, {"destination_path", ""}});
  QCoro::Task<void> first = coordinator->pull(taskOf(into), writing("hello", &gate), status());
  QCoro::Task<void> second = coordinator->pull(taskOf(elsewhere), writing("hello", &gate), status());
  ASSERT_TRUE(spinUntil([&] { return downloads == 2; }, 10'000));
  coordinator->cancelPullFolder("f1");
  awaitTask(std::move(first), 15'000);
  EXPECT_EQ(standIn.uploadTask(into)->failed, QStringLiteral("复制已取消"));
  EXPECT_EQ(coordinator->runningPulls(), 1u);
  gate.open();
  awaitTask(std::move(second), 15'000);
  EXPECT_EQ(statusOf(elsewhere), "completed");
  EXPECT_EQ(readFile(other / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(share / "docs/a.txt"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PullTasksTest, ACoordinatorGoneWithAPullRunningLeavesNoPartialFile) {
  Gate gate;
  const std::int64_t id = fileTask();
  QCoro::Task<void> running = coordinator->pull(taskOf(id), writing("hello", &gate), status());
  ASSERT_TRUE(spinUntil([&] { return downloads == 1; }, 10'000));
  coordinator.reset();
  awaitTask(std::move(running), 15'000);
  EXPECT_FALSE(fs::exists(partials[0]));
  EXPECT_TRUE(leftovers().empty());
}

// A LAN download cut halfway leaves its resume partial and metadata beside the pull's name;
// with every other road refused the pull fails, and nothing hidden is left in the share.
TEST_F(PullTasksTest, ACutDownloadLeavesNoHiddenFileInTheShare) {
  const std::string content(64 * 1024, 'x');
  MisbehavingHttpServer peer([&](const RawRequest& request) {
    if (request.method == "HEAD") return RawResponse::of(200, {"ETag: \"v1\"", "Accept-Ranges: bytes"}, content, true);
    RawResponse cut = RawResponse::of(200, {"ETag: \"v1\"", "Accept-Ranges: bytes"}, content);
    cut.sendOnly = cut.bytes.size() - content.size() / 2;
    cut.close = true;
    return cut;
  });
  const QString url = QString::fromStdString(peer.url("/files?ticket=t"));
  std::unique_ptr<RemoteFileTransferCoordinator> transfers =
      transferCoordinator([url](const RemoteComputerFileEntry&) { return url; });
  PullDownload lan = receivePullOf(*transfers);
  const std::int64_t id = fileTask({{"file_name", "big.bin"},
                                    {"file_size", content.size()},
                                    {"source", {{"name", "big.bin"}, {"file_size", content.size()}}}});
  pull(id, lan);
  EXPECT_FALSE(peer.requests().empty());
  EXPECT_EQ(observed(fileRecord(id))->phase, TransferPhase::failed);
  EXPECT_EQ(statusOf(id), "failed");
  EXPECT_EQ(hiddenLeftovers(share), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(share / "docs/big.bin"));
}

TEST_F(PullTasksTest, FolderPullsClaimCommitAndReport) {
  const std::int64_t id = folderTask();
  awaitTask(coordinator->pullArchive(taskOf(id), *archives, status()), 15'000);
  EXPECT_EQ(readFile(share / "docs/album/a.txt"), "aa");
  EXPECT_EQ(requestsTo(id, "archive-claim"), 1);
  EXPECT_EQ(statusOf(id), "completed");
  EXPECT_EQ((*standIn.uploadTask(id)->completed)["stored_name"], "album");
  EXPECT_EQ((*standIn.uploadTask(id)->completed)["sha256"], sha256("aa"));
  EXPECT_EQ(writtenShares, std::vector<QString>{"f1"});
  EXPECT_EQ(observed(folderRecord(id))->phase, TransferPhase::ready);
  EXPECT_EQ(observed(folderRecord(id))->localPath, QString::fromStdString((share / "docs/album").string()));

  // Into the receive folder under "rename": the next free name, the arrival announced.
  fs::create_directories(receive / "album");
  const std::int64_t toInbox = folderTask({{"inbox", true}, {"folder_local_id", ""}, {"destination_path", ""}});
  awaitTask(coordinator->pullArchive(taskOf(toInbox), *archives, status()), 15'000);
  EXPECT_EQ(readFile(receive / "album (1)/a.txt"), "aa");
  EXPECT_EQ(arrivals, std::vector<QString>{QString::fromStdString((receive / "album (1)").string())});

  // Tasks a folder pull does not take: no claim, no record, no report.
  struct Case {
    const char* name;
    ordered_json fields;
  } cases[] = {
      {"not a folder", {{"is_directory", false}}},
      {"no source folder", {{"archive_source", {{"computer_id", 2}, {"folder_id", 0}}}}},
      {"over 32 GiB", {{"file_size", 34'359'738'369LL}}},
      {"a path for a name", {{"file_name", "a/b"}}},
      {"a destination too deep", {{"destination_path", deepPath(33)}}},
  };
  for (const Case& c : cases) {
    const std::int64_t skipped = folderTask(c.fields);
    awaitTask(coordinator->pullArchive(taskOf(skipped), *archives, status()), 15'000);
    EXPECT_EQ(requestsTo(skipped, "archive-claim"), 0) << c.name;
    EXPECT_FALSE(observed(folderRecord(skipped))) << c.name;
    EXPECT_EQ(statusOf(skipped), "pending") << c.name;
  }
  EXPECT_EQ(p2p.calls, 2);
}

TEST_F(PullTasksTest, FailedFolderPullsAreReportedUnlessTheFolderIsAlreadyThere) {
  p2p.mode = GatedP2P::Mode::unavailable;
  const std::int64_t noRoad = folderTask();
  awaitTask(coordinator->pullArchive(taskOf(noRoad), *archives, status()), 15'000);
  EXPECT_EQ(observed(folderRecord(noRoad))->message, QStringLiteral("跨网目录连接中断，可改用逐文件复制"));
  EXPECT_EQ(standIn.uploadTask(noRoad)->failed, QStringLiteral("跨网目录连接中断，可改用逐文件复制"));

  const std::int64_t missing = folderTask({{"destination_path", "nowhere"}});
  awaitTask(coordinator->pullArchive(taskOf(missing), *archives, status()), 15'000);
  EXPECT_EQ(standIn.uploadTask(missing)->failed, QStringLiteral("目标共享文件夹不可写"));

  const std::int64_t gone = folderTask({{"folder_local_id", "gone"}});
  awaitTask(coordinator->pullArchive(taskOf(gone), *archives, status()), 15'000);
  EXPECT_EQ(standIn.uploadTask(gone)->failed, QStringLiteral("目标接收目录不可用"));
  EXPECT_FALSE(observed(folderRecord(gone)));

  // A task already claimed elsewhere: nothing done, nothing told.
  const std::int64_t taken = folderTask();
  standIn.refuseUploadClaim(taken);
  awaitTask(coordinator->pullArchive(taskOf(taken), *archives, status()), 15'000);
  EXPECT_FALSE(observed(folderRecord(taken)));
  EXPECT_EQ(requestsTo(taken, "fail"), 0);

  // The road breaks after the commit: the folder stays, the record ends with it, and the
  // service hears nothing more (it would count a failure, or keep the task running).
  p2p.mode = GatedP2P::Mode::failAfterCommit;
  const std::int64_t late = folderTask();
  awaitTask(coordinator->pullArchive(taskOf(late), *archives, status()), 15'000);
  EXPECT_EQ(readFile(share / "docs/album/a.txt"), "aa");
  const auto record = observed(folderRecord(late));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, TransferPhase::ready);
  EXPECT_EQ(record->localPath, QString::fromStdString((share / "docs/album").string()));
  EXPECT_TRUE(observer.active().empty());
  for (const char* step : {"fail", "cancel", "complete"}) EXPECT_EQ(requestsTo(late, step), 0) << step;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(coordinator->runningPulls(), 0u);
}

// B's share served by its LAN file server; A pulls one of its files through the transfer
// coordinator's pull receive into the receive folder, checked by its digest.
TEST_F(PullTasksTest, AFileFromBsLanServerArrivesWithItsDigest) {
  TempDir dirB;
  std::string content(3 * 1024 * 1024 + 17, 'b');
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i % 26);
  writeFile(dirB / "music/song.flac", content);
  std::vector<SharedFolder> foldersB = {folder("b1", dirB / "music")};
  TransferObserver observerB{&clock};
  LanFileServer::Collaborators s;
  s.servedFolders = [&] { return foldersB; };
  s.observer = &observerB;
  s.lanKey = [] { return QString::fromStdString(kKey); };
  s.clock = &clock;
  s.bindAddress = QHostAddress::LocalHost;
  LanFileServer serverB(std::move(s));
  awaitTask(serverB.start());
  std::unique_ptr<RemoteFileTransferCoordinator> transfers =
      transferCoordinator([&](const RemoteComputerFileEntry& entry) {
        const std::string ticket = test_tickets::mint({{"folder", "b1"},
                                                       {"path", entry.relativePath.toStdString()},
                                                       {"exp", clock.now().toMSecsSinceEpoch() + 600'000}},
                                                      kKey);
        return QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
            .arg(serverB.port())
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
      });
  const auto size = static_cast<std::int64_t>(content.size());
  const std::int64_t id = inboxTask(content, {{"file_name", "song.flac"},
                                              {"source",
                                               {{"computer_id", 2},
                                                {"folder_id", 11},
                                                {"relative_path", "song.flac"},
                                                {"name", "song.flac"},
                                                {"file_size", size}}}});
  pull(id, receivePullOf(*transfers));
  EXPECT_EQ(sha256(readFile(receive / "song.flac")), sha256(content));
  EXPECT_EQ(statusOf(id), "completed");
  EXPECT_EQ((*standIn.uploadTask(id)->completed)["sha256"], sha256(content));
  EXPECT_EQ(observed(fileRecord(id))->phase, TransferPhase::ready);
  EXPECT_TRUE(leftovers().empty());
  awaitTask(serverB.dispose(), 10'000);
}

// B's share served by its LAN file server; A pulls a folder of it through the folder receiver.
TEST_F(PullTasksTest, AFolderPullFromBsArchiveArrivesWhole) {
  TempDir dirB;
  const fs::path shareB = dirB / "album";
  writeFile(shareB / "a.jpg", std::string(300'000, 'a'));
  writeFile(shareB / "sub/b.txt", "bb");
  fs::create_directories(shareB / "empty");
  std::vector<SharedFolder> foldersB = {folder("b1", shareB)};
  TransferObserver observerB{&clock};
  LanFileServer::Collaborators s;
  s.servedFolders = [&] { return foldersB; };
  s.observer = &observerB;
  s.lanKey = [] { return QString::fromStdString(kKey); };
  s.clock = &clock;
  s.bindAddress = QHostAddress::LocalHost;
  LanFileServer serverB(std::move(s));
  awaitTask(serverB.start());
  const QString baseB = QStringLiteral("http://127.0.0.1:%1").arg(serverB.port());
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString& relative) -> std::optional<QString> {
    const std::string ticket = test_tickets::mint({{"v", 1},
                                                   {"mode", "read"},
                                                   {"folder_local_id", "b1"},
                                                   {"prefix", relative.toStdString()},
                                                   {"max_files", 10000},
                                                   {"max_depth", 32},
                                                   {"max_bytes", 1LL << 34},
                                                   {"exp", clock.now().toMSecsSinceEpoch() + 600'000}},
                                                  kKey);
    return baseB + "/archive?ticket=" + QUrl::toPercentEncoding(QString::fromStdString(ticket));
  });
  const std::int64_t id = folderTask(
      {{"file_size", 300'002},
       {"archive_source",
        {{"computer_id", 2}, {"folder_id", 11}, {"lan_archive", true}, {"lan_base_url", baseB.toStdString()}}}});
  awaitTask(coordinator->pullArchive(taskOf(id), *archives, status()), 30'000);
  EXPECT_EQ(tree(share / "docs/album"), tree(shareB));
  EXPECT_EQ(statusOf(id), "completed");
  EXPECT_EQ(observed(folderRecord(id))->phase, TransferPhase::ready);
  EXPECT_EQ(observed(folderRecord(id))->files, 2);
  EXPECT_TRUE(hiddenLeftovers(share).empty());
  awaitTask(serverB.dispose(), 10'000);
}

}  // namespace
}  // namespace velmora
