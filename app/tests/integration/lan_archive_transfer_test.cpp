// Folders between two computers as one archive over real HTTP on 127.0.0.1: B's LAN server with
// its folder-archive routes and incoming-upload receiver, A's archive client and receiver, the
// service stand-in handing out read tickets, and a scripted peer for the replies a real server
// never gives.
#include "application/lan/lan_archive_transfer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/lan/lan_worker.h"
#include "application/remote_files/archive_receiver.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "common/closed_port.h"
#include "common/temp_dir.h"
#include "data/remote_files/remote_files_api.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_plan.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/stand_in_archive_tickets.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::failureOf;
using test_support::names;
using test_support::sha256;
using test_support::tree;
using testing_support::awaitTask;
using testing_support::closedPort;
using testing_support::MisbehavingHttpServer;
using testing_support::RawRequest;
using testing_support::RawResponse;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_tickets::kKey;

using test_tickets::q;

// The archive stream of a folder and its summary, as a sender makes it.
std::pair<std::string, ArchiveSummary> archiveOf(const fs::path& root) {
  RemoteFileCancellation live;
  const SharedArchivePlan plan = SharedArchivePlan::scan(root.string(), SharedArchiveLimits::standard(), live);
  std::string stream;
  const ArchiveSummary summary = SharedArchiveCodec().encode(plan, live, [&](std::span<const std::uint8_t> bytes) {
    stream.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return {stream, summary};
}

// The peer-to-peer road as the receiver sees it: records where it was asked to write.
struct ScriptedP2P final : P2PArchiveRoad {
  enum class Mode { deliver, unavailableBefore, unavailableAfterCommit };
  Mode mode = Mode::deliver;
  std::vector<fs::path> targets;

  QCoro::Task<std::any> receive(std::shared_ptr<RemoteFileCancellation>, Request request) override {
    targets.push_back(request.targetDirectory);
    if (mode == Mode::unavailableBefore) throw RemoteP2PUnavailable("P2P 连接失败");
    writeFile(request.targetDirectory / "p2p.txt", "peer");
    request.totals(1, 4);
    const ArchiveSummary summary{4, std::string(64, '0'), 0, 1};
    QCoro::Task<std::any> committing = request.commit(summary);
    std::any result = co_await committing;
    if (mode == Mode::unavailableAfterCommit) throw RemoteP2PUnavailable("P2P 连接中断");
    co_return result;
  }
};

class LanArchiveTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transferApi = std::make_unique<TransferApi>(api->httpClientProvider());
    tasks = std::make_unique<TransferApiUploadTasks>(*transferApi);
    tickets = std::make_unique<test_api::StandInArchiveTickets>(api->httpClientProvider());
    share = dirB / "share";
    writeFile(share / "album/a.jpg", std::string(300'000, 'a'));
    writeFile(share / "album/sub/b.txt", "bb");
    writeFile(share / "album/sub/deeper/c.bin", std::string(70'000, 'c'));
    writeFile(share / "album/empty.txt", "");
    fs::create_directories(share / "album/nothing");
    fs::create_directories(share / "back");
    store = PreferencesStore::open(QString::fromStdString((dirB / "prefs.json").string()));
    receipts = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*store);
    SharedFolder folder;
    folder.localId = "f1";
    folder.name = "share";
    folder.path = QString::fromStdString(share.string());
    folder.entryKind = SharedEntryKind::folder;
    folders = {folder};
    inbox = test_receiving::inbox(
        *store, (dirB / "inbox"), [this] { return folders; }, false);

    auto c = test_receiving::uploads(
        tasks.get(), [this] { return folders; }, inbox.get(), &observerB, receipts.get(),
        [] { return QStringLiteral("scope"); }, &clock);
    uploads = std::make_unique<IncomingUploadCoordinator>(std::move(c));

    auto s = test_receiving::lanServer([this] { return folders; }, &observerB, kKey, &clock);
    s.archiveUploads = [this](HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket,
                              std::optional<SharedFolder> shared, std::shared_ptr<RemoteFileCancellation> token) {
      return uploads->handleArchive(request, response, std::move(ticket), std::move(shared), std::move(token));
    };
    server = std::make_unique<LanFileServer>(std::move(s));
    awaitTask(server->start());
    baseB = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    standIn.setArchiveTicketMinter(
        [this](std::int64_t, std::int64_t, const QString& relative) -> std::optional<QString> {
          return baseB + QString::fromStdString("/archive?ticket=" + q(readTicket(relative.toStdString())));
        });
    receiver = std::make_unique<ArchiveReceiver>(LanArchiveTransfer(), &p2p, reachability, observerA);
    observerA.start("album", [] {}, TransferPath::lan, "t1",
                    {.direction = TransferDirection::incoming, .role = TransferRole::download});
  }
  void TearDown() override { awaitTask(server->dispose(), 10'000); }

  std::string readTicket(const std::string& prefix) const {
    return test_tickets::mint({{"v", 1},
                               {"mode", "read"},
                               {"folder_local_id", "f1"},
                               {"prefix", prefix},
                               {"max_files", 10000},
                               {"max_depth", 32},
                               {"max_bytes", 1LL << 34},
                               {"exp", clock.now().toMSecsSinceEpoch() + 600'000}},
                              kKey);
  }
  std::string writeTicket(std::int64_t task, const std::string& root, std::int64_t bytes) const {
    return test_tickets::mint({{"v", 1},
                               {"mode", "write"},
                               {"folder_local_id", "f1"},
                               {"task_id", task},
                               {"root_name", root},
                               {"destination_path", "back"},
                               {"total_bytes", bytes},
                               {"conflict_policy", "ask"},
                               {"max_files", 100},
                               {"max_depth", 8},
                               {"max_bytes", 1 << 24},
                               {"exp", clock.now().toMSecsSinceEpoch() + 600'000},
                               {"sender_name", "A"}},
                              kKey);
  }

  ArchivePeer peerB(bool lan = true, bool p2pRoad = true) const { return ArchivePeer{2, baseB, lan, p2pRoad}; }
  // Commits the staged folder into A's downloads under `name` and answers its path.
  static ArchiveReceiver::Commit commitAs(std::string name) {
    return [name](SharedArchiveDestination& staged, ArchiveSummary) -> QCoro::Task<std::any> {
      RemoteFileCancellation live;
      std::any path = staged.commit(name, RemoteTransferConflictPolicy::rename, live);
      co_return path;
    };
  }
  QCoro::Task<std::optional<std::any>> receive(ArchivePeer peer, std::string relative = "album",
                                               std::shared_ptr<RemoteFileCancellation> token = nullptr) {
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    fs::create_directories(downloadsA);
    ArchiveReceiver::Counts onTotals = [this](std::int64_t files, std::int64_t bytes) {
      totalsSeen.emplace_back(files, bytes);
    };
    ArchiveReceiver::Counts onProgress = [](std::int64_t, std::int64_t) {};
    return receiver->receive("t1", *tickets, peer, 11, QString::fromStdString(relative), downloadsA, token, onTotals,
                             onProgress, commitAs("album"));
  }
  TransferObservation observedA() const {
    for (const auto& o : observerA.active())
      if (o.id == "t1") return o;
    return {};
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transferApi;
  std::unique_ptr<TransferApiUploadTasks> tasks;
  std::unique_ptr<test_api::StandInArchiveTickets> tickets;
  TempDir dirB;
  TempDir dirA;
  fs::path share;
  fs::path downloadsA = dirA / "downloads";
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts;
  std::vector<SharedFolder> folders;
  std::unique_ptr<DeviceInbox> inbox;
  ManualClock clock;
  TransferObserver observerB{&clock};
  TransferObserver observerA;
  std::unique_ptr<IncomingUploadCoordinator> uploads;
  std::unique_ptr<LanFileServer> server;
  QString baseB;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  ScriptedP2P p2p;
  std::unique_ptr<ArchiveReceiver> receiver;
  std::vector<std::pair<std::int64_t, std::int64_t>> totalsSeen;
};

TEST_F(LanArchiveTransferTest, BsTreeComesToAAndGoesBackEqualByDigestsAndCounts) {
  const std::map<std::string, std::string> original = tree(share / "album");
  const std::optional<std::any> received = awaitTask(receive(peerB()), 15'000);
  ASSERT_TRUE(received);
  const fs::path landed = std::any_cast<fs::path>(*received);
  EXPECT_EQ(landed, downloadsA / "album");
  EXPECT_EQ(tree(landed), original);
  EXPECT_EQ(names(downloadsA), std::vector<std::string>{"album"});  // no staging left
  ASSERT_EQ(totalsSeen.size(), 1u);
  EXPECT_EQ(totalsSeen[0], (std::pair<std::int64_t, std::int64_t>{4, 370'002}));
  EXPECT_EQ(observedA().phase, TransferPhase::transferring);
  EXPECT_TRUE(p2p.targets.empty());
  EXPECT_EQ(tickets->asked, 1);

  // And back into B's share as a new folder: B's receiver proves the stream by its digest.
  const auto [stream, summary] = archiveOf(landed);
  RemoteFileCancellation live;
  SharedArchivePlan plan = SharedArchivePlan::scan(landed.string(), SharedArchiveLimits::standard(), live);
  std::vector<std::pair<std::int64_t, std::int64_t>> sent;
  LanArchiveTransfer::UploadProgress onSent = [&](std::int64_t files, std::int64_t bytes) {
    sent.emplace_back(files, bytes);
  };
  const QString stored = awaitTask(
      LanArchiveTransfer().upload(
          baseB + QString::fromStdString("/archive-upload?ticket=" + q(writeTicket(70, "album", summary.bytes))),
          std::move(plan), std::make_shared<RemoteFileCancellation>(), onSent),
      15'000);
  EXPECT_EQ(stored, QStringLiteral("album"));
  EXPECT_EQ(tree(share / "back/album"), original);
  EXPECT_EQ(summary.files, 4);
  EXPECT_EQ(summary.directories, 3);  // sub, deeper and nothing
  ASSERT_TRUE(standIn.uploadTask(70) && standIn.uploadTask(70)->completed);
  EXPECT_EQ((*standIn.uploadTask(70)->completed)["sha256"], summary.digest);
}

TEST_F(LanArchiveTransferTest, WithoutAnyArchiveRoadNothingIsFetchedAndNoStagingMade) {
  const std::optional<std::any> received = awaitTask(receive(peerB(false, false)));
  EXPECT_FALSE(received);
  EXPECT_TRUE(names(downloadsA).empty());
  EXPECT_EQ(tickets->asked, 0);
}

TEST_F(LanArchiveTransferTest, ABrokenLanStreamGoesOnOverPeerToPeerInAFreshStagingFolder) {
  const auto [stream, summary] = archiveOf(share / "album");
  RawResponse cut = RawResponse::archive(stream, summary.files, summary.bytes);
  cut.sendOnly = cut.bytes.size() / 2;
  MisbehavingHttpServer peer([&](const RawRequest&) { return cut; });
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> {
    return QString::fromStdString(peer.url("/archive?ticket=t"));
  });
  const std::optional<std::any> received = awaitTask(receive(peerB()), 15'000);
  ASSERT_TRUE(received);
  EXPECT_EQ(readFile(std::any_cast<fs::path>(*received) / "p2p.txt"), "peer");
  EXPECT_EQ(observedA().lanFallback, QStringLiteral("局域网目录流已中断"));
  EXPECT_EQ(observedA().path, TransferPath::p2p);
  ASSERT_EQ(p2p.targets.size(), 1u);
  EXPECT_EQ(names(downloadsA), std::vector<std::string>{"album"});  // the LAN staging folder went
  EXPECT_EQ(reachability.marks(), 0u);                              // a broken stream marks nothing
}

TEST_F(LanArchiveTransferTest, AClosedPortIsMarkedUnreachableAndPeerToPeerGivesUpBeforeOrAfterItsCommit) {
  const std::uint16_t port = closedPort();
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> {
    return QStringLiteral("http://127.0.0.1:%1/archive?ticket=t").arg(port);
  });
  const ArchivePeer closed{2, QStringLiteral("http://127.0.0.1:%1").arg(port), true, true};
  p2p.mode = ScriptedP2P::Mode::unavailableBefore;
  EXPECT_FALSE(awaitTask(receive(closed), 15'000));  // before its commit: file by file next
  EXPECT_EQ(observedA().lanFallback, QStringLiteral("无法连接对方的局域网目录端口"));
  EXPECT_EQ(reachability.marks(), 1u);
  EXPECT_TRUE(names(downloadsA).empty());

  // Marked: the LAN road is skipped without asking for a ticket.
  p2p.mode = ScriptedP2P::Mode::unavailableAfterCommit;
  EXPECT_EQ(failureOf(receive(closed)), "P2P 连接中断");
  EXPECT_EQ(tickets->asked, 1);
  EXPECT_EQ(p2p.targets.size(), 2u);
}

TEST_F(LanArchiveTransferTest, ATicketTheServiceRefusesSkipsTheLanRoad) {
  standIn.setArchiveTicketMinter({});
  const std::optional<std::any> received = awaitTask(receive(peerB()), 15'000);
  ASSERT_TRUE(received);
  EXPECT_EQ(p2p.targets.size(), 1u);
  EXPECT_TRUE(observedA().lanFallback.isEmpty());
}

TEST_F(LanArchiveTransferTest, DownloadRepliesAreReadByTheirHeads) {
  const auto [stream, summary] = archiveOf(share / "album");
  RawResponse cutShort = RawResponse::archive(stream, summary.files, summary.bytes);
  cutShort.sendOnly = cutShort.bytes.size() - 200;
  struct Case {
    RawResponse reply;
    std::string expected;
  };
  const std::string type = "Content-Type: application/vnd.velmora.vmar";
  const std::vector<Case> cases = {
      {RawResponse::of(200, {"Content-Type: text/html"}, "<html></html>"), "对方暂未提供局域网目录下载"},
      {RawResponse::of(302, {"Location: http://127.0.0.1:1/archive?ticket=t"}, ""), "对方暂未提供局域网目录下载"},
      {RawResponse::archive(stream, 10'001, summary.bytes), "无效的目录传输大小"},
      {RawResponse::chunks(200, {type, "X-Archive-Files: 4"}, stream), "无效的目录传输大小"},
      {RawResponse::of(422, {}, ""), "源目录包含不可安全传输的条目或路径"},
      {RawResponse::of(413, {}, ""), "局域网目录传输上限为 10000 个文件、32 层和 32 GiB"},
      {RawResponse::archive(stream, 3, summary.bytes), "目录声明的文件数量不一致"},
      {cutShort, "局域网目录流已中断"},
  };
  for (const Case& c : cases) {
    MisbehavingHttpServer peer([&](const RawRequest&) { return c.reply; });
    TempDir staging;
    LanArchiveTransfer::DownloadProgress ignore = [](std::int64_t, std::int64_t,
                                                     std::optional<LanArchiveTransfer::Totals>) {};
    EXPECT_EQ(failureOf(LanArchiveTransfer().download(QString::fromStdString(peer.url("/archive?ticket=t")),
                                                      staging.path().string(),
                                                      std::make_shared<RemoteFileCancellation>(), ignore)),
              c.expected)
        << c.reply.bytes.substr(0, c.reply.bytes.find("\r\n"));
    EXPECT_EQ(peer.requests().size(), 1u);  // redirects are not followed
  }
}

TEST_F(LanArchiveTransferTest, CancellingARunningDownloadRemovesItsStagingFolder) {
  const auto [stream, summary] = archiveOf(share / "album");
  RawResponse stall = RawResponse::archive(stream, summary.files, summary.bytes);
  stall.bytes.resize(stall.bytes.size() / 2);
  stall.stall = true;
  MisbehavingHttpServer peer([&](const RawRequest&) { return stall; });
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> {
    return QString::fromStdString(peer.url("/archive?ticket=t"));
  });
  auto token = std::make_shared<RemoteFileCancellation>();
  bool ended = false;
  std::string failure;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await receive(peerB(true, false), "album", token);
    } catch (...) {
      failure = failureOf(std::current_exception());
    }
    ended = true;
  };
  auto task = run();
  ASSERT_TRUE(spinUntil([&] { return !totalsSeen.empty(); }, 15'000));
  EXPECT_EQ(names(downloadsA).size(), 1u);  // the staging folder being filled
  token->cancel();
  ASSERT_TRUE(spinUntil([&] { return ended; }, 15'000));
  EXPECT_EQ(failure, "cancelled");
  EXPECT_TRUE(names(downloadsA).empty());
  peer.stop();
}

// Whole folders between A and B through the archive transfers: one observer entry each, the
// service's read tickets and upload tasks, B's real LAN server receiving and serving.
class RemoteArchiveTransfersTest : public LanArchiveTransferTest {
 protected:
  void SetUp() override {
    LanArchiveTransferTest::SetUp();
    if (HasFatalFailure()) return;
    remote = std::make_shared<RemoteFilesApi>(api->httpClientProvider()());
    deviceB.computerId = 2;
    deviceB.name = QStringLiteral("B");
    deviceB.lanBaseUrl = baseB;
    deviceB.lanArchive = true;
    deviceB.p2pArchive = true;
    folderB.folderId = 11;
    folderB.computerId = 2;
    folderB.name = QStringLiteral("share");
    standIn.setArchiveUploadMinter([this](std::int64_t id, const json& task) -> std::optional<QString> {
      tasksOpened.push_back(id);
      if (uploadUrl) return uploadUrl(id);
      return baseB + QString::fromStdString("/archive-upload?ticket=" + q(writeTicket(id, task.value("file_name", ""),
                                                                                      task.value("file_size", 0))));
    });
    makeTransfers(LanArchiveTransfer::defaultLimits());
  }
  void makeTransfers(LanHttpLimits limits) {
    RemoteArchiveTransfers::Collaborators c;
    c.api = [this] { return std::static_pointer_cast<RemoteFilesGateway>(remote); };
    c.p2p = &p2p;
    c.queue = &queue;
    c.reachability = &reachability;
    c.observer = &observerA;
    c.lan = LanArchiveTransfer(limits);
    transfers = std::make_unique<RemoteArchiveTransfers>(std::move(c));
  }
  QCoro::Task<std::optional<fs::path>> download(std::shared_ptr<RemoteFileCancellation> token = nullptr) {
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    fs::create_directories(downloadsA);
    return transfers->download(remote, deviceB, folderB, token, QStringLiteral("album"), downloadsA,
                               RemoteTransferConflictPolicy::rename, QStringLiteral("album"));
  }
  QCoro::Task<std::optional<QString>> upload(const fs::path& folder,
                                             std::shared_ptr<RemoteFileCancellation> token = nullptr) {
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    return transfers->upload(ShareCopyTarget{deviceB, folderB, QStringLiteral("back"), std::nullopt}, folder,
                             QString::fromStdString(folder.filename().string()), RemoteTransferConflictPolicy::ask,
                             token);
  }
  // The archive entries A's observer ended, with their phases.
  std::vector<TransferObservation> archiveEntries() const {
    std::vector<TransferObservation> entries;
    for (const auto& o : observerA.completed())
      if (o.id.startsWith("archive-")) entries.push_back(o);
    for (const auto& o : observerA.active())
      if (o.id.startsWith("archive-")) entries.push_back(o);
    return entries;
  }

  std::shared_ptr<RemoteFilesApi> remote;
  RemoteComputerFileDevice deviceB;
  RemoteComputerFolder folderB;
  RemoteTransferQueue queue;
  std::unique_ptr<RemoteArchiveTransfers> transfers;
  std::function<QString(std::int64_t)> uploadUrl;
  std::vector<std::int64_t> tasksOpened;
};

TEST_F(RemoteArchiveTransfersTest, BsTreeComesToAAndGoesBackAsOneArchiveEachWay) {
  const std::map<std::string, std::string> original = tree(share / "album");
  const std::optional<fs::path> landed = awaitTask(download(), 15'000);
  ASSERT_TRUE(landed);
  EXPECT_EQ(*landed, downloadsA / "album");
  EXPECT_EQ(tree(*landed), original);
  EXPECT_EQ(names(downloadsA), std::vector<std::string>{"album"});
  ASSERT_EQ(archiveEntries().size(), 1u);
  TransferObservation got = archiveEntries()[0];
  EXPECT_EQ(got.phase, TransferPhase::ready);
  EXPECT_EQ(got.localPath, QString::fromStdString(landed->string()));
  EXPECT_EQ(got.files, 4);
  EXPECT_EQ(got.totalFiles, 4);
  EXPECT_EQ(got.transferredBytes, 370'002);
  EXPECT_EQ(got.peerName, QStringLiteral("B"));
  EXPECT_EQ(got.lanEndpoint, QStringLiteral("127.0.0.1"));

  const std::optional<QString> stored = awaitTask(upload(*landed), 15'000);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, QStringLiteral("album"));
  EXPECT_EQ(tree(share / "back/album"), original);
  ASSERT_EQ(tasksOpened.size(), 1u);
  ASSERT_TRUE(standIn.uploadTask(tasksOpened[0]) && standIn.uploadTask(tasksOpened[0])->completed);
  EXPECT_EQ((*standIn.uploadTask(tasksOpened[0])->completed)["sha256"], archiveOf(*landed).second.digest);
  ASSERT_EQ(archiveEntries().size(), 2u);
  got = archiveEntries()[1];
  EXPECT_EQ(got.phase, TransferPhase::ready);
  EXPECT_EQ(got.direction, TransferDirection::outgoing);
  EXPECT_EQ(got.fileName, QStringLiteral("album"));
  EXPECT_EQ(got.files, 4);
  EXPECT_EQ(got.transferredBytes, 370'002);
}

TEST_F(RemoteArchiveTransfersTest, ALostReplyOfAnUploadTheServiceListsAsCompletedGivesTheStoredName) {
  RawResponse silent;
  silent.stall = true;
  MisbehavingHttpServer peer([&](const RawRequest&) { return silent; });
  uploadUrl = [&](std::int64_t) { return QString::fromStdString(peer.url("/archive-upload?ticket=t")); };
  LanHttpLimits limits = LanArchiveTransfer::defaultLimits();
  limits.reply = std::chrono::milliseconds(300);
  makeTransfers(limits);
  struct Case {
    std::string storedName;
    QString expected;
  };
  const std::vector<Case> cases = {{"album (2)", QStringLiteral("album (2)")}, {"", QStringLiteral("album")}};
  for (const Case& c : cases) {
    auto task = upload(share / "album");
    const std::size_t before = peer.requests().size();
    bool sent = false;
    std::optional<QString> stored;
    auto run = [&]() -> QCoro::Task<void> {
      stored = co_await task;
      sent = true;
    };
    auto running = run();
    // B took the whole stream and stored the folder; its reply never comes.
    ASSERT_TRUE(spinUntil([&] { return peer.requests().size() > before; }, 15'000));
    json fields = {{"status", "completed"}, {"stored_name", c.storedName}};
    standIn.updateShareUpload(tasksOpened.back(), fields);
    ASSERT_TRUE(spinUntil([&] { return sent; }, 15'000));
    EXPECT_EQ(stored, std::optional<QString>(c.expected));
    EXPECT_EQ(archiveEntries().back().phase, TransferPhase::ready);
    EXPECT_EQ(standIn.shareUpload(tasksOpened.back())->value("status", ""), "completed");  // not cancelled
  }
  peer.stop();
}

TEST_F(RemoteArchiveTransfersTest, AFolderOverTenThousandFilesIsLeftToFileByFileWithoutAnEntryOrTask) {
  const fs::path many = dirA / "many";
  fs::create_directories(many);
  for (int i = 0; i <= 10'000; ++i) writeFile(many / ("f" + std::to_string(i)), "");
  EXPECT_FALSE(awaitTask(upload(many), 30'000));
  EXPECT_TRUE(archiveEntries().empty());
  EXPECT_TRUE(tasksOpened.empty());
  EXPECT_EQ(queue.running(), 0);
}

TEST_F(RemoteArchiveTransfersTest, DevicesFoldersAndPathsNoArchiveRoadSuitsGetNothingAndNoEntry) {
  RemoteComputerFileDevice noRoad = deviceB;
  noRoad.lanArchive = noRoad.p2pArchive = false;
  RemoteComputerFolder single = folderB;
  single.entryKind = SharedEntryKind::file;
  RemoteComputerFolder foreign = folderB;
  foreign.computerId = 3;
  std::string deep = "d";
  for (int i = 1; i < 33; ++i) deep += "/d";
  struct Case {
    RemoteComputerFileDevice device;
    RemoteComputerFolder folder;
    QString name;
    QString relative;
  };
  const std::vector<Case> cases = {
      {noRoad, folderB, "album", "album"},
      {deviceB, single, "album", ""},
      {deviceB, foreign, "album", "album"},
      {deviceB, folderB, "con", "album"},
      {deviceB, folderB, "album", QString::fromStdString(deep)},
  };
  fs::create_directories(downloadsA);
  for (const Case& c : cases) {
    auto token = std::make_shared<RemoteFileCancellation>();
    EXPECT_FALSE(awaitTask(transfers->download(remote, c.device, c.folder, token, c.name, downloadsA,
                                               RemoteTransferConflictPolicy::rename, c.relative)))
        << c.name.toStdString() << " " << c.relative.size();
  }
  EXPECT_FALSE(awaitTask(transfers->sendInbox(noRoad, share / "album", "album", RemoteTransferConflictPolicy::ask,
                                              std::make_shared<RemoteFileCancellation>())));
  EXPECT_TRUE(archiveEntries().empty());
  EXPECT_EQ(tickets->asked, 0);
  EXPECT_TRUE(names(downloadsA).empty());
}

TEST_F(RemoteArchiveTransfersTest, ABrokenLanStreamEndsInAFolderOverPeerToPeerFromAFreshStagingFolder) {
  const auto [stream, summary] = archiveOf(share / "album");
  RawResponse cut = RawResponse::archive(stream, summary.files, summary.bytes);
  cut.sendOnly = cut.bytes.size() / 2;
  MisbehavingHttpServer peer([&](const RawRequest&) { return cut; });
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> {
    return QString::fromStdString(peer.url("/archive?ticket=t"));
  });
  const std::optional<fs::path> landed = awaitTask(download(), 15'000);
  ASSERT_TRUE(landed);
  EXPECT_EQ(readFile(*landed / "p2p.txt"), "peer");
  ASSERT_EQ(p2p.targets.size(), 1u);
  EXPECT_FALSE(fs::exists(p2p.targets[0]));  // committed away, not reused from the LAN try
  EXPECT_EQ(names(downloadsA), std::vector<std::string>{"album"});
  ASSERT_EQ(archiveEntries().size(), 1u);
  EXPECT_EQ(archiveEntries()[0].phase, TransferPhase::ready);
  EXPECT_EQ(archiveEntries()[0].path, TransferPath::p2p);
  EXPECT_EQ(archiveEntries()[0].lanFallback, QStringLiteral("局域网目录流已中断"));
}

TEST_F(RemoteArchiveTransfersTest, CancellingARunningDownloadEndsItsEntryCancelledAndLeavesNothing) {
  const auto [stream, summary] = archiveOf(share / "album");
  RawResponse stall = RawResponse::archive(stream, summary.files, summary.bytes);
  stall.bytes.resize(stall.bytes.size() / 2);
  stall.stall = true;
  MisbehavingHttpServer peer([&](const RawRequest&) { return stall; });
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> {
    return QString::fromStdString(peer.url("/archive?ticket=t"));
  });
  auto token = std::make_shared<RemoteFileCancellation>();
  bool ended = false;
  std::string failure;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await download(token);
    } catch (...) {
      failure = failureOf(std::current_exception());
    }
    ended = true;
  };
  auto task = run();
  ASSERT_TRUE(spinUntil([&] { return !archiveEntries().empty() && archiveEntries()[0].totalFiles; }, 15'000));
  token->cancel();
  ASSERT_TRUE(spinUntil([&] { return ended; }, 15'000));
  EXPECT_EQ(failure, "cancelled");
  EXPECT_EQ(archiveEntries()[0].phase, TransferPhase::cancelled);
  EXPECT_TRUE(p2p.targets.empty());
  EXPECT_TRUE(names(downloadsA).empty());
  EXPECT_EQ(queue.running(), 0);
  peer.stop();
}

// A pull task's source folder: B's whole share, by its LAN route when the task names one, else
// peer to peer; neither gives the text that tells the sender to copy file by file.
TEST_F(RemoteArchiveTransfersTest, APullTasksFolderComesByTheLanRouteOrSaysThatNoRoadWasLeft) {
  observerA.start("album", [] {}, TransferPath::p2p, "pull-archive-9",
                  {.direction = TransferDirection::incoming, .role = TransferRole::receive});
  const fs::path target = dirA / "pulled";
  fs::create_directories(target);
  using Result = std::pair<fs::path, ArchiveSummary>;
  std::function<QCoro::Task<Result>(SharedArchiveDestination&, ArchiveSummary)> commit =
      [](SharedArchiveDestination& staged, ArchiveSummary summary) -> QCoro::Task<Result> {
    RemoteFileCancellation live;
    Result result{staged.commit("album", RemoteTransferConflictPolicy::rename, live), summary};
    co_return result;
  };
  standIn.setArchiveTicketMinter([this](std::int64_t, std::int64_t, const QString& relative) -> std::optional<QString> {
    EXPECT_EQ(relative, QString());  // the whole share
    return baseB + QString::fromStdString("/archive?ticket=" + q(readTicket("")));
  });
  const ShareUploadArchiveSource source{2, 11, true, baseB};
  const Result got = awaitTask(transfers->receivePull<Result>("pull-archive-9", source, target, 370'002,
                                                              std::make_shared<RemoteFileCancellation>(), commit),
                               15'000);
  EXPECT_EQ(got.first, target / "album");
  EXPECT_EQ(tree(got.first / "album"), tree(share / "album"));
  EXPECT_EQ(got.second.files, 4);
  for (const auto& o : observerA.active())
    if (o.id == "pull-archive-9") {
      EXPECT_EQ(o.totalFiles, 4);
    }
  EXPECT_TRUE(p2p.targets.empty());

  // Neither road: no LAN route named and peer to peer refused.
  p2p.mode = ScriptedP2P::Mode::unavailableBefore;
  const ShareUploadArchiveSource noLan{2, 11, false, baseB};
  EXPECT_EQ(failureOf(transfers->receivePull<Result>("pull-archive-9", noLan, target, std::nullopt,
                                                     std::make_shared<RemoteFileCancellation>(), commit)),
            "跨网目录连接中断，可改用逐文件复制");
  EXPECT_EQ(names(target), std::vector<std::string>{"album"});
}

// The pull road of uploads: B fetches the published folder itself.
struct PublishedOnce final : OutboundFileSources {
  QCoro::Task<QString> withFile(QString, std::int64_t, RemoteFileToken,
                                std::function<QCoro::Task<QString>(std::int64_t)>) override {
    throw std::logic_error("folders only");
  }
  void reset() override {}
  QCoro::Task<std::optional<QString>> withArchive(QString folder, std::int64_t computerId, std::int64_t files,
                                                  std::int64_t bytes, RemoteFileToken, ArchiveBody body) override {
    published.push_back({fs::path(folder.toStdString()).filename().string(), computerId, files, bytes});
    if (refuse) throw AssistantHttpFailure(AssistantHttpFailureKind::badResponse, "refused", *refuse);
    QCoro::Task<std::optional<QString>> running = body(77);
    std::optional<QString> stored = co_await running;
    co_return stored;
  }
  struct Published {
    std::string name;
    std::int64_t computer, files, bytes;
  };
  std::vector<Published> published;
  std::optional<int> refuse;  // the publishing call answers this status
};
struct PulledAs final : ShareUploadStatus {
  QCoro::Task<QString> wait(std::shared_ptr<RemoteFilesGateway>, ShareUploadIntent task,
                            std::shared_ptr<RemoteFileCancellation>) override {
    waited.push_back(task.id);
    QString stored = QStringLiteral("album (1)");
    co_return stored;
  }
  std::vector<std::int64_t> waited;
};

TEST_F(RemoteArchiveTransfersTest, UploadsWithoutALanRouteArePulledOrLeftToFileByFile) {
  PublishedOnce outbound;
  PulledAs status;
  RemoteArchiveTransfers::Collaborators c;
  c.api = [this] { return std::static_pointer_cast<RemoteFilesGateway>(remote); };
  c.p2p = &p2p;
  c.queue = &queue;
  c.reachability = &reachability;
  c.outbound = &outbound;
  c.uploadStatus = &status;
  c.observer = &observerA;
  transfers = std::make_unique<RemoteArchiveTransfers>(std::move(c));
  deviceB.lanArchive = false;
  deviceB.pullUpload = true;
  const QString uploads = QStringLiteral("/warehouse/computers/2/folders/11/uploads");

  // The service refuses the pull task before it exists: nothing, the entry gives way.
  standIn.script("POST", uploads, stand_in::ScriptedReply::json(409, {{"message", "conflict"}}));
  EXPECT_FALSE(awaitTask(upload(share / "album"), 15'000));
  ASSERT_EQ(archiveEntries().size(), 1u);
  EXPECT_EQ(archiveEntries()[0].phase, TransferPhase::cancelled);
  EXPECT_EQ(archiveEntries()[0].path, TransferPath::p2p);

  // The source cannot be published: 409 leaves the folder to file by file, 500 fails it.
  outbound.refuse = 409;
  EXPECT_FALSE(awaitTask(upload(share / "album"), 15'000));
  outbound.refuse = 500;
  EXPECT_EQ(failureOf(upload(share / "album")), "HTTP badResponse 500: refused");
  outbound.refuse.reset();
  outbound.published.clear();
  ASSERT_EQ(archiveEntries().size(), 3u);
  EXPECT_EQ(archiveEntries()[2].phase, TransferPhase::failed);
  EXPECT_EQ(archiveEntries()[2].message, QStringLiteral("目录传输失败"));  // a failure without a text of its own

  // A pull task: B's receipt names the stored folder.
  json task = {{"id", 900}, {"status", "pending"}, {"transport", "pull_archive"}, {"file_name", "album"}};
  standIn.script("POST", uploads, stand_in::ScriptedReply::json(200, {{"data", {{"task", task}}}}));
  EXPECT_EQ(awaitTask(upload(share / "album"), 15'000), std::optional<QString>(QStringLiteral("album (1)")));
  EXPECT_EQ(status.waited, std::vector<std::int64_t>{900});
  ASSERT_EQ(outbound.published.size(), 1u);
  EXPECT_EQ(outbound.published[0].name, "album");
  EXPECT_EQ(outbound.published[0].computer, 2);
  EXPECT_EQ(outbound.published[0].files, 4);
  EXPECT_EQ(outbound.published[0].bytes, 370'002);
  json lastTask;
  for (const auto& request : standIn.requests())
    if (request.method == "POST" && request.path.endsWith(uploads)) lastTask = request.json();
  EXPECT_EQ(lastTask.value("source_folder_id", 0), 77);
  EXPECT_EQ(lastTask.value("pull", false), true);
  EXPECT_EQ(archiveEntries()[3].phase, TransferPhase::ready);

  // An inbox folder to a device that pulls no uploads, its LAN route unavailable: told so.
  RemoteComputerFileDevice inbox = deviceB;
  inbox.lanArchive = true;
  inbox.pullUpload = false;
  inbox.deviceInbox = true;
  uploadUrl = [](std::int64_t) { return QString(); };
  standIn.setArchiveUploadMinter([](std::int64_t, const json&) -> std::optional<QString> { return std::nullopt; });
  EXPECT_EQ(failureOf(transfers->sendInbox(inbox, share / "album", "album", RemoteTransferConflictPolicy::ask,
                                           std::make_shared<RemoteFileCancellation>())),
            "对方暂无法接收目录，请确认双方在线并更新助手");
  ASSERT_EQ(archiveEntries().size(), 5u);
  EXPECT_EQ(archiveEntries()[4].phase, TransferPhase::failed);
  EXPECT_EQ(archiveEntries()[4].lanFallback, QStringLiteral("服务器暂未提供局域网目录上传"));
}

// The receiving side scripted: it reads the chunked stream whole and answers from `answer`.
class LanArchiveUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(source / "My Album/a.txt", std::string(200'000, 'x'));
    writeFile(source / "My Album/b/c.txt", "c");
    const auto encoded = archiveOf(source / "My Album");
    stream = encoded.first;
    digest = encoded.second.digest;
  }
  std::string upload(MisbehavingHttpServer& peer, std::shared_ptr<RemoteFileCancellation> token = nullptr) {
    RemoteFileCancellation live;
    SharedArchivePlan plan =
        SharedArchivePlan::scan((source / "My Album").string(), SharedArchiveLimits::standard(), live);
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    LanArchiveTransfer::UploadProgress ignore = [](std::int64_t, std::int64_t) {};
    auto task = LanArchiveTransfer().upload(QString::fromStdString(peer.url("/archive-upload?ticket=t")),
                                            std::move(plan), token, ignore);
    try {
      return "ok:" + awaitTask(std::move(task), 15'000).toStdString();
    } catch (...) {
      return failureOf(std::current_exception());
    }
  }

  TempDir sourceDir;
  fs::path source = sourceDir.path();
  std::string stream;
  std::string digest;
};

TEST_F(LanArchiveUploadTest, TheStreamGoesInChunksWithoutExpectAndTheReplyNamesTheFolder) {
  struct Case {
    std::function<RawResponse(const RawRequest&)> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&](const RawRequest& r) {
         return RawResponse::of(202, {"X-Archive-Sha256: " + sha256(r.body) + "x", "X-Upload-Folder-Name: a"}, "");
       },
       "目录上传确认暂不可用，请查看传输活动"},
      {[&](const RawRequest&) {
         return RawResponse::of(202, {"X-Archive-Sha256: " + digest, "X-Upload-Folder-Name: My%20Album"}, "");
       },
       "ok:My Album"},
      {[&](const RawRequest&) { return RawResponse::of(202, {"X-Archive-Sha256: " + digest}, ""); },
       "目录上传确认暂不可用，请查看传输活动"},
      {[&](const RawRequest&) {
         return RawResponse::of(201, {"X-Archive-Sha256: " + digest, "X-Upload-Folder-Name: .."}, "");
       },
       "目录上传确认暂不可用，请查看传输活动"},
      {[&](const RawRequest&) { return RawResponse::of(409, {}, ""); }, "对方未接收目录，请检查共享目录和文件状态"},
      {[&](const RawRequest&) { return RawResponse::of(503, {}, ""); }, "对方未接受局域网目录票据"},
  };
  for (const Case& c : cases) {
    MisbehavingHttpServer peer(c.answer);
    EXPECT_EQ(upload(peer), c.expected);
    ASSERT_EQ(peer.requests().size(), 1u);
    const RawRequest seen = peer.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_TRUE(seen.chunked);
    EXPECT_FALSE(seen.has("expect"));
    EXPECT_FALSE(seen.has("content-length"));
    EXPECT_EQ(seen.header("content-type"), "application/vnd.velmora.vmar");
    EXPECT_EQ(seen.body, stream);
  }
}

TEST_F(LanArchiveUploadTest, AReplyBeforeTheBodyEndsStopsTheSendAndIsRead) {
  writeFile(source / "My Album/big.bin", std::string(6 << 20, 'b'));
  MisbehavingHttpServer peer([](const RawRequest&) { return RawResponse::of(500, {}, ""); },
                             [](const RawRequest&) -> std::optional<RawResponse> {
                               return RawResponse::of(409, {"X-Archive-Rejection: name-conflict"}, "");
                             });
  EXPECT_EQ(upload(peer), "目标已有同名文件或文件夹");
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(LanArchiveUploadTest, AReceiverThatNeverAnswersLeavesTheReceiptUnknown) {
  RawResponse silent;
  silent.stall = true;
  MisbehavingHttpServer peer([&](const RawRequest&) { return silent; });
  LanHttpLimits limits = LanArchiveTransfer::defaultLimits();
  limits.reply = std::chrono::milliseconds(200);
  RemoteFileCancellation live;
  SharedArchivePlan plan =
      SharedArchivePlan::scan((source / "My Album").string(), SharedArchiveLimits::standard(), live);
  LanArchiveTransfer::UploadProgress ignore = [](std::int64_t, std::int64_t) {};
  EXPECT_EQ(
      failureOf(LanArchiveTransfer(limits).upload(QString::fromStdString(peer.url("/archive-upload?ticket=t")),
                                                  std::move(plan), std::make_shared<RemoteFileCancellation>(), ignore)),
      "目录上传确认暂不可用，请查看传输活动");
  peer.stop();
}

}  // namespace
}  // namespace velmora
