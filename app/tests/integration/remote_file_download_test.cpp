// One remote file fetched by the best road, computer A from computer B of one account on
// 127.0.0.1: B's real LAN file server (tickets minted by the service stand-in with B's key), B's
// answering peer-to-peer side, and the stand-in's own relay. The relay wait runs on a hand-moved
// clock.
#include "application/remote_files/remote_file_download.h"

#include <fstream>
#include <gtest/gtest.h>

#include <QUrl>

#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "common/tcp_forwarder.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "data/remote_files/remote_files_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "tests/support/answering_computer.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/seeded_bytes.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

constexpr const char* kDevice = "device-b";
using test_api::kComputer;
using test_api::kFolder;
using test_tickets::kKey;
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;
constexpr std::int64_t kMiB = 1024LL * 1024;

using test_support::pattern;

using test_support::sha256;
using test_support::sha256Of;

// "cancelled", "integrity: <text>", "files: <text>" (a user-facing failure), or "other: <text>".
std::string downloadFailureText(const std::exception_ptr& failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const RemoteFileIntegrityFailure& e) {
    return std::string("integrity: ") + e.what();
  } catch (const RemoteFilesFailure& e) {
    return std::string("files: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

struct DownloadOutcome {
  std::optional<fs::path> path;
  std::exception_ptr failure;
  bool ended = false;
};

class RemoteFileDownloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
    standIn.addP2PShare(kComputer, kDevice, kFolder, "share-1");
    standIn.setFileTicketMinter([this](std::int64_t, std::int64_t, const QString& relative) -> std::optional<QString> {
      if (refuseTickets) return std::nullopt;
      const std::string ticket = test_tickets::mint({{"folder", "share-1"},
                                                     {"path", relative.toStdString()},
                                                     {"exp", QDateTime::currentMSecsSinceEpoch() + 600'000}},
                                                    kKey);
      return QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
          .arg(ticketPort ? ticketPort : lanPort)
          .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
    });
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "downloads");
    share.localId = "share-1";
    share.name = "share";
    share.path = QString::fromStdString((dir / "share").string());
    share.entryKind = SharedEntryKind::folder;

    // B: its LAN file server and its answering peer-to-peer side.
    const test_computer::Shares shares = [this] { return std::vector<SharedFolder>{share}; };
    server = test_computer::lanServer(shares, observerB, kKey);
    lanPort = server->port();
    lanEndpoint = QStringLiteral("http://127.0.0.1:%1").arg(lanPort);
    answering = test_computer::answeringSide(*transfers, *gateway, observerB, QString::fromLatin1(kDevice), shares,
                                             dir / "home");

    // A.
    RemoteWebRtcDownload::Options p2pOptions;
    p2pOptions.peers = test_api::loopbackPeers();
    offering = std::make_unique<RemoteWebRtcDownload>(&gateway->events(), p2pOptions);
    reachability = std::make_unique<LanReachabilityCache>(
        []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("eth0:192.0.2.1"); });
    RemoteFileDownload::Options options;
    options.clock = &clock;
    options.relay.caFile = standIn.caPath().toStdString();
    download = std::make_unique<RemoteFileDownload>(&gateway->events(), *offering, *reachability, &observer, options);
    remoteApi = std::make_shared<RemoteFilesApi>(api->httpClientProvider()());
    previousSink = AppLog::setSink([this](const LogRecord& record) { logs.push_back(record); });
  }
  void TearDown() override {
    AppLog::setSink(previousSink);
    answering->dispose();
    spinUntil([] { return false; }, 200);  // cancelled transfers close their peers
    if (server) awaitTask(server->dispose());
    gateway->dispose();
  }

  RemoteComputerFileEntry entry(const std::string& relative, std::int64_t size) const {
    RemoteComputerFileEntry e;
    e.computerId = kComputer;
    e.folderId = kFolder;
    e.size = size;
    e.relativePath = QString::fromStdString(relative);
    e.name = QString::fromStdString(fs::path(relative).filename().string());
    return e;
  }
  void writeShared(const std::string& relative, const std::string& bytes) {
    testing_support::writeFile(dir / "share" / relative, bytes);
  }
  void refuseP2P() {
    standIn.script("POST", "/warehouse/computers/p2p-sessions",
                   stand_in::ScriptedReply::json(409, {{"message", "computer offline"}}));
  }
  // Starts a download; it ends in the returned outcome.
  std::shared_ptr<DownloadOutcome> start(RemoteComputerFileEntry file,
                                         std::shared_ptr<RemoteFileCancellation> token = {}) {
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    auto outcome = std::make_shared<DownloadOutcome>();
    const QString id = QStringLiteral("download-%1").arg(++runs);
    lastId = id;
    TransferStartOptions startOptions;
    startOptions.direction = TransferDirection::incoming;
    startOptions.role = TransferRole::download;
    startOptions.totalBytes = file.size;
    observer.start(
        file.name, [token] { token->cancel(); }, TransferPath::lan, id, startOptions);
    const fs::path target = dir / "downloads" / file.name.toStdString();
    const QString source = QStringLiteral("source:") + file.relativePath;
    detach([](RemoteFileDownload& road, std::shared_ptr<DownloadOutcome> out, std::shared_ptr<RemoteFileCancellation> t,
              RemoteComputerFileEntry e, std::shared_ptr<RemoteFilesGateway> gateway, QString transfer, fs::path path,
              QString src, QString lan) -> QCoro::Task<void> {
      try {
        out->path = co_await road.run(t, e, gateway, transfer, path, false, src, lan);
      } catch (...) {
        out->failure = std::current_exception();
      }
      out->ended = true;
    }(*download, outcome, token, std::move(file), remoteApi, id, target, source, lanEndpoint));
    return outcome;
  }
  DownloadOutcome fetch(RemoteComputerFileEntry file, int timeoutMs = 30000) {
    auto outcome = start(std::move(file));
    EXPECT_TRUE(spinUntil([&] { return outcome->ended; }, timeoutMs));
    return *outcome;
  }
  TransferObservation record() const {
    for (const auto& o : observer.active())
      if (o.id == lastId) return o;
    return {};
  }
  std::size_t requests(const QString& path) const { return standIn.requestsTo(path).size(); }
  std::size_t ticketRequests() const {
    return requests(QStringLiteral("/warehouse/computers/%1/folders/%2/files/ticket").arg(kComputer).arg(kFolder));
  }
  std::size_t relayRequests() const {
    return requests(QStringLiteral("/warehouse/computers/%1/folders/%2/files/request").arg(kComputer).arg(kFolder));
  }
  std::size_t p2pRequests() const { return requests("/warehouse/computers/p2p-sessions"); }
  std::vector<std::string> downloadsFolder() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir / "downloads")) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  SharedFolder share;
  TransferObserver observerB;
  std::unique_ptr<LanFileServer> server;
  std::uint16_t lanPort = 0;
  std::uint16_t ticketPort = 0;
  bool refuseTickets = false;
  QString lanEndpoint;
  std::unique_ptr<P2PTransferCoordinator> answering;
  std::unique_ptr<RemoteWebRtcDownload> offering;
  std::unique_ptr<LanReachabilityCache> reachability;
  ManualClock clock;
  TransferObserver observer;
  std::unique_ptr<RemoteFileDownload> download;
  std::shared_ptr<RemoteFilesGateway> remoteApi;
  AppLog::Sink previousSink;
  std::vector<LogRecord> logs;
  int runs = 0;
  QString lastId;
};

