// This computer's offering side against its own answering side: two devices of one account on
// 127.0.0.1, the sessions brokered by the service stand-in, both peers gathering on loopback.
// Whole files land through a staging file on their reserved name, folders arrive as one archive
// stream, and media files are read in ranges.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

#include <QFileInfo>

#include "application/lan/lan_reachability_cache.h"
#include "application/p2p/p2p_range_reader.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_plan.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/folder_digests.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/p2p_offer_signaling.h"
#include "tests/support/seeded_bytes.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr const char* kComputerDevice = "device-computer";
using test_api::kComputer;
using test_api::kFolder;

using test_support::pattern;

using test_support::sha256;

using test_support::failureOf;

bool isIntegrity(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileIntegrityFailure&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Runs a task to its end on the event loop; its failure, if any.
template <typename T>
std::exception_ptr offerFailureOf(QCoro::Task<T> task, int timeoutMs = 20000) {
  try {
    awaitTask(std::move(task), timeoutMs);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Counts the control messages a consumer sends on its channel.
class CountingChannel : public RemoteP2PChannel {
 public:
  explicit CountingChannel(std::shared_ptr<RemoteP2PChannel> inner) : inner_(std::move(inner)) {}
  QCoro::Task<std::optional<RemoteP2PFrameEvent>> nextFrame(std::optional<std::chrono::milliseconds> limit,
                                                            std::shared_ptr<RemoteFileCancellation> stop) override {
    return inner_->nextFrame(limit, std::move(stop));
  }
  void send(const P2PJson& message) override {
    sent.push_back(p2pControlType(message));
    inner_->send(message);
  }
  QCoro::Task<void> finish(QString status, QString message) override {
    return inner_->finish(std::move(status), std::move(message));
  }
  int count(const std::string& type) const { return static_cast<int>(std::count(sent.begin(), sent.end(), type)); }
  std::vector<std::string> sent;

 private:
  std::shared_ptr<RemoteP2PChannel> inner_;
};

class P2POfferTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
    standIn.addP2PShare(kComputer, kComputerDevice, kFolder, "share-1");
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "downloads");
    share.localId = "share-1";
    share.path = QString::fromStdString((dir / "share").string());
    SensitiveLocations places;
    places.home = dir / "home";
    P2PTransferCoordinator::Collaborators calls;
    calls.api = transfers.get();
    calls.gateway = gateway.get();
    calls.observer = &answeringObserver;
    calls.deviceId = [] { return QString::fromLatin1(kComputerDevice); };
    calls.servedFolders = [this] { return std::vector<SharedFolder>{share}; };
    calls.resolver = SharedFileResolver(places);
    calls.peers = test_api::loopbackPeers();
    answering = std::make_unique<P2PTransferCoordinator>(std::move(calls));
    answering->begin();
    signaling = std::make_shared<test_api::StandInP2PSignaling>(api->httpClientProvider());
    RemoteWebRtcDownload::Options options;
    options.peers = test_api::loopbackPeers();
    offering = std::make_unique<RemoteWebRtcDownload>(&gateway->events(), options);
  }
  void TearDown() override {
    answering->dispose();
    spinUntil([] { return false; }, 200);  // cancelled transfers close their peers
    gateway->dispose();
  }

  std::string writeShared(const std::string& relative, const std::string& bytes) {
    fs::create_directories((dir / "share" / relative).parent_path());
    testing_support::writeFile(dir / "share" / relative, bytes);
    return relative;
  }
  // The service's facts of a shared file as a range session carries them.
  std::int64_t publishSource(const std::string& relative) {
    const QFileInfo info(QString::fromStdString((dir / "share" / relative).string()));
    const QDateTime modified = info.lastModified().toUTC();
    standIn.setP2PSource(kFolder, QString::fromStdString(relative), info.size(), modified.toString(Qt::ISODateWithMs));
    return modified.toMSecsSinceEpoch();
  }
  RemoteP2PTarget target(const std::string& relative) {
    return RemoteP2PTarget{kComputer, kFolder, QString::fromStdString(relative)};
  }
  std::vector<std::string> stagingLeft() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "downloads"))
      if (entry.path().filename().string().rfind(".download-", 0) == 0) left.push_back(entry.path().string());
    return left;
  }
  std::vector<std::pair<QString, QString>> posts(std::int64_t session) { return standIn.p2pStatusPosts(session); }
  std::int64_t lastSession() {
    std::int64_t id = 0;
    for (std::int64_t probe = 100; standIn.p2pSession(probe); ++probe) id = probe;
    return id;
  }

  QCoro::Task<fs::path> download(const std::string& relative, std::int64_t size, RemoteDownloadTarget reserved,
                                 std::shared_ptr<RemoteFileCancellation> token) {
    RemoteP2PReceive receive(*offering, &observer);
    RemoteP2PFileEntry entry{target(relative), size};
    QString id = QStringLiteral("download-1");
    fs::path stored = co_await receive.run(id, signaling, entry, reserved, token);
    co_return stored;
  }

  QCoro::Task<std::shared_ptr<P2PRangeReader>> openRange(const std::string& relative, std::int64_t size,
                                                         std::int64_t mtimeMs,
                                                         std::shared_ptr<CountingChannel>* counting = nullptr) {
    auto token = std::make_shared<RemoteFileCancellation>();
    auto channel = co_await offering->connectRange(signaling, target(relative), token);
    auto wrapped = std::make_shared<CountingChannel>(channel);
    if (counting) *counting = wrapped;
    auto reader = P2PRangeReader::create(wrapped, size, mtimeMs);
    co_return reader;
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  TransferObserver answeringObserver;
  TransferObserver observer;
  testing_support::TempDir dir;
  SharedFolder share;
  std::unique_ptr<P2PTransferCoordinator> answering;
  std::shared_ptr<test_api::StandInP2PSignaling> signaling;
  std::unique_ptr<RemoteWebRtcDownload> offering;
  RemoteDownloadTargets targets;
};

