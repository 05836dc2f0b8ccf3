// A file copied from computer A into a share of computer B when A cannot reach B on the LAN (B's
// LAN address is not known to A): A offers the file as a temporary source share served by its
// real LAN file server, the service stand-in makes B's pull task, B's real upload-task receiver
// and incoming uploads pull the file from A's server on 127.0.0.1 and report the task, and A's
// wait (over its real account socket, on a hand-moved clock) ends the copy. All on loopback.
#include <filesystem>
#include <gtest/gtest.h>

#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/pool/shared_pool_copy.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/outbound_file_sources.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/remote_files/share_upload_status.h"
#include "application/remote_files/shared_upload_receiver.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/no_peer_to_peer.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/pool_copy_stack.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;
using Policy = RemoteTransferConflictPolicy;
using test_support::inBackground;
using test_support::Running;

const std::string kKeyA = "a123456789abcdef0123456789abcdef";
constexpr int kBoundMs = 30'000;

std::string steppedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

class RelayCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    sharing = std::make_unique<SharingApi>(api->httpClientProvider());
    fs::create_directories(shareA / "src");
    fs::create_directories(shareB / "docs");
    setUpA();
    setUpB();
    // Read tickets as the service mints them for A's shares: signed with A's LAN key, for A's port.
    standIn.setFileTicketMinter([this](std::int64_t, std::int64_t folder, const QString& relative) {
      servedAtTicket.push_back(localIds(servedA()));
      std::string localId;
      for (const auto& record : standIn.sharedFolders())
        if (record.value("id", 0LL) == folder) localId = record.value("local_id", "");
      const std::string ticket = test_tickets::mint({{"folder", localId},
                                                     {"path", relative.toStdString()},
                                                     {"exp", QDateTime::currentMSecsSinceEpoch() + 600'000}},
                                                    kKeyA);
      return std::optional<QString>(
          QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
              .arg(serverA->port())
              .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket)))));
    });
    // What A serves at the moment the service learns of a source.
    QObject::connect(&standIn, &stand_in::ServiceStandIn::requestRecorded, [this](const QString& path) {
      if (path.endsWith(QStringLiteral("/warehouse/computers/folders")) &&
          standIn.requests().back().json().contains("transfer_target_id"))
        servedAtPublication.push_back(localIds(servedA()));
    });
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 2; }));
  }
  void TearDown() override {
    if (receiverB) receiverB->stop();
    stackA.reset();
    coordinatorB.reset();
    awaitTask(serverA->dispose(), 10'000);
    gatewayA->dispose();
    gatewayB->dispose();
  }

  // A: its catalogue share, its temporary sources, its LAN server and its transfers.
  void setUpA() {
    catalogueA = {share("share-a", "A 的共享", shareA)};
    prefsA = PreferencesStore::open(QString::fromStdString((dirA / "prefs.json").string()));
    catalogA = std::make_unique<LocalFolderCatalog>(*prefsA, bookmarksA, picker, test_receiving::resolver());
    sourcesA = std::make_unique<RuntimeOutboundFileSources>(
        *catalogA, [this](const QString& localId) { removedA.push_back(localId); }, publisherA,
        [this](QString deviceId, QString localId) { return sharing->deleteFolder(deviceId, localId); },
        [this] { return scopeA; });
    serverA = std::make_unique<LanFileServer>(
        test_receiving::lanServer([this] { return servedA(); }, &stackA.observer, kKeyA, nullptr));
    awaitTask(serverA->start());
    heartbeat("device-a", QStringLiteral("http://127.0.0.1:%1").arg(serverA->port()), kKeyA);
    gatewayA = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                          ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gatewayA->connect();
    statusA = std::make_unique<RealtimeShareUploadStatus>(*gatewayA, clockA);

    // A's own temporary sources and its wait over the account socket; no download road.
    stackA.build({.api = api.get(),
                  .downloads = dirA.path(),
                  .temporary = dirA / "tmp",
                  .download = std::nullopt,
                  .sources = sourcesA.get(),
                  .uploadStatus = statusA.get(),
                  .isShared = [this](const SharedFolder& asked) { return asked.localId == catalogueA[0].localId; }});
  }

  // B: a share, its incoming uploads and its upload-task receiver, and no LAN address at all.
  void setUpB() {
    apiB = std::make_unique<AssistantApi>([] {}, [] { return QString::fromUtf8(test_api::kToken); },
                                          ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    apiB->bindSession(test_api::kToken);
    transfersB = std::make_unique<TransferApi>(apiB->httpClientProvider());
    tasksB = std::make_unique<TransferApiUploadTasks>(*transfersB);
    foldersB = {share("share-b", "B 的共享", shareB)};
    storeB = PreferencesStore::open(QString::fromStdString((dirB / "prefs.json").string()));
    receiptsB = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*storeB);
    inboxB = test_receiving::inbox(*storeB, dirB / "inbox", [this] { return foldersB; });
    uploadsB = std::make_unique<IncomingUploadCoordinator>(test_receiving::uploads(
        tasksB.get(), [this] { return foldersB; }, inboxB.get(), &observerB, receiptsB.get(),
        [] { return QStringLiteral("scope-b"); }, &clockB));
    heartbeat("device-b", QString(), "");
    awaitTask(sharing->upsertFolder(QStringLiteral("device-b"), foldersB[0]));
    gatewayB = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                          ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gatewayB->connect();

    RemoteFileTransferCoordinator::Collaborators t;
    t.api = [this]() -> std::shared_ptr<RemoteFilesGateway> {
      return std::make_shared<RemoteFilesApi>(apiB->httpClient());
    };
    t.scope = [] { return QStringLiteral("scope-b"); };
    t.observer = &observerB;
    t.downloadFolder = [this]() -> QCoro::Task<QString> { co_return QString::fromStdString(dirB.path().string()); };
    t.reachability = &reachabilityB;
    t.download = std::make_unique<RemoteFileDownload>(nullptr, p2pB, reachabilityB, &observerB);
    coordinatorB = std::make_unique<RemoteFileTransferCoordinator>(std::move(t));

    SharedUploadReceiver::Collaborators c;
    c.gateway = gatewayB.get();
    c.api = coordinatorB->api();
    c.deviceId = [] { return QStringLiteral("device-b"); };
    c.uploads = uploadsB.get();
    RemoteFileTransferCoordinator* transfers = coordinatorB.get();
    c.download = [transfers](RemoteComputerFileEntry source, fs::path target, QString transferId,
                             std::shared_ptr<RemoteFileCancellation> token) -> QCoro::Task<void> {
      return [](RemoteFileTransferCoordinator* into, RemoteComputerFileEntry entry, QString path, QString id,
                std::shared_ptr<RemoteFileCancellation> cancel) -> QCoro::Task<void> {
        co_await into->receivePull(std::move(entry), std::move(path), std::move(id), std::move(cancel));
      }(transfers, std::move(source), QString::fromStdString(target.string()), std::move(transferId), std::move(token));
    };
    c.clock = &clockB;
    receiverB = std::make_unique<SharedUploadReceiver>(std::move(c));

    // B as A's listing shows it: it can pull, and A knows no LAN address of it.
    for (const SharedDeviceFiles& device :
         awaitTask(RemoteFilesApi(api->httpClient()).sharedItems(std::make_shared<RemoteFileCancellation>()))) {
      if (device.device.deviceId != QStringLiteral("device-b")) continue;
      deviceB = device.device;
      folderB = device.folders.at(0);
    }
    ASSERT_TRUE(deviceB.pullUpload);
    ASSERT_TRUE(deviceB.lanBaseUrl.isEmpty());
  }

  void heartbeat(const char* deviceId, const QString& base, const std::string& key, bool pull = true) {
    QStringList words{QStringLiteral("device_inbox_v1")};
    if (pull) words << QStringLiteral("shared_file_pull_v1");
    awaitTask(api->heartbeat(QString::fromLatin1(deviceId), QString::fromStdString(key), base,
                             QString::fromLatin1(deviceId), words, QString(), QStringLiteral("unavailable"),
                             QString()));
  }
  static SharedFolder share(const char* id, const char* name, const fs::path& path) {
    SharedFolder record;
    record.localId = QString::fromLatin1(id);
    record.name = QString::fromUtf8(name);
    record.path = QString::fromStdString(path.string());
    record.entryKind = SharedEntryKind::folder;
    return record;
  }
  // The served list of A: the catalogue's shares, then the temporary sources.
  std::vector<SharedFolder> servedA() const {
    std::vector<SharedFolder> served = catalogueA;
    if (sourcesA) served.insert(served.end(), sourcesA->active().begin(), sourcesA->active().end());
    return served;
  }
  static std::vector<QString> localIds(const std::vector<SharedFolder>& folders) {
    std::vector<QString> ids;
    for (const SharedFolder& folder : folders) ids.push_back(folder.localId);
    return ids;
  }

  std::shared_ptr<Running<std::optional<QString>>> upload(const std::string& name, Policy policy = Policy::rename) {
    return inBackground(stackA.transfers->upload(deviceB, folderB, QStringLiteral("docs"),
                                                 QString::fromStdString((shareA / "src" / name).string()), policy));
  }
  // The newest upload task, once it exists; 0 when none came.
  std::int64_t newestTask(std::size_t count) {
    std::int64_t id = 0;
    spinUntil([&] {
      std::size_t seen = 0;
      for (std::int64_t candidate = 500; standIn.shareUpload(candidate); ++candidate, ++seen) id = candidate;
      return seen >= count;
    });
    return id;
  }
  // Whether A's wait for the task read its status once (its deadline is set by then).
  bool waiting(std::int64_t task) {
    return spinUntil([&] {
      for (const auto& request : standIn.requestsTo(QStringLiteral("/warehouse/computers/uploads/%1").arg(task)))
        if (request.method == "GET") return true;
      return false;
    });
  }
  std::size_t cancels(std::int64_t task) const {
    return standIn.requestsTo(QStringLiteral("/warehouse/computers/uploads/%1/cancel").arg(task)).size();
  }
  std::string statusOf(std::int64_t task) const { return standIn.shareUpload(task)->value("status", ""); }
  // The withdrawals of temporary sources at the service, by local id.
  std::vector<QString> withdrawn() const {
    std::vector<QString> ids;
    for (const auto& request : standIn.requests())
      if (request.method == "DELETE" && request.path.contains("/warehouse/computers/folders/"))
        ids.push_back(QUrl::fromPercentEncoding(request.path.section('/', -1).toUtf8()));
    return ids;
  }
  // The publications of temporary sources (those with a target computer).
  std::vector<ordered_json> publications() const {
    std::vector<ordered_json> bodies;
    for (const auto& request : standIn.requestsTo("/warehouse/computers/folders"))
      if (request.json().contains("transfer_target_id")) bodies.push_back(request.json());
    return bodies;
  }
  std::string messageA() const { return stackA.observer.completed().back().message.toStdString(); }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharingApi> sharing;
  TempDir dirA;
  TempDir dirB;
  fs::path shareA = dirA / "share";
  fs::path shareB = dirB / "share";
  test_support::NoSharePicker picker;

  std::vector<SharedFolder> catalogueA;
  std::unique_ptr<PreferencesStore> prefsA;
  SharedFolderBookmarkStore bookmarksA;
  std::unique_ptr<LocalFolderCatalog> catalogA;
  RuntimeFilePublisher publisherA{[this]() -> SharingApi& { return *sharing; }};
  std::optional<AssistantScope> scopeA = AssistantScope("prod", "7", "device-a");
  std::vector<QString> removedA;
  std::unique_ptr<RuntimeOutboundFileSources> sourcesA;
  test_pool::PoolCopyStack stackA;
  std::unique_ptr<LanFileServer> serverA;
  std::unique_ptr<AssistantRealtimeGateway> gatewayA;
  ManualClock clockA;
  std::unique_ptr<RealtimeShareUploadStatus> statusA;
  std::vector<std::vector<QString>> servedAtPublication;
  std::vector<std::vector<QString>> servedAtTicket;

  std::unique_ptr<AssistantApi> apiB;
  std::unique_ptr<TransferApi> transfersB;
  std::unique_ptr<TransferApiUploadTasks> tasksB;
  std::vector<SharedFolder> foldersB;
  std::unique_ptr<PreferencesStore> storeB;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receiptsB;
  std::unique_ptr<DeviceInbox> inboxB;
  ManualClock clockB;
  TransferObserver observerB{&clockB};
  std::unique_ptr<IncomingUploadCoordinator> uploadsB;
  std::unique_ptr<AssistantRealtimeGateway> gatewayB;
  LanReachabilityCache reachabilityB{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:10.0.0.7");
    co_return network;
  }};
  test_support::NoPeerToPeer p2pB;
  std::unique_ptr<RemoteFileTransferCoordinator> coordinatorB;
  std::unique_ptr<SharedUploadReceiver> receiverB;
  RemoteComputerFileDevice deviceB;
  RemoteComputerFolder folderB;
};

