// Files copied from A into B's share and receive folder through A's transfer coordinator, over
// real HTTP on 127.0.0.1: B's LAN server with its incoming-upload receiver, shares and inbox,
// the service stand-in handing out B's upload addresses (signed with B's LAN key) and the relay
// tasks, which the test ends as B would. Also the runtime's sign-out ending a running transfer.
#include "application/remote_files/remote_file_upload.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "application/assistant_runtime.h"
#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/session/assistant_session_controller.h"
#include "application/transfers/transfer_observer.h"
#include "common/closed_port.h"
#include "common/temp_dir.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "memory_credentials.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/share_upload_stand_in.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::inBackground;
using test_support::sha256;
using testing_support::awaitTask;
using testing_support::closedPort;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_tickets::kKey;

class RemoteUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    sharing = std::make_unique<SharingApi>(api->httpClientProvider());
    transferApi = std::make_unique<TransferApi>(api->httpClientProvider());
    uploadTasks = std::make_unique<TransferApiUploadTasks>(*transferApi);
    fs::create_directories(shareB / "docs");
    fs::create_directories(receiveB);
    store = PreferencesStore::open(QString::fromStdString((dirB / "prefs.json").string()));
    receipts = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*store);
    SharedFolder share;
    share.localId = "share-b";
    share.name = "B 的共享";
    share.path = QString::fromStdString(shareB.string());
    share.entryKind = SharedEntryKind::folder;
    foldersB = {share};
    inboxB = test_receiving::inbox(*store, receiveB, [this] { return foldersB; });
    auto c = test_receiving::uploads(
        uploadTasks.get(), [this] { return foldersB; }, inboxB.get(), &observerB, receipts.get(),
        [] { return QStringLiteral("scope"); }, &clockB);
    uploadsB = std::make_unique<IncomingUploadCoordinator>(std::move(c));
    auto s = test_receiving::lanServer([this] { return foldersB; }, &observerB, kKey, &clockB);
    s.uploads = [this](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
      return uploadsB->handle(request, response, std::move(claims));
    };
    serverB = std::make_unique<LanFileServer>(std::move(s));
    awaitTask(serverB->start());
    baseB = QStringLiteral("http://127.0.0.1:%1").arg(serverB->port());

    // B as the service knows it: its heartbeat (LAN address and key) and its published share.
    deviceB = publish("device-b", baseB, share);

    RemoteFileTransferCoordinator::Collaborators t;
    t.api = [this]() -> std::shared_ptr<RemoteFilesGateway> {
      return std::make_shared<RemoteFilesApi>(api->httpClient());
    };
    t.scope = [] { return QStringLiteral("scope-a"); };
    t.observer = &observerA;
    t.downloadFolder = [this]() -> QCoro::Task<QString> { co_return QString::fromStdString(dirA.path().string()); };
    t.reachability = &reachability;
    t.sources = &sources;
    t.uploadStatus = &status;
    coordinator = std::make_unique<RemoteFileTransferCoordinator>(std::move(t));
  }
  void TearDown() override {
    coordinator.reset();
    awaitTask(serverB->dispose(), 10'000);
  }

  // Publishes a computer with one share; its device record as A's listing shows it.
  RemoteComputerFileDevice publish(const QString& deviceId, const QString& base, const SharedFolder& share) {
    const QStringList words{QStringLiteral("shared_file_pull_v1"), QStringLiteral("device_inbox_v1")};
    awaitTask(api->heartbeat(deviceId, QString::fromStdString(kKey), base, deviceId, words, QString(),
                             QStringLiteral("unavailable"), QString()));
    awaitTask(sharing->upsertFolder(deviceId, share));
    RemoteComputerFileDevice device;
    device.computerId = standIn.computerIdOf(deviceId);
    device.deviceId = deviceId;
    device.name = deviceId;
    device.lanBaseUrl = base;
    device.pullUpload = true;
    device.deviceInbox = true;
    for (const auto& record : standIn.sharedFolders()) {
      if (record.value("local_id", "") == share.localId.toStdString()) folderIds[deviceId] = record.value("id", 0LL);
    }
    return device;
  }
  RemoteComputerFolder folderOf(const RemoteComputerFileDevice& device) {
    RemoteComputerFolder folder;
    folder.computerId = device.computerId;
    folder.folderId = folderIds[device.deviceId];
    folder.entryKind = SharedEntryKind::folder;
    folder.name = QStringLiteral("B 的共享");
    return folder;
  }
  std::optional<QString> upload(const RemoteComputerFileDevice& device, const fs::path& file,
                                const QString& destination = QString()) {
    return awaitTask(coordinator->upload(device, folderOf(device), destination, QString::fromStdString(file.string()),
                                         RemoteTransferConflictPolicy::rename),
                     20'000);
  }
  // Upload tasks asked of the service, by kind.
  std::vector<ordered_json> uploadRequests(const RemoteComputerFileDevice& device) const {
    std::vector<ordered_json> bodies;
    const QString path = QStringLiteral("/warehouse/computers/%1/folders/%2/uploads")
                             .arg(device.computerId)
                             .arg(folderIds.at(device.deviceId));
    for (const auto& request : standIn.requestsTo(path)) bodies.push_back(request.json());
    return bodies;
  }
  const TransferObservation& lastA() const { return observerA.completed().back(); }
  // Ends the newest relay task as B would, once it exists.
  void completePullTask(const QString& stored) {
    ASSERT_TRUE(spinUntil([&] { return status.waits() > pullsEnded; }));
    ++pullsEnded;
    std::int64_t id = 0;
    for (std::int64_t candidate = 500; candidate < 600; ++candidate)
      if (auto task = standIn.shareUpload(candidate); task && task->value("transport", "") == "pull") id = candidate;
    ASSERT_GT(id, 0);
    standIn.finishShareUpload(id, QStringLiteral("completed"), stored);
    status.wake();
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharingApi> sharing;
  std::unique_ptr<TransferApi> transferApi;
  std::unique_ptr<TransferApiUploadTasks> uploadTasks;
  TempDir dirA;
  TempDir dirB;
  fs::path shareB = dirB / "share";
  fs::path receiveB = dirB / "inbox";
  std::vector<SharedFolder> foldersB;
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts;
  std::unique_ptr<DeviceInbox> inboxB;
  ManualClock clockB;
  TransferObserver observerB{&clockB};
  TransferObserver observerA;
  std::unique_ptr<IncomingUploadCoordinator> uploadsB;
  std::unique_ptr<LanFileServer> serverB;
  QString baseB;
  RemoteComputerFileDevice deviceB;
  std::map<QString, std::int64_t> folderIds;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  test_support::CountedOutboundSources sources;
  test_support::PolledUploadStatus status;
  int pullsEnded = 0;
  std::unique_ptr<RemoteFileTransferCoordinator> coordinator;
};

TEST_F(RemoteUploadTest, AFileLandsInBsShareOverItsLanServerWithTheSameDigest) {
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37) >> 2);
  writeFile(dirA / "report.txt", bytes);
  EXPECT_EQ(upload(deviceB, dirA / "report.txt", QStringLiteral("docs")), QStringLiteral("report.txt"));
  EXPECT_EQ(sha256(readFile(shareB / "docs" / "report.txt")), sha256(bytes));
  const TransferObservation& done = lastA();
  EXPECT_EQ(done.phase, TransferPhase::ready);
  EXPECT_EQ(done.fileName, "report.txt");
  EXPECT_EQ(done.direction, TransferDirection::outgoing);
  EXPECT_EQ(done.transferredBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(done.lanEndpoint, "127.0.0.1");
  const auto asked = uploadRequests(deviceB);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["mime_type"], "text/plain");
  EXPECT_FALSE(asked[0].contains("pull"));
  EXPECT_TRUE(sources.offers.empty());

  // A file without a known extension goes as octet-stream; the second copy gets a new name.
  writeFile(dirA / "report.zzq", "x");
  EXPECT_EQ(upload(deviceB, dirA / "report.zzq"), QStringLiteral("report.zzq"));
  EXPECT_EQ(uploadRequests(deviceB).back()["mime_type"], "application/octet-stream");
}