// The test keeps the file small enough for a loaded 2-core machine; the benchmark moves 1 GiB.
TEST_F(P2POfferTest, AWholeFileIsStagedCheckedAndCommittedUnderItsReservedName) {
  const std::string bytes = pattern(12 * 1024 * 1024 + 12345, 1);
  writeShared("media/clip.bin", bytes);
  auto reserved = targets.reserve(dir / "downloads" / "clip.bin", false, "p2p:clip");
  auto token = std::make_shared<RemoteFileCancellation>();
  const fs::path stored = awaitTask(download("media/clip.bin", bytes.size(), reserved, token), 60000);
  EXPECT_EQ(stored, fs::canonical(dir / "downloads") / "clip.bin");
  EXPECT_EQ(sha256(testing_support::readFile(stored)), sha256(bytes));
  EXPECT_TRUE(stagingLeft().empty());
  const auto session = lastSession();
  ASSERT_TRUE(spinUntil([&] { return !posts(session).empty(); }));
  // The answering side reports a failure before its transfer ends: once it has ended, every
  // post of the session is in.
  const QString answered = QStringLiteral("p2p-%1").arg(session);
  ASSERT_TRUE(spinUntil([&] {
    const auto done = answeringObserver.completed();
    return std::any_of(done.begin(), done.end(), [&](const auto& o) { return o.id == answered; });
  }));
  EXPECT_EQ(posts(session), (std::vector<std::pair<QString, QString>>{{"ready", ""}}));
  EXPECT_EQ(standIn.p2pSession(session)->value("mobile_candidates", ordered_json::array()).size() > 0, true);
}

TEST_F(P2POfferTest, AnEmptyFileArrivesAsAnEmptyFile) {
  writeShared("empty.txt", "");
  auto reserved = targets.reserve(dir / "downloads" / "empty.txt", false, "p2p:empty");
  auto token = std::make_shared<RemoteFileCancellation>();
  const fs::path stored = awaitTask(download("empty.txt", 0, reserved, token), 30000);
  EXPECT_TRUE(fs::is_regular_file(stored));
  EXPECT_EQ(fs::file_size(stored), 0u);
  EXPECT_TRUE(stagingLeft().empty());
  // Once the answering side has ended, every post of the session is in.
  const auto session = lastSession();
  const QString answered = QStringLiteral("p2p-%1").arg(session);
  ASSERT_TRUE(spinUntil([&] {
    const auto done = answeringObserver.completed();
    return std::any_of(done.begin(), done.end(), [&](const auto& o) { return o.id == answered; });
  }));
  EXPECT_EQ(posts(session), (std::vector<std::pair<QString, QString>>{{"ready", ""}}));
}