// ---- the LAN road and its fallbacks ----

TEST_F(RemoteFileDownloadTest, SixtyFourMebibytesArriveFromTheLanServerWhole) {
  {
    std::ofstream out(dir / "share" / "big.bin", std::ios::binary);
    const std::string block = pattern(1 << 20, 3);
    for (int i = 0; i < 64; ++i) {
      std::string shifted = block;
      shifted[0] = static_cast<char>(i);
      out.write(shifted.data(), static_cast<std::streamsize>(shifted.size()));
    }
  }
  const DownloadOutcome outcome = fetch(entry("big.bin", 64 * kMiB), 60000);
  ASSERT_EQ(downloadFailureText(outcome.failure), "none");
  ASSERT_TRUE(outcome.path);
  EXPECT_EQ(outcome.path->filename(), "big.bin");
  EXPECT_EQ(sha256Of(*outcome.path), sha256Of(dir / "share" / "big.bin"));
  EXPECT_EQ(downloadsFolder(), std::vector<std::string>{"big.bin"});  // no partial, no metadata
  const TransferObservation seen = record();
  EXPECT_EQ(seen.path, TransferPath::lan);
  EXPECT_EQ(seen.lanEndpoint, "127.0.0.1");
  EXPECT_EQ(seen.transferredBytes, 64 * kMiB);
  EXPECT_TRUE(seen.lanFallback.isEmpty());
  EXPECT_EQ(p2pRequests(), 0u);
  EXPECT_EQ(download->namesInUse(), 0u);
}

