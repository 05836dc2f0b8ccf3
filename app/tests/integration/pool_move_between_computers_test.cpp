// A move of computer B's file out of the shared pool into a folder of computer A, with both
// computers real on the one service stand-in over loopback: A's pool export creates the delete
// task, B's delete receiver (its own sign-in, account socket, catalogue and export source over
// the freedesktop trash in a temporary home) proves the file, A downloads it through its real
// pool copy (the stand-in's relay, its LAN ticket unreachable) into a staging folder next to the
// target, checks it against B's proof, publishes and authorizes it, and B removes its file and
// posts the receipt. A's polls run on a hand-moved clock, moved only once the task has changed.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "application/pool/shared_delete_receiver.h"
#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_export.h"
#include "application/session/assistant_realtime_gateway.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/pool/shared_delete_api.h"
#include "data/remote_files/remote_files_api.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_export_snapshot.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/delete_tasks_path.h"
#include "tests/support/pending_delays.h"
#include "tests/support/pool_computers.h"
#include "tests/support/pool_copy_stack.h"
#include "tests/support/pool_export.h"
#include "tests/support/private_trash.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::failureOf;
using test_support::inBackground;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_support::kTasks;

using test_pool::text;

using test_support::hasPendingDelay;

class PoolMoveBetweenComputersTest : public ::testing::Test, protected test_pool::PoolCopyStack {
 protected:
  void SetUp() override {
    trash.enterHome(root / "home");

    apiA = test_api::signedInApi(standIn);
    ASSERT_TRUE(apiA);
    standIn.setSessionDevice(test_api::kToken, "dev-a");
    // B signs in on its own: the service lists B's delete tasks to B's session only.
    apiB = std::make_unique<AssistantApi>([] {}, [this] { return tokenB; },
                                          ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    tokenB = awaitTask(apiB->passwordLogin("dev-b", "B 电脑", "pw", "1")).token;
    ASSERT_FALSE(tokenB.isEmpty());
    apiB->bindSession(tokenB);
    awaitTask(apiA->heartbeat("dev-a", "key", QString(), "A 电脑", {}, QString(), "unavailable", QString()));
    awaitTask(apiB->heartbeat("dev-b", "key", QString(), "B 电脑", {QStringLiteral("remote_delete_entry_v1")},
                              QString(), "unavailable", QString()));
    a = std::make_unique<test_pool::PoolComputer>(*apiA, "dev-a", root.path(), catalogClock);
    b = std::make_unique<test_pool::PoolComputer>(*apiB, "dev-b", root.path(), catalogClock);

    setUpB();
    setUpA();
  }

  // B: its share, its export source over the trash (only the very item that was proven goes),
  // its account socket and its delete receiver.
  void setUpB() {
    writeFile(shareB / "report.txt", bytes);
    b->share(shareB);
    sourceB = std::make_unique<SharedExportSource>([this](const QString& id) { return b->coordinator->folderById(id); },
                                                   test_support::recycleIfUnchanged, test_receiving::resolver());
    socketB = std::make_unique<AssistantRealtimeGateway>(
        [this] { return tokenB; }, ServiceConfig(standIn.apiBase(), standIn.caCertificates()), socketClock);
    bool connected = false;
    auto states = socketB->connectionStates().listen(
        [&](const RealtimeConnectionState& s) { connected = connected || s == RealtimeConnectionState::connected; });
    socketB->connect();
    ASSERT_TRUE(spinUntil([&] { return connected; }));
    receiverB = std::make_unique<SharedDeleteReceiver>(
        *socketB, [] { return QStringLiteral("scope-b"); },
        [this]() -> std::shared_ptr<SharedDeleteApi> {
          return std::make_shared<SharedDeleteClient>(apiB->httpClient());
        },
        *sourceB,
        [this](SharedFolder share, QString relativePath) -> QCoro::Task<void> {
          movedOnB.push_back(share.localId + ":" + relativePath);
          QCoro::Task<void> telling = b->coordinator->entryMoved(std::move(share), std::move(relativePath));
          co_await telling;
        },
        clockB);
    receiverB->start();
    // Its first read has seen nothing: the task's event starts the next.
    ASSERT_TRUE(spinUntil([&] { return !receiverB->reading(); }));
  }

  // A: its pool copy over the relay, its export source (unused for another computer's item) and
  // its pool export, as the runtime wires them.
  void setUpA() {
    fs::create_directories(out);
    fs::create_directories(root / "downloads");
    fs::create_directories(root / "tmp");
    RemoteFileDownload::Options relayed;
    relayed.clock = &relayClock;
    relayed.relay.caFile = standIn.caPath().toStdString();
    build({.api = apiA.get(),
           .downloads = root / "downloads",
           .temporary = root / "tmp",
           .download = relayed,
           .isShared = [this](const SharedFolder& asked) {
             return a->coordinator->folderById(asked.localId).has_value();
           }});
    sourceA = test_pool::exportSourceOf(*a);
    exportA = std::make_unique<SharedPoolExport>([] { return QStringLiteral("scope-a"); }, *sourceA,
                                                 [this]() -> std::shared_ptr<SharedDeleteApi> {
                                                   return std::make_shared<SharedDeleteClient>(apiA->httpClient());
                                                 },
                                                 exportDownload(),
                                                 [this](SharedFolder share, QString relativePath) {
                                                   return a->coordinator->entryMoved(std::move(share),
                                                                                     std::move(relativePath));
                                                 },
                                                 clockA);
    // What A finds next to its target, and the task's state, at the moments the service hears
    // of each step.
    watching = QObject::connect(&standIn, &stand_in::ServiceStandIn::requestRecorded, [this](const QString& path) {
      if (path.contains(QStringLiteral("/relay/"))) stagedAtFetch = listed(out);
      const qsizetype at = path.indexOf(kTasks);
      if (at < 0) return;
      const QString rest = path.mid(at + kTasks.size());
      const QString method = QString::fromLatin1(standIn.requests().back().method);
      if (method == "GET") return;
      const QString id = rest.section(u'/', 0, 0);
      const QString step = rest.section(u'/', 1, 1);
      if (step.isEmpty()) taskId = id;
      steps.push_back((step.isEmpty() ? QStringLiteral("create") : step).toStdString() + ":" + statusOf(id));
      if (step == QLatin1String("prepare") && onPrepare) onPrepare();
    });
  }

  void TearDown() override {
    QObject::disconnect(watching);
    if (receiverB) receiverB->stop();
    exportA.reset();
    receiverB.reset();
    reset();
    if (socketB) socketB->dispose();
    b.reset();
    a.reset();
    trash.restore();
  }

  // B's file as A's pool lists it, through A's remote-files client.
  SharedPoolItem reportOfB() {
    RemoteFilesApi files(apiA->httpClient());
    const RemoteFileToken none = std::make_shared<RemoteFileCancellation>();
    for (const SharedDeviceFiles& device : awaitTask(files.sharedItems(none))) {
      if (device.device.deviceId != QLatin1String("dev-b")) continue;
      for (const RemoteComputerFolder& folder : device.folders) {
        for (const RemoteComputerFileEntry& entry :
             awaitTask(files.files(folder.computerId, folder.folderId, QString(), none))) {
          if (entry.name != QLatin1String("report.txt")) continue;
          SharedPoolItem item;
          item.device = device.device;
          item.folder = folder;
          item.entry = entry;
          return item;
        }
      }
    }
    ADD_FAILURE() << "B's report is not in A's pool";
    return {};
  }
  // Whether A's pool still lists B's report.
  bool listedOnA() {
    RemoteFilesApi files(apiA->httpClient());
    const RemoteFileToken none = std::make_shared<RemoteFileCancellation>();
    for (const SharedDeviceFiles& device : awaitTask(files.sharedItems(none)))
      for (const RemoteComputerFolder& folder : device.folders)
        for (const RemoteComputerFileEntry& entry :
             awaitTask(files.files(folder.computerId, folder.folderId, QString(), none)))
          if (device.device.deviceId == QLatin1String("dev-b") && entry.name == QLatin1String("report.txt"))
            return true;
    return false;
  }
  // The stand-in's relay serves B's file as B had it when A asked for it.
  void relay(const SharedPoolItem& item) {
    stand_in::StandInRelayFile file;
    file.answer.body = QByteArray::fromStdString(readFile(shareB / "report.txt"));
    file.readiness = stand_in::StandInRelayFile::Readiness::atOnce;
    standIn.setRelayFile(item.folder.folderId, item.entry->relativePath, file);
  }

  ordered_json record(const QString& id) const { return standIn.deleteTask(id).value_or(ordered_json::object()); }
  std::string statusOf(const QString& id) const { return record(id).value("status", "none"); }
  static std::vector<std::string> listed(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  QString digestOf(const std::string& content) {
    writeFile(root / "reference", content);
    RemoteFileCancellation never;
    return QString::fromStdString(snapshotSharedExport(root / "reference", never, false).digest);
  }

  // Runs the event loop until `done`. A's poll is let go only once the task left the state it
  // waits out; B's 7-s poll only takes a task whose event came while B was still reading.
  bool driveUntil(const std::function<bool()>& done) {
    return spinUntil([&] {
      if (done()) return true;
      const std::string status = statusOf(taskId);
      if (status != "pending" && status != "ready" && status != "claimed" &&
          hasPendingDelay(clockA, SharedPoolExport::kPoll))
        clockA.advance(SharedPoolExport::kPoll);
      if ((status == "pending" || status == "ready") && !receiverB->reading() &&
          hasPendingDelay(clockB, SharedDeleteReceiver::kPollInterval))
        clockB.advance(SharedDeleteReceiver::kPollInterval);
      return done();
    });
  }

  stand_in::ServiceStandIn standIn;
  TempDir root;
  fs::path shareB = fs::canonical(root.path()) / "b/docs";
  fs::path out = fs::canonical(root.path()) / "a/out";
  std::string bytes = std::string("B's quarterly report\n") + std::string(40'000, 'r');
  ManualClock clockA;
  ManualClock clockB;
  ManualClock catalogClock;
  ManualClock socketClock;
  ManualClock relayClock;
  test_support::PrivateTrash trash;
  std::unique_ptr<AssistantApi> apiA;
  std::unique_ptr<AssistantApi> apiB;
  QString tokenB;
  std::unique_ptr<test_pool::PoolComputer> a;
  std::unique_ptr<test_pool::PoolComputer> b;
  std::unique_ptr<SharedExportSource> sourceB;
  std::unique_ptr<AssistantRealtimeGateway> socketB;
  std::unique_ptr<SharedDeleteReceiver> receiverB;
  std::unique_ptr<SharedExportSource> sourceA;
  std::unique_ptr<SharedPoolExport> exportA;
  std::vector<QString> movedOnB;
  QString taskId;
  std::vector<std::string> steps;
  std::vector<std::string> stagedAtFetch;
  std::function<void()> onPrepare;
  QMetaObject::Connection watching;
};

TEST_F(PoolMoveBetweenComputersTest, BsFileEndsInAsFolderAndInBsTrash) {
  const SharedPoolItem report = reportOfB();
  ASSERT_TRUE(report.device.remoteDeleteEntry);
  relay(report);
  const auto target = SharedExportTarget::inspect(text(out / "report.txt"));
  ASSERT_TRUE(target);

  auto running = inBackground(exportA->write(report, *target, std::make_shared<RemoteFileCancellation>(),
                                             MoveDisposition::trash, true, QStringLiteral("report.txt")));
  ASSERT_TRUE(driveUntil([&] { return running->done; }));
  EXPECT_EQ(failureOf(running->failure), "no failure");
  EXPECT_EQ(running->result.value_or("").toStdString(), "已移动「report.txt」");

  // Created pending, proven by B, authorized by A, claimed and ended by B's receipt.
  EXPECT_EQ(steps, (std::vector<std::string>{"create:none", "prepare:pending", "authorize:prepared", "claim:ready",
                                             "receipt:claimed"}));
  const ordered_json task = record(taskId);
  EXPECT_EQ(task.value("status", ""), "deleted");
  EXPECT_EQ(task.value("receipt", ""), "deleted");
  EXPECT_EQ(task.value("folder_local_id", ""), b->named("docs").localId.toStdString());
  EXPECT_EQ(task.value("relative_path", ""), "report.txt");
  EXPECT_EQ(task.value("disposition", ""), "trash");
  // A's copy carried the very digest B proved.
  EXPECT_EQ(task.value("content_digest", ""), digestOf(bytes).toStdString());
  EXPECT_EQ(standIn.authorizedDeleteDigest(taskId), digestOf(bytes));
  EXPECT_FALSE(task.value("source_stamp", "").empty());
  // The download went into a hidden staging folder beside the target, and nothing of it stays.
  ASSERT_EQ(stagedAtFetch.size(), 1u);
  EXPECT_EQ(stagedAtFetch[0].rfind(".shared-archive-", 0), 0u) << stagedAtFetch[0];
  EXPECT_EQ(listed(out), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(readFile(out / "report.txt"), bytes);

  // B's file is in B's trash, and B's catalogue republished the share without it.
  EXPECT_FALSE(fs::exists(shareB / "report.txt"));
  EXPECT_EQ(trash.trashed(), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(readFile(root / "home/data/Trash/files/report.txt"), bytes);
  // B tells its catalogue after it posted the receipt that ended A's move.
  ASSERT_TRUE(spinUntil([&] { return !movedOnB.empty(); }));
  EXPECT_EQ(movedOnB, std::vector<QString>{b->named("docs").localId + ":report.txt"});
  ASSERT_TRUE(spinUntil([&] {
    if (hasPendingDelay(catalogClock, CatalogSyncCoordinator::kResyncDelay))
      catalogClock.advance(CatalogSyncCoordinator::kResyncDelay);
    return !listedOnA();
  }));
}

TEST_F(PoolMoveBetweenComputersTest, AFileChangedAfterItsProofStaysOnBAndTheCopyStaysOnA) {
  const SharedPoolItem report = reportOfB();
  relay(report);
  // B rewrites its file just after it sent its proof.
  const std::string rewritten = "B kept working on it";
  onPrepare = [&] { writeFile(shareB / "report.txt", rewritten); };
  const auto target = SharedExportTarget::inspect(text(out / "report.txt"));
  ASSERT_TRUE(target);

  auto running = inBackground(exportA->write(report, *target, std::make_shared<RemoteFileCancellation>(),
                                             MoveDisposition::permanent, true, QStringLiteral("report.txt")));
  ASSERT_TRUE(driveUntil([&] { return running->done; }));
  EXPECT_EQ(failureOf(running->failure), "no failure");
  EXPECT_EQ(running->result.value_or("").toStdString(), "副本已保存。原文件已变化或已停止共享");

  // B refuses before it claims; A's closing cancel finds the task already ended.
  EXPECT_EQ(steps, (std::vector<std::string>{"create:none", "prepare:pending", "authorize:prepared", "receipt:ready",
                                             "cancel:failed"}));
  const ordered_json task = record(taskId);
  EXPECT_EQ(task.value("status", ""), "failed");
  EXPECT_EQ(task.value("receipt", ""), "source_changed");
  EXPECT_EQ(standIn.authorizedDeleteDigest(taskId), digestOf(bytes));
  EXPECT_EQ(listed(out), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(readFile(out / "report.txt"), bytes);
  EXPECT_EQ(readFile(shareB / "report.txt"), rewritten);
  EXPECT_TRUE(trash.trashed().empty());
  EXPECT_TRUE(movedOnB.empty());
}

}  // namespace
}  // namespace velmora