TEST_F(P2POfferTest, AFolderTreeArrivesAsOneArchiveStreamEqualToItsSource) {
  writeShared("album/a.jpg", pattern(300000, 2));
  writeShared("album/b/c.txt", "hello");
  writeShared("album/b/d/e.bin", pattern(70000, 3));
  writeShared("album/empty.dat", "");
  fs::create_directories(dir / "share" / "album" / "nothing");
  RemoteP2PArchive archive(*offering);
  auto token = std::make_shared<RemoteFileCancellation>();
  std::pair<std::int64_t, std::int64_t> totals;
  bool completed = false;
  RemoteP2PArchive::Completion completion = [&completed](ArchiveSummary) -> QCoro::Task<void> {
    completed = true;
    co_return;
  };
  RemoteP2PArchive::Counts onTotals = [&totals](std::int64_t files, std::int64_t bytes) { totals = {files, bytes}; };
  const fs::path into = dir / "downloads" / "album";
  fs::create_directories(into);
  const ArchiveSummary summary = awaitTask(
      archive.receive(token, signaling, target("album"), std::nullopt, into, onTotals, {}, completion), 30000);
  EXPECT_TRUE(completed);
  EXPECT_EQ(summary.files, 4);
  EXPECT_EQ(summary.bytes, 300000 + 5 + 70000);
  EXPECT_EQ(totals, (std::pair<std::int64_t, std::int64_t>{4, 370005}));
  for (const char* file : {"a.jpg", "b/c.txt", "b/d/e.bin", "empty.dat"})
    EXPECT_EQ(sha256(testing_support::readFile(into / file)),
              sha256(testing_support::readFile(dir / "share" / "album" / file)))
        << file;
  EXPECT_TRUE(fs::is_directory(into / "nothing"));
  EXPECT_EQ(posts(lastSession()), (std::vector<std::pair<QString, QString>>{{"ready", ""}}));
}

// The archive transfers' peer-to-peer road: the LAN stream breaks halfway, the folder comes
// over an archive session of the real answering side and is committed from a fresh staging
// folder.
TEST_F(P2POfferTest, AFolderWhoseLanStreamBreaksArrivesOverAnArchiveSession) {
  writeShared("album/a.jpg", pattern(300000, 5));
  writeShared("album/b/c.txt", "hello");
  fs::create_directories(dir / "share" / "album" / "nothing");
  RemoteFileCancellation live;
  const SharedArchivePlan plan =
      SharedArchivePlan::scan((dir / "share" / "album").string(), SharedArchiveLimits::standard(), live);
  std::string stream;
  const ArchiveSummary summary = SharedArchiveCodec().encode(plan, live, [&](std::span<const std::uint8_t> bytes) {
    stream.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  testing_support::RawResponse cut = testing_support::RawResponse::archive(stream, summary.files, summary.bytes);
  cut.sendOnly = cut.bytes.size() / 2;
  testing_support::MisbehavingHttpServer lan([&](const testing_support::RawRequest&) { return cut; });
  standIn.setArchiveTicketMinter([&](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> {
    return QString::fromStdString(lan.url("/archive?ticket=t"));
  });

  auto remote = std::make_shared<RemoteFilesApi>(api->httpClientProvider()());
  RemoteFilesApiProvider provider = [remote] { return std::static_pointer_cast<RemoteFilesGateway>(remote); };
  RemoteP2PArchive archive(*offering);
  RemoteP2PArchiveRoad road(archive, provider);
  RemoteTransferQueue queue;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  RemoteArchiveTransfers::Collaborators c;
  c.api = provider;
  c.p2p = &road;
  c.queue = &queue;
  c.reachability = &reachability;
  c.observer = &observer;
  RemoteArchiveTransfers transfers(std::move(c));
  RemoteComputerFileDevice device;
  device.computerId = kComputer;
  device.lanBaseUrl = QString::fromStdString(lan.url(""));
  device.lanArchive = device.p2pArchive = true;
  RemoteComputerFolder folder;
  folder.folderId = kFolder;
  folder.computerId = kComputer;
  const std::optional<fs::path> landed = awaitTask(
      transfers.download(remote, device, folder, std::make_shared<RemoteFileCancellation>(), QStringLiteral("album"),
                         dir / "downloads", RemoteTransferConflictPolicy::rename, QStringLiteral("album")),
      30000);
  ASSERT_TRUE(landed);
  EXPECT_EQ(*landed, dir / "downloads" / "album");
  EXPECT_EQ(sha256(testing_support::readFile(*landed / "a.jpg")), sha256(pattern(300000, 5)));
  EXPECT_EQ(testing_support::readFile(*landed / "b/c.txt"), "hello");
  EXPECT_TRUE(fs::is_directory(*landed / "nothing"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "downloads")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"album"});
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].path, TransferPath::p2p);
  EXPECT_EQ(observer.completed()[0].lanFallback, QStringLiteral("局域网目录流已中断"));
  EXPECT_EQ(posts(lastSession()), (std::vector<std::pair<QString, QString>>{{"ready", ""}}));
  lan.stop();
}