TEST_F(RemoteUploadTest, FilesThatMayNotGoAreRefusedBeforeAnyServiceCall) {
  writeFile(dirA / "real.txt", "x");
  fs::create_directories(dirA / "folder");
  std::ofstream(dirA / "big.bin").close();
  fs::resize_file(dirA / "big.bin", RemoteFileUpload::kMaxBytes + 1);
  struct Case {
    fs::path file;
    QString destination;
    const char* message;
  };
  const Case cases[] = {
      {dirA / "big.bin", QString(), "当前局域网直传单文件上限 16 GiB"},
      {dirA / "folder", QString(), "请选择普通文件"},
      {dirA / "missing.txt", QString(), "请选择普通文件"},
      {dirA / "real.txt", QStringLiteral("../up"), "文件名或目标目录不能用于共享上传"},
      {dirA / ".hidden", QString(), "文件名或目标目录不能用于共享上传"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(upload(deviceB, c.file, c.destination)) << c.message;
    EXPECT_EQ(lastA().message, QString::fromUtf8(c.message)) << c.file;
  }
  EXPECT_TRUE(uploadRequests(deviceB).empty());
}

TEST_F(RemoteUploadTest, AReceiverWithoutLanAddressPullsTheFileThroughTheService) {
  writeFile(dirA / "photo.jpg", "jpeg");
  RemoteComputerFileDevice pulling = deviceB;
  pulling.lanBaseUrl.clear();
  auto pending = inBackground(coordinator->upload(pulling, folderOf(pulling), QString(),
                                                  QString::fromStdString((dirA / "photo.jpg").string()),
                                                  RemoteTransferConflictPolicy::rename));
  completePullTask(QStringLiteral("photo (1).jpg"));
  ASSERT_TRUE(spinUntil([&] { return pending->done; }));
  EXPECT_EQ(*pending->result, QStringLiteral("photo (1).jpg"));
  // No LAN task: the only task is the pull of the temporary share.
  const auto asked = uploadRequests(pulling);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["pull"], true);
  EXPECT_EQ(asked[0]["source_folder_id"], 900);
  ASSERT_EQ(sources.offers.size(), 1u);
  EXPECT_EQ(sources.offers[0].targetComputer, pulling.computerId);
  EXPECT_EQ(sources.withdrawn, 1);
  EXPECT_EQ(lastA().phase, TransferPhase::ready);
}