// The LAN transfer breaks off, the peer-to-peer road and the relay are refused: the download
// fails and keeps its partial; `cut` then tells how far the first attempt got.
class LanCutTest : public RemoteFileDownloadTest {
 public:
  static constexpr std::int64_t kSize = 8 * kMiB;
  void cutRun() {
    writeShared("cut.bin", pattern(static_cast<std::size_t>(kSize), 9));
    refuseP2P();
    standIn.script("POST",
                   QStringLiteral("/warehouse/computers/%1/folders/%2/files/request").arg(kComputer).arg(kFolder),
                   stand_in::ScriptedReply::json(503, {{"message", "busy"}}));
    cutter = std::make_unique<testing_support::TcpForwarder>(lanPort);
    cutter->cutAfter(5 * kMiB);
    ticketPort = cutter->port();
    const DownloadOutcome outcome = fetch(entry("cut.bin", kSize));
    EXPECT_EQ(downloadFailureText(outcome.failure), "files: 无法访问远程电脑，请检查网络后重试");
    EXPECT_EQ(record().lanFallback, "下载未完整接收");
    // Whole blocks of what arrived stay for the next attempt, with their metadata.
    partial = dir / "downloads" / "cut.bin.partial";
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(dir / "downloads" / "cut.bin.partial.json"));
    cut = static_cast<std::int64_t>(fs::file_size(partial));
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, 5 * kMiB);
    EXPECT_FALSE(fs::exists(dir / "downloads" / "cut.bin"));
    EXPECT_EQ(download->namesInUse(), 0u);
    standIn.clearScripts();
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
  }
  std::unique_ptr<testing_support::TcpForwarder> cutter;
  fs::path partial;
  std::int64_t cut = 0;
};

TEST_F(LanCutTest, TheRetryResumesAtTheCut) {
  cutRun();
  testing_support::TcpForwarder counting(lanPort);
  ticketPort = counting.port();
  const DownloadOutcome outcome = fetch(entry("cut.bin", kSize));
  ASSERT_EQ(downloadFailureText(outcome.failure), "none");
  EXPECT_EQ(sha256Of(*outcome.path), sha256Of(dir / "share" / "cut.bin"));
  // Only the rest crossed the wire (plus one reply head).
  EXPECT_GE(counting.bytesToClients(), static_cast<std::uint64_t>(kSize - cut));
  EXPECT_LT(counting.bytesToClients(), static_cast<std::uint64_t>(kSize - cut + 4096));
  EXPECT_EQ(downloadsFolder(), std::vector<std::string>{"cut.bin"});
}