TEST_F(P2POfferTest, RangeReadsGiveTheFileBytesAndTheThirteenthOutstandingIsRefused) {
  const std::string bytes = pattern(3 * 1024 * 1024 + 17, 4);
  writeShared("movie.mkv", bytes);
  const std::int64_t mtime = publishSource("movie.mkv");
  const auto size = static_cast<std::int64_t>(bytes.size());
  std::shared_ptr<CountingChannel> counting;
  auto reader = awaitTask(openRange("movie.mkv", size, mtime, &counting), 20000);
  awaitTask(reader->ready(), 10000);
  auto token = std::make_shared<RemoteFileCancellation>();
  auto expect = [&](std::int64_t offset, std::int64_t length) {
    QByteArray got = awaitTask(reader->read(offset, length, token), 15000);
    EXPECT_EQ(got.toStdString(), bytes.substr(offset, length)) << offset << "+" << length;
  };
  expect(0, 1);
  expect(size - 1, 1);
  expect(1000, 524288);
  expect(5, 49148);
  expect(size - 49149, 49149);

  // Twelve at once, one of them cancelled: the others complete with their bytes.
  struct Outstanding {
    std::int64_t offset;
    std::optional<QByteArray> bytes;
    std::exception_ptr failure;
    bool done = false;
  };
  std::vector<Outstanding> reads(12);
  auto cancelled = std::make_shared<RemoteFileCancellation>();
  for (int i = 0; i < 12; ++i) {
    reads[i].offset = i * 250000;
    auto which = i == 5 ? cancelled : token;
    detach([](std::shared_ptr<P2PRangeReader> r, Outstanding& slot,
              std::shared_ptr<RemoteFileCancellation> t) -> QCoro::Task<void> {
      try {
        slot.bytes = co_await r->read(slot.offset, 200000, t);
      } catch (...) {
        slot.failure = std::current_exception();
      }
      slot.done = true;
    }(reader, reads[i], which));
  }
  ASSERT_TRUE(spinUntil([&] { return reader->outstanding() == 12; }));
  const int readsSent = counting->count("range_read");
  auto thirteenth = offerFailureOf(reader->read(0, 10, token));
  ASSERT_TRUE(thirteenth);
  EXPECT_EQ(failureOf(thirteenth), P2PRangeReader::kBadRead);
  EXPECT_EQ(counting->count("range_read"), readsSent);
  cancelled->cancel();
  EXPECT_EQ(counting->count("range_cancel"), 1);
  ASSERT_TRUE(
      spinUntil([&] { return std::all_of(reads.begin(), reads.end(), [](auto& r) { return r.done; }); }, 20000));
  for (int i = 0; i < 12; ++i) {
    if (i == 5) {
      EXPECT_EQ(failureOf(reads[i].failure), "cancelled");
      continue;
    }
    ASSERT_TRUE(reads[i].bytes) << i << failureOf(reads[i].failure);
    EXPECT_EQ(reads[i].bytes->toStdString(), bytes.substr(reads[i].offset, 200000)) << i;
  }
  expect(size - 300, 300);  // the reader lives on after a cancel

  // Closing twice finishes the session once, "cancelled".
  const auto session = lastSession();
  awaitTask(reader->close(), 10000);
  awaitTask(reader->close(), 10000);
  auto late = offerFailureOf(reader->read(0, 1, token));
  EXPECT_EQ(failureOf(late), "cancelled");
  EXPECT_EQ(posts(session), (std::vector<std::pair<QString, QString>>{{"cancelled", ""}}));
}

TEST_F(P2POfferTest, ARangeOfAnotherTimeOrAChangedFileIsAnIntegrityFailure) {
  const std::string bytes = pattern(200000, 5);
  writeShared("song.flac", bytes);
  const std::int64_t mtime = publishSource("song.flac");
  const auto size = static_cast<std::int64_t>(bytes.size());

  auto offByOne = awaitTask(openRange("song.flac", size, mtime + 1), 20000);
  auto early = offerFailureOf(offByOne->ready(), 10000);
  EXPECT_EQ(failureOf(early), P2PRangeReader::kSourceChanged);
  EXPECT_TRUE(isIntegrity(early));
  awaitTask(offByOne->close(), 10000);

  // The file changes on the other side after the listing: its answering side refuses to serve.
  writeShared("song.flac", pattern(200001, 6));
  auto changed = awaitTask(openRange("song.flac", size, mtime), 20000);
  auto refused = offerFailureOf(changed->ready(), 10000);
  EXPECT_EQ(failureOf(refused), P2PRangeReader::kSourceChanged);
  EXPECT_TRUE(isIntegrity(refused));
  awaitTask(changed->close(), 10000);
}

}  // namespace
}  // namespace velmora