TEST_F(RelayCopyTest, BPullsTheFileFromATemporarySourceThatIsServedFirstAndWithdrawnAfterwards) {
  const std::string bytes = steppedBytes(3 * 1024 * 1024 + 11);
  writeFile(shareA / "src" / "photo.jpg", bytes);
  receiverB->start();
  auto first = upload("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return first->done; }, kBoundMs));
  EXPECT_EQ(first->result.value(), QStringLiteral("photo.jpg"));
  EXPECT_EQ(readFile(shareB / "docs" / "photo.jpg"), bytes);
  EXPECT_EQ(stackA.observer.completed().back().phase, TransferPhase::ready);

  // Published for B alone, with the source already served behind A's own share.
  const auto published = publications();
  ASSERT_EQ(published.size(), 1u);
  const ordered_json record = published[0];
  EXPECT_EQ(record["transfer_target_id"], deviceB.computerId);
  EXPECT_EQ(record["entry_kind"], "file");
  const QString source = QString::fromStdString(record.value("local_id", ""));
  ASSERT_EQ(servedAtPublication.size(), 1u);
  EXPECT_EQ(servedAtPublication[0], (std::vector<QString>{"share-a", source}));
  ASSERT_EQ(servedAtTicket.size(), 1u);
  EXPECT_EQ(servedAtTicket[0], servedAtPublication[0]);
  // One pull task, no LAN task: B's address was never asked for.
  const std::int64_t task = newestTask(1);
  EXPECT_EQ(standIn.shareUpload(task)->value("transport", ""), "pull");
  EXPECT_EQ(statusOf(task), "completed");
  EXPECT_FALSE(standIn.shareUpload(500 + 1).has_value());
  // Stopped being served, withdrawn at the service and forgotten.
  EXPECT_TRUE(sourcesA->active().empty());
  EXPECT_EQ(removedA, std::vector<QString>{source});
  EXPECT_EQ(withdrawn(), std::vector<QString>{source});
  EXPECT_EQ(localIds(servedA()), std::vector<QString>{"share-a"});
  EXPECT_EQ(cancels(task), 0u);

  // The name B stored the second copy under comes back to A; a fresh source serves it.
  auto second = upload("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return second->done; }, kBoundMs));
  EXPECT_EQ(second->result.value(), QStringLiteral("photo (1).jpg"));
  EXPECT_EQ(readFile(shareB / "docs" / "photo (1).jpg"), bytes);
  ASSERT_EQ(withdrawn().size(), 2u);
  EXPECT_NE(withdrawn()[1], source);
  EXPECT_TRUE(sourcesA->active().empty());
  // B forgets its pull once the service has answered its completion, which may come after A sees it.
  EXPECT_TRUE(spinUntil([&] { return uploadsB->runningPulls() == 0; }, kBoundMs));
}

TEST_F(RelayCopyTest, TheCopyEndsWithTheReceiversReasonOrTheDeadlineAndOnlyAnUnendedTaskIsCancelled) {
  writeFile(shareA / "src" / "a.txt", "from a");
  writeFile(shareB / "docs" / "a.txt", "already on b");
  struct Case {
    const char* name;
    // Ends the task (or not) once A waits for it.
    std::function<void(std::int64_t)> end;
    Policy policy;
    const char* message;
    std::size_t cancels;
    const char* status;
  };
  const Case cases[] = {
      // B itself refuses to replace its file and reports why.
      {"B refuses", [this](std::int64_t) { receiverB->start(); }, Policy::ask, "目标路径不可用或已有同名文件", 0,
       "failed"},
      // A receiver that gives no reason.
      {"failed without reason",
       [this](std::int64_t task) { standIn.finishShareUpload(task, QStringLiteral("failed")); }, Policy::rename,
       "接收端未完成复制", 0, "failed"},
      // B never pulls: fifteen minutes on A's clock.
      {"deadline", [this](std::int64_t) { clockA.advance(900s); }, Policy::rename, "接收端复制超时", 1, "cancelled"},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiverB->stop();
    auto running = upload("a.txt", c.policy);
    const std::int64_t task = newestTask(++count);
    ASSERT_TRUE(waiting(task));
    c.end(task);
    ASSERT_TRUE(spinUntil([&] { return running->done; }, kBoundMs));
    EXPECT_FALSE(running->result.value());
    EXPECT_EQ(messageA(), c.message);
    EXPECT_EQ(cancels(task), c.cancels);
    EXPECT_EQ(statusOf(task), c.status);
    EXPECT_TRUE(sourcesA->active().empty());
    EXPECT_EQ(withdrawn().size(), count);
    EXPECT_EQ(removedA.size(), count);
  }
  EXPECT_EQ(readFile(shareB / "docs" / "a.txt"), "already on b");
  EXPECT_FALSE(fs::exists(shareB / "docs" / "a (1).txt"));
}

TEST_F(RelayCopyTest, WhenTheEndIsMissedWhileAsSocketIsDownItsReturnReadsTheTaskAtOnce) {
  writeFile(shareA / "src" / "notes.txt", "notes");
  auto running = upload("notes.txt");
  const std::int64_t task = newestTask(1);
  ASSERT_TRUE(waiting(task));
  standIn.setRefuseSockets(true);
  standIn.dropSockets();
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 0; }));
  // B pulls and reports while A hears nothing; A's clock stands, so no periodic read comes.
  receiverB->start();
  ASSERT_TRUE(spinUntil([&] { return statusOf(task) == "completed"; }, kBoundMs));
  QCoreApplication::processEvents();
  EXPECT_FALSE(running->done);
  standIn.setRefuseSockets(false);
  ASSERT_TRUE(spinUntil([&] { return running->done; }, kBoundMs));
  EXPECT_EQ(running->result.value(), QStringLiteral("notes.txt"));
  EXPECT_EQ(readFile(shareB / "docs" / "notes.txt"), "notes");
  EXPECT_TRUE(sourcesA->active().empty());
}