TEST_F(RemoteUploadTest, AReceiverThatCannotPullAndGivesNoAddressFails) {
  SharedFolder share;
  share.localId = "share-c";
  share.name = "C";
  share.path = QString::fromStdString(shareB.string());
  RemoteComputerFileDevice deviceC = publish("device-c", QString(), share);
  deviceC.pullUpload = false;
  writeFile(dirA / "a.txt", "a");
  EXPECT_FALSE(upload(deviceC, dirA / "a.txt"));
  EXPECT_EQ(lastA().message, "两台电脑需要同一局域网，或将接收端更新到支持跨网复制的版本");
  // The LAN task was asked for, came without an address, and was cancelled again.
  ASSERT_EQ(uploadRequests(deviceC).size(), 1u);
  EXPECT_EQ(standIn.shareUpload(500)->value("status", ""), "cancelled");
  EXPECT_TRUE(sources.offers.empty());
}

TEST_F(RemoteUploadTest, AnUnreachableLanPortIsMarkedAndTheNextUploadGoesStraightToThePull) {
  SharedFolder share;
  share.localId = "share-d";
  share.name = "D";
  share.path = QString::fromStdString(shareB.string());
  const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
  RemoteComputerFileDevice deviceD = publish("device-d", closed, share);
  writeFile(dirA / "a.txt", "a");
  auto run = [&] {
    return inBackground(coordinator->upload(deviceD, folderOf(deviceD), QString(),
                                            QString::fromStdString((dirA / "a.txt").string()),
                                            RemoteTransferConflictPolicy::rename));
  };
  auto first = run();
  completePullTask(QStringLiteral("a.txt"));
  ASSERT_TRUE(spinUntil([&] { return first->done; }));
  EXPECT_EQ(*first->result, QStringLiteral("a.txt"));
  auto asked = uploadRequests(deviceD);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].contains("pull"));
  EXPECT_EQ(asked[1]["pull"], true);
  EXPECT_EQ(standIn.shareUpload(500)->value("status", ""), "cancelled");
  EXPECT_TRUE(reachability.skip(deviceD.computerId, closed));

  auto second = run();
  completePullTask(QStringLiteral("a (1).txt"));
  ASSERT_TRUE(spinUntil([&] { return second->done; }));
  asked = uploadRequests(deviceD);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2]["pull"], true);
}