// A pull task's file fetched through the transfer coordinator under a random hidden name: the
// same cut with the other roads refused leaves neither the file nor its resume data behind.
TEST_F(LanCutTest, AFailedPullLeavesNoHiddenFileInTheFolder) {
  struct Forwarding final : RemoteFileDownloadRoad {
    explicit Forwarding(RemoteFileDownloadRoad& road) : road(road) {}
    QCoro::Task<fs::path> run(RemoteFileToken cancellation, RemoteComputerFileEntry entry,
                              std::shared_ptr<RemoteFilesGateway> gateway, QString transferId, fs::path path,
                              bool exact, QString source, QString lan) override {
      return road.run(cancellation, entry, gateway, transferId, path, exact, source, lan);
    }
    RemoteFileDownloadRoad& road;
  };
  RemoteFileTransferCoordinator::Collaborators c;
  c.api = [this] { return remoteApi; };
  c.scope = [] { return QStringLiteral("scope"); };
  c.observer = &observer;
  c.reachability = reachability.get();
  c.download = std::make_unique<Forwarding>(*download);
  RemoteFileTransferCoordinator coordinator(std::move(c));

  writeShared("cut.bin", pattern(static_cast<std::size_t>(kSize), 9));
  refuseP2P();
  standIn.script("POST", QStringLiteral("/warehouse/computers/%1/folders/%2/files/request").arg(kComputer).arg(kFolder),
                 stand_in::ScriptedReply::json(503, {{"message", "busy"}}));
  cutter = std::make_unique<testing_support::TcpForwarder>(lanPort);
  cutter->cutAfter(5 * kMiB);
  ticketPort = cutter->port();
  observer.start("cut.bin", [] {}, TransferPath::lan, "pull-1", {});
  const fs::path target = dir / "downloads" / ".incoming-0f3a9c.partial";
  EXPECT_THROW(awaitTask(coordinator.receivePull(entry("cut.bin", kSize), QString::fromStdString(target.string()),
                                                 "pull-1", std::make_shared<RemoteFileCancellation>()),
                         30000),
               RemoteFilesFailure);
  EXPECT_TRUE(downloadsFolder().empty());
}

TEST_F(LanCutTest, AFileChangedOnTheOtherComputerEndsWithAnIntegrityFailureAndNoPartial) {
  cutRun();
  writeShared("cut.bin", pattern(static_cast<std::size_t>(kSize + 10), 10));
  ticketPort = 0;
  const std::size_t p2pBefore = p2pRequests();
  const DownloadOutcome outcome = fetch(entry("cut.bin", kSize));
  EXPECT_EQ(downloadFailureText(outcome.failure), "integrity: 远程文件已变化，请刷新目录后重试");
  EXPECT_TRUE(downloadsFolder().empty());  // partial and metadata gone
  EXPECT_EQ(p2pRequests(), p2pBefore);     // no other road tried
  EXPECT_EQ(relayRequests(), 1u);          // only the first attempt's
}