TEST_F(RelayCopyTest, APoolCopyWaitsInItsBatchAndCancellingTheBatchCancelsTheTaskAndWithdrawsTheSource) {
  writeFile(shareA / "src" / "report.txt", "report");
  const SharedFolder& record = catalogueA[0];
  RemoteComputerFileDevice deviceA;
  deviceA.deviceId = QStringLiteral("device-a");
  RemoteComputerFolder folderA;
  folderA.localId = record.localId;
  folderA.name = record.name;
  folderA.entryKind = SharedEntryKind::folder;
  RemoteComputerFileEntry entry;
  entry.relativePath = QStringLiteral("src/report.txt");
  entry.parentPath = QStringLiteral("src");
  entry.name = QStringLiteral("report.txt");
  const SharedPoolItem item{deviceA, folderA, entry, record};
  const ShareCopyTarget target{deviceB, folderB, QStringLiteral("docs"), std::nullopt};

  // Cancelled in the queue while A waits for B.
  auto cancelled = inBackground(stackA.copy->copy(item, target, Policy::rename));
  const std::int64_t first = newestTask(1);
  ASSERT_TRUE(waiting(first));
  const auto batches = stackA.transfers->queue().batches();
  ASSERT_EQ(batches.size(), 1u);
  batches[0].cancel();
  ASSERT_TRUE(spinUntil([&] { return cancelled->done; }, kBoundMs));
  EXPECT_TRUE(cancelled->failure);
  EXPECT_EQ(cancels(first), 1u);
  EXPECT_EQ(statusOf(first), "cancelled");
  EXPECT_TRUE(sourcesA->active().empty());
  EXPECT_EQ(withdrawn().size(), 1u);
  EXPECT_FALSE(stackA.transfers->queue().busy());

  // Pulled by B, it is one named batch until B reports.
  auto copied = inBackground(stackA.copy->copy(item, target, Policy::rename));
  const std::int64_t second = newestTask(2);
  ASSERT_TRUE(waiting(second));
  EXPECT_TRUE(stackA.transfers->queue().busy());
  receiverB->start();
  ASSERT_TRUE(spinUntil([&] { return copied->done; }, kBoundMs));
  ASSERT_FALSE(copied->failure);
  EXPECT_EQ(copied->result.value(), QStringLiteral("已复制「report.txt」到「B 的共享」"));
  EXPECT_EQ(readFile(shareB / "docs" / "report.txt"), "report");
  EXPECT_TRUE(sourcesA->active().empty());
  EXPECT_EQ(withdrawn().size(), 2u);
  EXPECT_FALSE(stackA.transfers->queue().busy());
}