TEST_F(RemoteUploadTest, AFileSentIntoBsReceiveFolderArrivesWithTheSameDigest) {
  std::string bytes(1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeFile(dirA / "notes.txt", bytes);
  const auto stored = awaitTask(
      coordinator->sendInboxFile(deviceB, QString::fromStdString((dirA / "notes.txt").string()),
                                 RemoteTransferConflictPolicy::rename, std::make_shared<RemoteFileCancellation>()),
      20'000);
  EXPECT_EQ(stored, QStringLiteral("notes.txt"));
  EXPECT_EQ(sha256(readFile(receiveB / "notes.txt")), sha256(bytes));
  EXPECT_EQ(lastA().phase, TransferPhase::ready);
  EXPECT_FALSE(lastA().canRetry);
}

TEST_F(RemoteUploadTest, AnEmptyFolderIsMadeThroughAPullTaskOrRefusedByAnOldReceiver) {
  ShareCopyTarget target{deviceB, folderOf(deviceB), QStringLiteral("docs")};
  auto made = inBackground(coordinator->createDirectory(target, QStringLiteral("空文件夹"),
                                                        RemoteTransferConflictPolicy::rename,
                                                        std::make_shared<RemoteFileCancellation>()));
  completePullTask(QStringLiteral("空文件夹"));
  ASSERT_TRUE(spinUntil([&] { return made->done; }));
  EXPECT_EQ(made->result, QStringLiteral("空文件夹"));
  EXPECT_EQ(uploadRequests(deviceB).back()["is_directory"], true);

  target.device.pullUpload = false;
  try {
    awaitTask(coordinator->createDirectory(target, QStringLiteral("x"), RemoteTransferConflictPolicy::rename,
                                           std::make_shared<RemoteFileCancellation>()));
    ADD_FAILURE() << "no failure";
  } catch (const RemoteFilesFailure& failure) {
    EXPECT_STREQ(failure.what(), "对方需要更新桌面助手才能保留空文件夹");
  }
}

// The whole runtime, signed in: its sign-out ends an upload whose LAN send is under way.
class RuntimeTransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}, {"nickname", "A"}}});
    runtime = AssistantRuntime::create(*prefs, messenger.appSide(),
                                       ServiceConfig(standIn.apiBase(), standIn.caCertificates()), picker);
    awaitTask(runtime->initialize(), 20000);
    awaitTask(runtime->session().login("pw", "13800000000"), 20000);
    ASSERT_TRUE(runtime->session().loggedIn());
  }
  void TearDown() override { awaitTask(runtime->dispose(), 20000); }

  stand_in::ServiceStandIn standIn;
  TempDir dir;
  std::unique_ptr<PreferencesStore> prefs = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  test_support::NoSharePicker picker;
  std::unique_ptr<AssistantRuntime> runtime;
};

TEST_F(RuntimeTransfersTest, SigningOutEndsARunningUpload) {
  // A receiver that takes the connection and never answers: only a cancellation ends the send.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] { held.push_back(silent.nextPendingConnection()); });
  const QString url = QStringLiteral("http://127.0.0.1:%1/uploads?ticket=t").arg(silent.serverPort());
  standIn.script(
      "POST", "/warehouse/computers/42/folders/5/uploads",
      stand_in::ScriptedReply::json(200, {{"data", {{"task", {{"id", 77}, {"upload_url", url.toStdString()}}}}}}));
  std::string bytes(8 * 1024 * 1024, 'u');
  writeFile(dir / "big.bin", bytes);
  RemoteComputerFileDevice device;
  device.computerId = 42;
  device.name = QStringLiteral("B");
  device.lanBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
  RemoteComputerFolder folder;
  folder.computerId = 42;
  folder.folderId = 5;
  auto pending = inBackground(runtime->fileTransfers().upload(device, folder, QString(),
                                                              QString::fromStdString((dir / "big.bin").string()),
                                                              RemoteTransferConflictPolicy::rename));
  ASSERT_TRUE(spinUntil([&] { return !held.empty() && runtime->transfers().activeCount().value() == 1; }, 10000));
  EXPECT_TRUE(runtime->transferQueue().busy());

  awaitTask(runtime->session().logout(), 20000);
  // Well before any time-out of the send.
  ASSERT_TRUE(spinUntil([&] { return pending->done; }, 5000));
  EXPECT_FALSE(*pending->result);
  EXPECT_EQ(runtime->transfers().activeCount().value(), 0);
  EXPECT_FALSE(runtime->transferQueue().busy());
  for (QTcpSocket* socket : held) socket->deleteLater();
}

}  // namespace
}  // namespace velmora