// Roads that skip the LAN: the reason shown, whether a ticket was asked, and the file arriving
// over peer-to-peer from B.
TEST_F(RemoteFileDownloadTest, WithoutTheLanRoadTheFileComesOverPeerToPeerWithTheReasonShown) {
  const std::string bytes = pattern(300'000, 4);
  writeShared("doc.bin", bytes);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
    std::size_t tickets;
  };
  const std::vector<Case> cases = {
      {"marked device",
       [&] { reachability->failed(kComputer, lanEndpoint, reachability->generation(), lanEndpoint + "/files"); },
       "已记录此设备的局域网端口暂时不可达", 0},
      {"ticket refused", [&] { refuseTickets = true; }, "局域网票据不可用", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awaitTask(reachability->refresh());  // the first reading starts a generation
    reachability->clear();
    refuseTickets = false;
    c.arrange();
    standIn.clearRequests();
    const DownloadOutcome outcome = fetch(entry("doc.bin", static_cast<std::int64_t>(bytes.size())));
    ASSERT_EQ(downloadFailureText(outcome.failure), "none");
    EXPECT_EQ(sha256Of(*outcome.path), sha256(bytes));
    EXPECT_EQ(record().lanFallback, c.reason);
    EXPECT_EQ(record().path, TransferPath::p2p);
    EXPECT_EQ(ticketRequests(), c.tickets);
    EXPECT_EQ(relayRequests(), 0u);
    fs::remove(*outcome.path);
  }
  // The log names the reason, never the ticket.
  bool logged = false;
  for (const LogRecord& line : logs) {
    EXPECT_EQ(line.message.find("ticket="), std::string::npos);
    if (line.category == RemoteFileDownload::kLog && line.message == "LAN unknown · 局域网票据不可用") logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(RemoteFileDownloadTest, AClosedLanPortFallsBackToPeerToPeerAndTheNextDownloadSkipsTheLan) {
  const std::string bytes = pattern(200'000, 5);
  writeShared("a.bin", bytes);
  writeShared("b.bin", bytes);
  awaitTask(server->dispose());
  server.reset();
  DownloadOutcome first = fetch(entry("a.bin", static_cast<std::int64_t>(bytes.size())));
  ASSERT_EQ(downloadFailureText(first.failure), "none");
  EXPECT_EQ(sha256Of(*first.path), sha256(bytes));
  EXPECT_EQ(record().lanFallback, "局域网连接被拒绝或不可达");
  EXPECT_EQ(ticketRequests(), 1u);
  DownloadOutcome second = fetch(entry("b.bin", static_cast<std::int64_t>(bytes.size())));
  ASSERT_EQ(downloadFailureText(second.failure), "none");
  EXPECT_EQ(record().lanFallback, "已记录此设备的局域网端口暂时不可达");
  EXPECT_EQ(ticketRequests(), 1u);  // none for the second
  bool logged = false;
  for (const LogRecord& line : logs)
    if (line.message == "LAN 127.0.0.1 · 局域网连接被拒绝或不可达") logged = true;
  EXPECT_TRUE(logged);
}

// At 16 GiB the LAN road is still tried; one byte more skips it without asking for a ticket.
// Neither size may use the relay once peer-to-peer is refused.
TEST_F(RemoteFileDownloadTest, SixteenGibibytesIsTheLanLimitAndFiveHundredTwelveMebibytesTheRelayLimit) {
  refuseP2P();
  refuseTickets = true;
  struct Case {
    std::int64_t size;
    const char* reason;
    std::size_t tickets;
  };
  for (const Case& c :
       {Case{16 * kGiB, "局域网票据不可用", 1}, Case{16 * kGiB + 1, "超过局域网直连单文件上限 16 GiB", 0}}) {
    SCOPED_TRACE(c.size);
    standIn.clearRequests();
    const DownloadOutcome outcome = fetch(entry("huge.bin", c.size));
    EXPECT_EQ(downloadFailureText(outcome.failure), "files: 局域网与 P2P 直连均不可用，云端临时中转单文件上限 512 MB");
    EXPECT_EQ(record().lanFallback, c.reason);
    EXPECT_EQ(ticketRequests(), c.tickets);
    EXPECT_EQ(relayRequests(), 0u);
  }
}

// ---- the relay ----

class RelayTest : public RemoteFileDownloadTest {
 public:
  void SetUp() override {
    RemoteFileDownloadTest::SetUp();
    refuseP2P();
    refuseTickets = true;
  }
  void relay(const std::string& relative, stand_in::StandInRelayFile file) {
    standIn.setRelayFile(kFolder, QString::fromStdString(relative), std::move(file));
  }
  static stand_in::StandInRelayFile served(
      const std::string& bytes,
      stand_in::StandInRelayFile::Readiness readiness = stand_in::StandInRelayFile::Readiness::atOnce) {
    stand_in::StandInRelayFile file;
    file.answer.body = QByteArray::fromStdString(bytes);
    file.readiness = readiness;
    return file;
  }
  // Waits until a relay request newer than the last one seen was made.
  std::int64_t requestMade() {
    EXPECT_TRUE(spinUntil([&] { return standIn.lastFileRequest().value_or(0) > seenRequest; }));
    seenRequest = standIn.lastFileRequest().value_or(0);
    return seenRequest;
  }
  std::int64_t seenRequest = 0;
  // Waits until the relay wait holds its timers (the limit and the first poll).
  void waiting() {
    EXPECT_TRUE(spinUntil([&] { return clock.pendingDelays().size() >= 2; }));
  }
  QString requestStatus(std::int64_t id) const {
    auto record = standIn.fileRequest(id);
    return record ? QString::fromStdString(record->value("status", "")) : QString();
  }
  std::vector<std::string> stagingLeft() const {
    std::vector<std::string> left;
    for (const std::string& name : downloadsFolder())
      if (name.rfind(".download-", 0) == 0) left.push_back(name);
    return left;
  }
};

TEST_F(RelayTest, ARequestReadyAtOnceIsFetchedWithoutWaitingOrCredentials) {
  const std::string bytes = pattern(700'000, 6);
  relay("r.bin", served(bytes));
  const DownloadOutcome outcome = fetch(entry("r.bin", static_cast<std::int64_t>(bytes.size())));
  ASSERT_EQ(downloadFailureText(outcome.failure), "none");
  EXPECT_EQ(sha256Of(*outcome.path), sha256(bytes));
  const std::int64_t id = *standIn.lastFileRequest();
  EXPECT_EQ(requests(QStringLiteral("/warehouse/computers/file-requests/%1").arg(id)), 0u);  // no poll
  EXPECT_EQ(record().path, TransferPath::cloud);
  EXPECT_EQ(record().transferredBytes, static_cast<std::int64_t>(bytes.size()));
  bool sawFetch = false;
  for (const auto& request : standIn.requests()) {
    if (!request.path.startsWith("/relay/")) continue;
    sawFetch = true;
    EXPECT_TRUE(request.header("authorization").isEmpty());
    EXPECT_EQ(request.header("accept-encoding"), "identity");
  }
  EXPECT_TRUE(sawFetch);
  EXPECT_EQ(requestStatus(id), "ready");  // a finished download leaves the request alone
  EXPECT_EQ(downloadsFolder(), std::vector<std::string>{"r.bin"});
}

TEST_F(RelayTest, ARequestThatBecomesReadyIsFetchedByThePollOrByTheEvent) {
  const std::string bytes = pattern(100'000, 7);
  for (const bool byEvent : {false, true}) {
    SCOPED_TRACE(byEvent ? "event" : "poll");
    relay("w.bin", served(bytes, byEvent ? stand_in::StandInRelayFile::Readiness::onCommand
                                         : stand_in::StandInRelayFile::Readiness::onPoll));
    auto outcome = start(entry("w.bin", static_cast<std::int64_t>(bytes.size())));
    const std::int64_t id = requestMade();
    waiting();
    EXPECT_FALSE(outcome->ended);
    if (byEvent) {
      standIn.readyFileRequest(id, true);
    } else {
      clock.advance(1000ms);
    }
    ASSERT_TRUE(spinUntil([&] { return outcome->ended; }, 10000));
    ASSERT_EQ(downloadFailureText(outcome->failure), "none");
    EXPECT_EQ(sha256Of(*outcome->path), sha256(bytes));
    EXPECT_EQ(requests(QStringLiteral("/warehouse/computers/file-requests/%1").arg(id)), byEvent ? 0u : 1u);
    fs::remove(*outcome->path);
  }
}

// Every way the relay can fail: the failure, and afterwards the request cancelled on the
// service, nothing staged and every name released.
TEST_F(RelayTest, RelayFailuresCancelTheRequestAndLeaveNothing) {
  using Readiness = stand_in::StandInRelayFile::Readiness;
  const std::string bytes = pattern(200'000, 8);
  const auto size = static_cast<std::int64_t>(bytes.size());
  struct Case {
    const char* name;
    std::function<stand_in::StandInRelayFile()> file;
    std::function<void(std::int64_t id)> during;  // once the request exists
    std::string failure;
  };
  auto servedAs = [&](std::function<void(stand_in::StandInRelayFile&)> change) {
    return [&bytes, change] {
      stand_in::StandInRelayFile file = served(bytes);
      change(file);
      return file;
    };
  };
  auto nothing = [](std::int64_t) {};
  const std::vector<Case> cases = {
      {"failed event", servedAs([](auto& f) { f.readiness = Readiness::onCommand; }),
       [&](std::int64_t id) {
         waiting();
         standIn.endFileRequest(id, "failed", true);
       },
       "files: 对方未能提供临时中转文件，请检查共享和云端中转设置"},
      {"poll dropped", servedAs([](auto& f) { f.readiness = Readiness::onCommand; }),
       [&](std::int64_t id) {
         stand_in::ScriptedReply drop;
         drop.drop = true;
         standIn.script("GET", QStringLiteral("/warehouse/computers/file-requests/%1").arg(id), drop);
         waiting();
         clock.advance(1000ms);
       },
       "files: 无法访问远程电脑，请检查网络后重试"},
      {"never ready", servedAs([](auto& f) { f.readiness = Readiness::onCommand; }),
       [&](std::int64_t) {
         waiting();
         clock.advance(599'000ms);
         spinUntil([] { return false; }, 100);
         clock.advance(1000ms);
       },
       "files: 等待对方准备文件超时，请稍后重试"},
      {"another size", servedAs([size](auto& f) { f.fileSize = size + 1; }), nothing,
       "files: 远程文件已变化，请刷新目录后重试"},
      {"206", servedAs([](auto& f) { f.answer.status = 206; }), nothing, "files: 云端文件大小不匹配，请刷新目录后重试"},
      {"longer length", servedAs([size](auto& f) { f.answer.declaredLength = size + 1; }), nothing,
       "files: 云端文件大小不匹配，请刷新目录后重试"},
      {"short with length", servedAs([size](auto& f) {
         f.answer.body.chop(1000);
         f.answer.declaredLength = size;
         f.fileSize = size;
       }),
       nothing, "files: 下载未完整接收，请重试"},
      {"short without length", servedAs([size](auto& f) {
         f.answer.body.chop(1000);
         f.answer.unframed = true;
         f.fileSize = size;
       }),
       nothing, "files: 下载未完整接收，请重试"},
      {"long without length", servedAs([size](auto& f) {
         f.answer.body.append(QByteArray(5000, 'x'));
         f.answer.chunked = true;
         f.fileSize = size;
       }),
       nothing, "integrity: 下载内容超过声明大小"},
      {"redirect", servedAs([size](auto& f) {
         f.answer.status = 302;
         f.answer.body.clear();
         f.answer.headers = {{"Location", "/relay/elsewhere"}};
         f.fileSize = size;
       }),
       nothing, "other: relay answered HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay("f.bin", c.file());
    auto outcome = start(entry("f.bin", size));
    const std::int64_t id = requestMade();
    c.during(id);
    ASSERT_TRUE(spinUntil([&] { return outcome->ended; }, 10000));
    EXPECT_EQ(downloadFailureText(outcome->failure), c.failure);
    EXPECT_EQ(requestStatus(id), "cancelled");
    EXPECT_TRUE(stagingLeft().empty());
    EXPECT_TRUE(downloadsFolder().empty());
    EXPECT_EQ(download->namesInUse(), 0u);
    EXPECT_TRUE(clock.pendingDelays().empty());  // the wait's timers are gone
    standIn.clearScripts();
    refuseP2P();
  }
  for (const auto& request : standIn.requests()) EXPECT_NE(request.path, "/relay/elsewhere");  // not followed
}

TEST_F(RelayTest, CancellingDuringTheWaitCancelsTheRequestAndIsNoFailure) {
  relay("c.bin", served(pattern(1000, 1), stand_in::StandInRelayFile::Readiness::onCommand));
  auto token = std::make_shared<RemoteFileCancellation>();
  auto outcome = start(entry("c.bin", 1000), token);
  const std::int64_t id = requestMade();
  waiting();
  token->cancel();
  ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
  EXPECT_EQ(downloadFailureText(outcome->failure), "cancelled");
  ASSERT_TRUE(spinUntil([&] { return requestStatus(id) == "cancelled"; }));
  EXPECT_TRUE(downloadsFolder().empty());
  EXPECT_EQ(download->namesInUse(), 0u);
}

TEST_F(RelayTest, AtFiveHundredTwelveMebibytesTheRelayIsAskedAndOneByteMoreIsRefused) {
  relay("big.bin", served("", stand_in::StandInRelayFile::Readiness::onCommand));
  for (const std::int64_t size : {512 * kMiB, 512 * kMiB + 1}) {
    SCOPED_TRACE(size);
    standIn.clearRequests();
    auto outcome = start(entry("big.bin", size));
    if (size == 512 * kMiB) {
      const std::int64_t id = requestMade();
      waiting();
      standIn.endFileRequest(id, "expired", true);
    }
    ASSERT_TRUE(spinUntil([&] { return outcome->ended; }, 10000));
    EXPECT_EQ(downloadFailureText(outcome->failure),
              size == 512 * kMiB ? "files: 对方未能提供临时中转文件，请检查共享和云端中转设置"
                                 : "files: 局域网与 P2P 直连均不可用，云端临时中转单文件上限 512 MB");
    EXPECT_EQ(relayRequests(), size == 512 * kMiB ? 1u : 0u);
  }
}

TEST(RemoteFileHttpAddressTest, OnlyPlainHttpAddressesWithAHostAreFetched) {
  for (const char* bad : {"ftp://relay.example/f", "https://user:pw@relay.example/f", "https://relay.example/f#x",
                          "https:///f", "not a url", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
        {
          try {
            RemoteFileHttp::checkedUrl(QString::fromUtf8(bad));
          } catch (const RemoteFilesFailure& e) {
            EXPECT_STREQ(e.what(), "传输地址不可用");
            throw;
          }
        },
        RemoteFilesFailure);
  }
  EXPECT_EQ(RemoteFileHttp::checkedUrl("https://relay.example/f?sig=a%2Fb"), "https://relay.example/f?sig=a%2Fb");
}

// A peer that stops sending mid-body: the idle limit ends the fetch, and a cancellation ends it
// at once whatever the limit.
TEST(RemoteFileHttpTest, AStalledBodyEndsByTheIdleLimitOrAtOnceByCancellation) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  testing_support::MisbehavingHttpServer peer([&](const testing_support::RawRequest&) {
    testing_support::RawResponse response;
    response.bytes = head + std::string(1000, 'x');
    response.stall = true;
    return response;
  });
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "idle");
    RemoteFileHttpOptions options;
    options.idle = cancel ? 60'000ms : 300ms;
    RemoteFileHttp http(options);
    auto token = std::make_shared<RemoteFileCancellation>();
    std::int64_t received = 0;
    RemoteFileHttp::MakeHandler handler = [](const RemoteFileCancellation&, const RemoteFileHttp::Progress& progress) {
      auto count = std::make_shared<std::int64_t>(0);
      RemoteFileHttpHandler h;
      h.chunk = [count, progress](std::span<const char> bytes) {
        *count += static_cast<std::int64_t>(bytes.size());
        progress(*count);
      };
      return h;
    };
    std::exception_ptr failure;
    bool ended = false;
    detach([](RemoteFileHttp& road, QString url, std::shared_ptr<RemoteFileCancellation> t,
              RemoteFileHttp::MakeHandler h, std::int64_t& got, std::exception_ptr& f, bool& e) -> QCoro::Task<void> {
      try {
        RemoteFileHttp::Progress onBytes = [&got](std::int64_t bytes) { got = bytes; };
        co_await road.download(url, t, h, std::move(onBytes));
      } catch (...) {
        f = std::current_exception();
      }
      e = true;
    }(http, QString::fromStdString(peer.url("/media")), token, handler, received, failure, ended));
    ASSERT_TRUE(spinUntil([&] { return received == 1000 || ended; }));
    if (cancel) {
      spinUntil([] { return false; }, 100);
      token->cancel();
      ASSERT_TRUE(spinUntil([&] { return ended; }, 2000));
      EXPECT_EQ(downloadFailureText(failure), "cancelled");
    } else {
      ASSERT_TRUE(spinUntil([&] { return ended; }));
      EXPECT_EQ(downloadFailureText(failure), "other: relay reply stalled");
    }
  }
}

}  // namespace
}  // namespace velmora