TEST_F(RelayCopyTest, AReceiverThatCannotPullFailsAtOnceWithoutAnySourceOrPullTask) {
  heartbeat("device-b", QString(), "", false);
  RemoteComputerFileDevice old = deviceB;
  for (const SharedDeviceFiles& device :
       awaitTask(RemoteFilesApi(api->httpClient()).sharedItems(std::make_shared<RemoteFileCancellation>())))
    if (device.device.deviceId == QStringLiteral("device-b")) old = device.device;
  ASSERT_FALSE(old.pullUpload);
  writeFile(shareA / "src" / "a.txt", "a");
  EXPECT_FALSE(
      awaitTask(stackA.transfers->upload(old, folderB, QString(),
                                         QString::fromStdString((shareA / "src" / "a.txt").string()), Policy::rename),
                kBoundMs));
  EXPECT_EQ(messageA(), "两台电脑需要同一局域网，或将接收端更新到支持跨网复制的版本");
  EXPECT_TRUE(publications().empty());
  EXPECT_TRUE(removedA.empty());
  EXPECT_TRUE(withdrawn().empty());
  for (std::int64_t id = 500; auto task = standIn.shareUpload(id); ++id)
    EXPECT_NE(task->value("transport", ""), "pull");
}

// The copy's owners go while A waits for B and A's read of the task is still on its way: the
// read's late answer ends the copy as cancelled and touches none of them.
TEST_F(RelayCopyTest, TheOwnersGoingWhileACopyWaitsForTheReceiverIsSafe) {
  writeFile(shareA / "src" / "a.txt", "from a");
  receiverB->stop();
  auto running = upload("a.txt");
  const std::int64_t task = newestTask(1);
  ASSERT_TRUE(waiting(task));
  stackA.reset();
  sourcesA.reset();
  ASSERT_TRUE(spinUntil([&] { return running->done; }, kBoundMs));
  EXPECT_FALSE(running->result.value_or(std::nullopt));
}

}  // namespace
}  // namespace velmora
