// The answering session against the local service stand-in and an asking device played by the
// test on the same peer binding, speaking the data channel's wire format as a phone does; both
// peers gather on 127.0.0.1 only.
#include "application/p2p/p2p_file_transfer.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

#include <QTimer>

#include "application/p2p/p2p_directory_archive.h"
#include "application/p2p/p2p_thumbnail_batch.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/archive_chunk_source.h"
#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_archive_codec.h"
#include "files/shared_media_reader.h"
#include "qt_test_support.h"
#include "tests/support/jpeg_segments.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/p2p_phone.h"
#include "tests/support/pending_delays.h"
#include "tests/support/signed_in_api.h"
#include "transport/p2p/p2p_file_sources.h"
#include "transport/p2p/p2p_range_transfer.h"
#include "transport/p2p/p2p_send_window.h"
#include "transport/p2p/p2p_wire_format.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

using test_p2p::Phone;

class P2PFileTransferTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
  }
  void TearDown() override {
    transfer.reset();
    gateway->dispose();
  }

  fs::path writeShared(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) % 256);
    testing_support::writeFile(dir / name, bytes);
    return dir / name;
  }

  // Opens a file session for the phone and answers it with a transfer of `source`.
  void answer(Phone& phone, std::shared_ptr<P2PTransferSource> source, ordered_json record = {}) {
    if (!record.contains("offer_sdp")) record["offer_sdp"] = phone.offer(p2p::kFileLabel).toStdString();
    record["folder_local_id"] = "share-1";
    const std::int64_t id = phone.open(record);
    P2PFileTransfer::Collaborators calls;
    calls.api = transfers.get();
    calls.gateway = gateway.get();
    calls.observer = &observer;
    calls.status = [this](QString text) { statuses.push_back(text.toStdString()); };
    calls.clock = clock;
    calls.peers = test_api::loopbackPeers();
    transfer = std::make_unique<P2PFileTransfer>(calls, ComputerP2PSession::fromJson(*standIn.p2pSession(id)),
                                                 std::move(source));
    finished = false;
    running = [](P2PFileTransfer& t, bool& done) -> QCoro::Task<void> {
      try {
        co_await t.start();
      } catch (...) {
      }
      done = true;
    }(*transfer, finished);
  }
  std::string sessionStatus(const Phone& phone) { return standIn.p2pSession(phone.session)->value("status", ""); }
  std::optional<TransferObservation> completed(const QString& id) {
    for (const auto& o : observer.completed())
      if (o.id == id) return o;
    return std::nullopt;
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  TransferObserver observer;
  testing_support::TempDir dir;
  std::unique_ptr<P2PFileTransfer> transfer;
  std::vector<std::string> statuses;
  bool finished = false;
  std::optional<QCoro::Task<void>> running;
  Clock* clock = nullptr;  // the transfer's; null: the process clock
};

TEST_F(P2PFileTransferTest, AFileArrivesWholeUnderTheWindowAndShowsInTheObserver) {
  const std::size_t size = 3 * 1024 * 1024 + 123;
  const fs::path file = writeShared("clip.mp4", size);
  Phone phone(standIn);
  answer(phone, std::make_shared<P2PSingleFile>("clip.mp4", file));
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  EXPECT_EQ(phone.payload, testing_support::readFile(file));
  ASSERT_FALSE(phone.controls.empty());
  EXPECT_EQ(p2pControlType(phone.controls.front()), "meta");
  EXPECT_EQ(p2pInteger(phone.controls.front(), "size"), static_cast<std::int64_t>(size));
  EXPECT_EQ(phone.controls.front()["mime"], "video/mp4");
  LanSha256 sha;
  for (std::size_t at = 0; at < phone.payload.size(); at += LanSha256::kDefaultBlockSize)
    sha.add(std::string_view(phone.payload).substr(at, LanSha256::kDefaultBlockSize));
  EXPECT_EQ(phone.controls.back()["sha256"], sha.finish());
  EXPECT_LE(phone.maxUnacknowledged, P2PSendWindow::kWideUnacknowledgedLimit);
  const QString id = QStringLiteral("p2p-%1").arg(phone.session);
  auto seen = completed(id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TransferPhase::ready);
  EXPECT_EQ(seen->path, TransferPath::p2p);
  EXPECT_EQ(seen->totalBytes, static_cast<std::int64_t>(size));
  // Progress comes from acknowledgements; the session's "ready" may end it before the last one.
  EXPECT_GT(seen->transferredBytes, 0);
  EXPECT_EQ(observer.completed().size(), 1u);
  // Status texts in order (the final one from "received" or from the session's "ready").
  std::vector<std::string> expected = {"已响应 P2P 文件请求，正在建立连接", "P2P 正在发送 clip.mp4",
                                       "已发送，等待接收端校验", "P2P 文件已接收并校验"};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(sessionStatus(phone), "ready");
}

TEST_F(P2PFileTransferTest, AnEmptyFileIsMetaAckAndDone) {
  const fs::path file = writeShared("empty.txt", 0);
  Phone phone(standIn);
  answer(phone, std::make_shared<P2PSingleFile>("empty.txt", file));
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  EXPECT_TRUE(phone.payload.empty());
  ASSERT_EQ(phone.controls.size(), 2u);
  EXPECT_EQ(phone.controls[1]["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(completed(QStringLiteral("p2p-%1").arg(phone.session))->phase, TransferPhase::ready);
}

TEST_F(P2PFileTransferTest, AFileGrowingWhileSentEndsInASourceChangedError) {
  const fs::path file = writeShared("grow.bin", 2 * 1024 * 1024);
  Phone phone(standIn);
  phone.autoAck = false;  // no first acknowledgement: the narrow window holds the sender
  answer(phone, std::make_shared<P2PSingleFile>("grow.bin", file));
  ASSERT_TRUE(spinUntil([&] { return phone.payload.size() >= 786432; }, 30000));
  {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << "more";
  }
  phone.autoAck = true;
  phone.ack();
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  ASSERT_TRUE(spinUntil([&] { return phone.sawType("error"); }, 10000))
      << sessionStatus(phone) << " " << standIn.p2pSession(phone.session)->value("error_message", "") << " "
      << phone.payload.size() << " " << phone.controls.size();
  const P2PJson& error = phone.controls.back();
  EXPECT_EQ(error["code"], "source_changed");
  EXPECT_EQ(error["message"], "文件在传输中发生变化");
  EXPECT_EQ(sessionStatus(phone), "failed");
  EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), "文件在传输中发生变化");
  EXPECT_EQ(completed(QStringLiteral("p2p-%1").arg(phone.session))->phase, TransferPhase::failed);
  EXPECT_EQ(statuses.back(), "P2P 未完成，可在手机上重试");
}

TEST_F(P2PFileTransferTest, AFolderArrivesAsOneArchiveInFullFramesButTheLast) {
  const fs::path folder = dir / "album";
  fs::create_directories(folder / "2026" / "empty");
  writeShared("album/a.jpg", 300'000);
  writeShared("album/2026/b.bin", 70'001);
  writeShared("album/2026/c.txt", 0);
  Phone phone(standIn);
  answer(phone, std::make_shared<P2PDirectoryArchive>("album", folder), {{"mode", "archive"}});
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  ASSERT_GE(phone.controls.size(), 2u);
  const P2PJson& meta = phone.controls.front();
  EXPECT_EQ(p2pControlType(meta), "archive_meta");
  EXPECT_EQ(p2pInteger(meta, "files"), 3);
  EXPECT_EQ(p2pInteger(meta, "dirs"), 2);
  EXPECT_EQ(p2pInteger(meta, "bytes"), 370'001);
  EXPECT_EQ(p2pInteger(meta, "flow"), 2);

  // Every frame is full but the last, whatever sizes the encoder wrote in.
  ASSERT_FALSE(phone.frames.empty());
  const std::size_t full = p2p::kFrameLimit;
  EXPECT_EQ(phone.frames.size(), (phone.payload.size() + full - 1) / full);
  for (std::size_t i = 0; i + 1 < phone.frames.size(); ++i) EXPECT_EQ(phone.frames[i], full) << "frame " << i;
  EXPECT_GE(phone.frames.back(), 1u);

  const fs::path restored = dir / "restored";
  fs::create_directories(restored);
  MemoryChunkSource stream(std::vector<std::uint8_t>(phone.payload.begin(), phone.payload.end()));
  RemoteFileCancellation live;
  const ArchiveSummary summary = SharedArchiveCodec().decode(stream, restored, SharedArchiveLimits::standard(), live);
  EXPECT_EQ(testing_support::readFile(restored / "a.jpg"), testing_support::readFile(folder / "a.jpg"));
  EXPECT_EQ(testing_support::readFile(restored / "2026/b.bin"), testing_support::readFile(folder / "2026/b.bin"));
  EXPECT_TRUE(fs::is_regular_file(restored / "2026/c.txt"));
  EXPECT_TRUE(fs::is_directory(restored / "2026/empty"));
  const P2PJson& done = phone.controls.back();
  EXPECT_EQ(p2pControlType(done), "done");
  EXPECT_EQ(done["sha256"], summary.digest);
  EXPECT_EQ(p2pInteger(done, "files"), 3);
  EXPECT_EQ(p2pInteger(done, "bytes"), 370'001);

  auto seen = completed(QStringLiteral("p2p-%1").arg(phone.session));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TransferPhase::ready);
  EXPECT_EQ(seen->transferredBytes, 370'001);
  EXPECT_EQ(sessionStatus(phone), "ready");
}

TEST_F(P2PFileTransferTest, ThumbnailRequestsAreAnsweredInOnePayloadOrRefused) {
  auto batch = [] {
    P2PThumbnailBatch::Resolver resolve = [](P2PThumbnailEntry e) -> QCoro::Task<std::optional<QByteArray>> {
      std::optional<QByteArray> jpeg;
      if (e.path != "photos/p2.jpg") {
        const std::size_t n = 200 + static_cast<std::size_t>(e.path.size());
        jpeg = QByteArray::fromStdString(
            testing_support::jpegBytes({testing_support::jpegFrame(40, 30), testing_support::jpegScan()}, n));
      }
      co_return jpeg;
    };
    return std::make_shared<P2PThumbnailBatch>(LanThumbnailTicket{"share-1", "photos", ""}, resolve, Clock::instance());
  };
  auto entries = [](std::size_t count, const std::string& folder) {
    P2PJson list = P2PJson::array();
    for (std::size_t i = 0; i < count; ++i)
      list.push_back({{"path", folder + "/p" + std::to_string(i) + ".jpg"},
                      {"bytes", 1},
                      {"mtime", "2026-01-02T03:04:05.000006Z"}});
    return P2PJson{{"type", "thumbnail_request"}, {"entries", list}};
  };
  const struct {
    const char* what;
    P2PJson request;
    std::string sessionStatus;
  } cases[] = {
      {"sixteen entries", entries(16, "photos"), "ready"},
      {"seventeen entries", entries(17, "photos"), "failed"},
      {"no entries", entries(0, "photos"), "failed"},
      {"a path outside the ticket", entries(1, "other"), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone(standIn);
    answer(phone, batch(),
           {{"mode", "thumbnail"},
            {"relative_path", "photos"},
            {"offer_sdp", phone.offer(p2p::kThumbnailLabel).toStdString()}});
    ASSERT_TRUE(spinUntil([&] { return phone.channel->state() == WebRtcChannelState::open; }, 30000));
    phone.send(c.request);
    ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    ASSERT_TRUE(spinUntil([&] { return sessionStatus(phone) == c.sessionStatus; }, 10000)) << sessionStatus(phone);
    if (c.sessionStatus == "failed") {
      EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), "接收确认无效");
      continue;
    }
    ASSERT_EQ(phone.controls.size(), 2u);
    EXPECT_EQ(p2pControlType(phone.controls[0]), "thumbnail_meta");
    const auto sizes = phone.controls[0]["sizes"].get<std::vector<std::int64_t>>();
    ASSERT_EQ(sizes.size(), 16u);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::int64_t want =
          i == 2 ? 0 : static_cast<std::int64_t>(200 + ("photos/p" + std::to_string(i) + ".jpg").size());
      EXPECT_EQ(sizes[i], want) << i;
      total += sizes[i];
    }
    EXPECT_EQ(static_cast<std::int64_t>(phone.payload.size()), total);
  }
}

TEST_F(P2PFileTransferTest, ReceiverMistakesAndEndsTable) {
  struct Case {
    const char* what;
    std::function<void(Phone&, P2PFileTransferTest&)> act;
    std::string sessionStatus;
    std::string errorMessage;
    TransferPhase phase;
    std::string lastStatus;
  };
  const Case cases[] = {
      {"an acknowledgement above what was sent",
       [](Phone& p, P2PFileTransferTest&) {
         p.send(P2PJson{{"type", "ack"}, {"bytes", 99999999}});
       },
       "failed", "接收确认无效", TransferPhase::failed, "P2P 未完成，可在手机上重试"},
      {"a text that is not an object", [](Phone& p, P2PFileTransferTest&) { p.channel->sendText("[1]"); }, "failed",
       "接收确认无效", TransferPhase::failed, "P2P 未完成，可在手机上重试"},
      {"the phone closes its channel", [](Phone& p, P2PFileTransferTest&) { p.channel->close(); }, "failed",
       "P2P 连接断开", TransferPhase::failed, "P2P 未完成，可在手机上重试"},
      {"the phone cancels on the service",
       [](Phone& p, P2PFileTransferTest& t) { t.standIn.setP2PStatus(p.session, "cancelled"); }, "cancelled", "",
       TransferPhase::cancelled, "手机已取消传输"},
      {"the phone cancelled unseen: the failure report is refused",
       [](Phone& p, P2PFileTransferTest& t) {
         t.standIn.setP2PStatus(p.session, "cancelled", "", false);
         p.send(P2PJson{{"type", "ack"}, {"bytes", -1}});
       },
       "cancelled", "", TransferPhase::cancelled, "手机已取消传输"},
      {"the observer's cancel",
       [](Phone& p, P2PFileTransferTest& t) { t.observer.requestCancel(QStringLiteral("p2p-%1").arg(p.session)); },
       "cancelled", "电脑已停止共享", TransferPhase::cancelled, "P2P 传输已取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statuses.clear();
    const fs::path file = writeShared("held.bin", 2 * 1024 * 1024);
    Phone phone(standIn);
    phone.autoAck = false;  // the sender waits at the narrow window
    answer(phone, std::make_shared<P2PSingleFile>("held.bin", file));
    ASSERT_TRUE(spinUntil([&] { return phone.payload.size() >= 786432; }, 30000));
    c.act(phone, *this);
    ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    ASSERT_TRUE(spinUntil([&] { return sessionStatus(phone) == c.sessionStatus; }, 10000)) << sessionStatus(phone);
    EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), c.errorMessage);
    auto seen = completed(QStringLiteral("p2p-%1").arg(phone.session));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->phase, c.phase);
    EXPECT_EQ(statuses.back(), c.lastStatus);
    transfer.reset();
  }
}

TEST_F(P2PFileTransferTest, AnEmptyOfferFailsAtOnce) {
  Phone phone(standIn);
  answer(phone, std::make_shared<P2PSingleFile>("x", dir / "x"), ordered_json{{"offer_sdp", "  \r\n"}});
  ASSERT_TRUE(spinUntil([&] { return finished; }, 10000));
  EXPECT_EQ(sessionStatus(phone), "failed");
  EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), "Bad state: P2P offer 为空");
}

TEST_F(P2PFileTransferTest, TheSessionsReadyEndsASingleFileAfterItsFinalMessage) {
  const fs::path file = writeShared("ready.bin", 100000);
  Phone phone(standIn);
  phone.confirm = false;
  answer(phone, std::make_shared<P2PSingleFile>("ready.bin", file));
  ASSERT_TRUE(spinUntil([&] { return phone.sawType("done"); }, 30000));
  standIn.setP2PStatus(phone.session, "ready");
  ASSERT_TRUE(spinUntil([&] { return finished; }, 10000));
  EXPECT_EQ(completed(QStringLiteral("p2p-%1").arg(phone.session))->phase, TransferPhase::ready);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(P2PFileTransferTest, ARangeSessionServesReadsAndEndsQuietlyWhenTheChannelCloses) {
  const std::size_t size = 600000;
  const fs::path file = writeShared("movie.mkv", size);
  const auto stat = fs::last_write_time(file);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(stat).time_since_epoch())
          .count();
  auto reader = std::make_shared<SharedMediaReader>(file.string(), size, ms, [] { return true; });
  Phone phone(standIn);
  phone.confirm = false;
  ordered_json record;
  record["offer_sdp"] = phone.offer(p2p::kRangeLabel).toStdString();
  record["range"] = true;
  answer(phone, std::make_shared<P2PRangeSource>("movie.mkv", reader, size, ms), record);
  ASSERT_TRUE(spinUntil([&] { return phone.sawType("range_meta"); }, 30000));
  EXPECT_EQ(p2pInteger(phone.controls.front(), "size"), static_cast<std::int64_t>(size));
  EXPECT_EQ(p2pInteger(phone.controls.front(), "mtime"), ms);
  phone.send(P2PJson{{"type", "range_read"}, {"id", 1}, {"offset", 1000}, {"length", 524288}});
  phone.send(P2PJson{{"type", "range_read"}, {"id", 2}, {"offset", size - 1}, {"length", 1}});
  ASSERT_TRUE(spinUntil([&] { return phone.payload.size() == 11 * 4 + 524288 + 4 + 1; }, 30000));
  const std::string content = testing_support::readFile(file);
  // Frames of read 1 carry its bytes in order; read 2's one frame follows.
  std::string data;
  std::size_t at = 0;
  for (int frame = 0; frame < 11; ++frame) {
    const std::size_t n = frame < 10 ? 49148 : 32808;
    EXPECT_EQ(readRangeFrameId(reinterpret_cast<const std::uint8_t*>(phone.payload.data() + at)), 1u);
    data += phone.payload.substr(at + 4, n);
    at += 4 + n;
  }
  EXPECT_EQ(data, content.substr(1000, 524288));
  EXPECT_EQ(readRangeFrameId(reinterpret_cast<const std::uint8_t*>(phone.payload.data() + at)), 2u);
  EXPECT_EQ(phone.payload.back(), content.back());
  phone.channel->close();
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  EXPECT_EQ(sessionStatus(phone), "answered");  // no failure report
  EXPECT_TRUE(observer.completed().empty());    // range sessions are not observed
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST_F(P2PFileTransferTest, AHundredMebibyteFileStaysWithinBothWindowsThroughout) {
  const std::int64_t size = 100LL * 1024 * 1024;
  const fs::path file = dir / "large.bin";
  {
    // Sparse, so cheap to make and read, but marked every 64 KiB: a frame sent twice, dropped or
    // out of order changes the digest.
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t at = 0; at < size; at += 65536) {
      out.seekp(at);
      out.write(reinterpret_cast<const char*>(&at), sizeof at);
    }
  }
  fs::resize_file(file, static_cast<std::uintmax_t>(size));
  LanSha256 expected;
  {
    std::ifstream in(file, std::ios::binary);
    std::string block(LanSha256::kDefaultBlockSize, '\0');
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      expected.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  const std::string digest = expected.finish();

  Phone phone(standIn);
  phone.keepPayload = false;
  phone.ackEvery = 4 * 1024 * 1024;  // lets the wide window fill
  std::int64_t maxBuffered = 0;
  phone.onFrame = [&] { maxBuffered = std::max(maxBuffered, transfer->bufferedAmount()); };
  answer(phone, std::make_shared<P2PSingleFile>("large.bin", file));
  ASSERT_TRUE(spinUntil([&] { return finished; }, 120000));
  EXPECT_EQ(phone.bytes, size);
  EXPECT_EQ(phone.hash.finish(), digest);
  EXPECT_EQ(phone.controls.back()["sha256"], digest);
  EXPECT_GT(phone.maxUnacknowledged, P2PSendWindow::kUnacknowledgedLimit);  // the wide window was used
  EXPECT_LE(phone.maxUnacknowledged, P2PSendWindow::kWideUnacknowledgedLimit);
  EXPECT_LE(maxBuffered, P2PSendWindow::kWideBufferLimit + static_cast<std::int64_t>(p2p::kFrameLimit));
  auto seen = completed(QStringLiteral("p2p-%1").arg(phone.session));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TransferPhase::ready);
  EXPECT_EQ(observer.completed().size(), 1u);
}

TEST_F(P2PFileTransferTest, FurtherChannelsAreClosedAndAnEarlyReceivedIsIgnored) {
  const fs::path file = writeShared("chan.bin", 2 * 1024 * 1024);
  Phone phone(standIn);
  phone.autoAck = false;  // the sender waits at the narrow window
  answer(phone, std::make_shared<P2PSingleFile>("chan.bin", file));
  ASSERT_TRUE(spinUntil([&] { return phone.bytes >= P2PSendWindow::kUnacknowledgedLimit; }, 30000));
  auto second = phone.peer->createDataChannel(p2p::kFileLabel);
  auto wrong = phone.peer->createDataChannel("warehouse-files");
  ASSERT_TRUE(second && wrong);
  ASSERT_TRUE(spinUntil(
      [&] { return second->state() == WebRtcChannelState::closed && wrong->state() == WebRtcChannelState::closed; },
      20000));
  phone.send(P2PJson{{"type", "received"}});  // before "done": nothing to confirm yet
  phone.autoAck = true;
  phone.ack();
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  EXPECT_EQ(phone.payload, testing_support::readFile(file));
  EXPECT_EQ(completed(QStringLiteral("p2p-%1").arg(phone.session))->phase, TransferPhase::ready);
  std::vector<std::string> expected = {"已响应 P2P 文件请求，正在建立连接", "P2P 正在发送 chan.bin",
                                       "已发送，等待接收端校验", "P2P 文件已接收并校验"};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(sessionStatus(phone), "ready");
}

// Lets queued notifications run without moving the manual clock.
void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Moves the manual clock to just before `limit`, where nothing may have ended yet, then past it,
// and on in small steps (a failure lets its error out on the same clock) until `finished`.
void expireAt(ManualClock& manual, std::chrono::milliseconds limit, const bool& finished) {
  settle();
  manual.advance(limit - std::chrono::milliseconds(1));
  settle();
  EXPECT_FALSE(finished);
  manual.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil(
      [&] {
        manual.advance(std::chrono::milliseconds(10));
        return finished;
      },
      30000));
}

TEST_F(P2PFileTransferTest, IdleLimitsRunOnTheSessionsClock) {
  // Without acknowledgements a file session fails 30 s after its answer; "ack 0 flow 2" widens
  // the window but is no progress: it neither moves the observer nor restarts the deadline.
  const struct {
    const char* what;
    bool wideFirst;
  } cases[] = {{"no acknowledgement", false}, {"only ack 0 with flow 2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock manual;
    clock = &manual;
    const fs::path file = writeShared("idle.bin", 8 * 1024 * 1024);
    Phone phone(standIn);
    phone.autoAck = false;
    answer(phone, std::make_shared<P2PSingleFile>("idle.bin", file));
    ASSERT_TRUE(spinUntil([&] { return phone.bytes >= P2PSendWindow::kUnacknowledgedLimit; }, 30000));
    settle();
    EXPECT_EQ(phone.bytes, P2PSendWindow::kUnacknowledgedLimit);
    std::chrono::milliseconds left = P2PFileTransfer::kIdle;
    if (c.wideFirst) {
      manual.advance(20s);
      left -= 20s;
      phone.send(P2PJson{{"type", "ack"}, {"bytes", 0}, {"flow", 2}});
      ASSERT_TRUE(spinUntil([&] { return phone.bytes >= P2PSendWindow::kWideUnacknowledgedLimit; }, 30000));
      settle();
      EXPECT_EQ(phone.bytes, P2PSendWindow::kWideUnacknowledgedLimit);
    }
    expireAt(manual, left, finished);
    // The failure reaches the service over HTTP after the transfer has finished.
    ASSERT_TRUE(spinUntil([&] { return sessionStatus(phone) == "failed"; }, 10000)) << sessionStatus(phone);
    EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), "连接或接收确认长时间无进度");
    auto seen = completed(QStringLiteral("p2p-%1").arg(phone.session));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->phase, TransferPhase::failed);
    EXPECT_EQ(seen->transferredBytes, 0);
    transfer.reset();
    clock = nullptr;
  }
}

TEST_F(P2PFileTransferTest, AfterAnErrorAReceiverThatNeverClosesIsClosedOnAfterTheLinger) {
  // The error and the status go out at once; the channel stays open for the receiver to close
  // first, and is closed by this side when the linger is over.
  ManualClock manual;
  clock = &manual;
  const fs::path file = writeShared("held.bin", 2 * 1024 * 1024);
  Phone phone(standIn);
  phone.autoAck = false;
  phone.closeOnError = false;
  answer(phone, std::make_shared<P2PSingleFile>("held.bin", file));
  ASSERT_TRUE(spinUntil([&] { return phone.payload.size() >= 786432; }, 30000));
  phone.send(P2PJson{{"type", "ack"}, {"bytes", 99999999}});
  auto lingering = [&] {
    const auto delays = manual.pendingDelays();
    return std::find(delays.begin(), delays.end(), P2PFileTransfer::kErrorLinger) != delays.end();
  };
  // The error's drain ticks on the same clock; nothing else is moved on (the status post's bound
  // and the idle deadline stay where they are).
  ASSERT_TRUE(spinUntil(
      [&] {
        if (phone.sawType("error") && lingering()) return true;
        const auto delays = manual.pendingDelays();
        if (std::find(delays.begin(), delays.end(), 10ms) != delays.end()) manual.advance(10ms);
        return false;
      },
      30000));
  EXPECT_EQ(sessionStatus(phone), "failed");
  settle();
  manual.advance(P2PFileTransfer::kErrorLinger - 1ms);
  settle();
  EXPECT_FALSE(finished);
  EXPECT_EQ(phone.channel->state(), WebRtcChannelState::open);
  manual.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
  EXPECT_NE(phone.channel->state(), WebRtcChannelState::open);
  transfer.reset();
  clock = nullptr;
}

TEST_F(P2PFileTransferTest, ALinkEndingAfterTheFinalMessageWaitsForTheReceiversVerdict) {
  // A receiver that closes right after its "received" may be heard only through its report to
  // the service: the stack drops a last message that the stream's reset overtook.
  struct Verdict {
    const char* status;
    const char* message;
  };
  const struct {
    const char* what;
    bool folder;
    std::optional<Verdict> verdict;
    std::string sessionStatus;
    std::string errorMessage;
    TransferPhase phase;
    std::string lastStatus;
  } cases[] = {
      {"a file reported ready", false, Verdict{"ready", ""}, "ready", "", TransferPhase::ready, "P2P 文件已接收并校验"},
      {"a folder reported ready", true, Verdict{"ready", ""}, "ready", "", TransferPhase::ready,
       "P2P 文件已接收并校验"},
      {"a file reported failed", false, Verdict{"failed", "P2P 文件大小或 SHA-256 校验失败"}, "failed",
       "P2P 文件大小或 SHA-256 校验失败", TransferPhase::failed, "P2P 未完成，可在手机上重试"},
      {"no report within the wait", false, std::nullopt, "failed", "P2P 连接断开", TransferPhase::failed,
       "P2P 未完成，可在手机上重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statuses.clear();
    ManualClock manual;
    clock = &manual;
    Phone phone(standIn);
    phone.confirm = false;
    if (c.folder) {
      fs::create_directories(dir / "album");
      writeShared("album/a.jpg", 70'001);
      answer(phone, std::make_shared<P2PDirectoryArchive>("album", dir / "album"), {{"mode", "archive"}});
    } else {
      answer(phone, std::make_shared<P2PSingleFile>("verdict.bin", writeShared("verdict.bin", 70'001)));
    }
    ASSERT_TRUE(spinUntil([&] { return phone.sawType("done"); }, 30000));
    phone.channel->close();
    ASSERT_TRUE(spinUntil(
        [&] { return finished || test_support::hasPendingDelay(manual, P2PFileTransfer::kVerdictWait); }, 30000));
    ASSERT_FALSE(finished) << standIn.p2pSession(phone.session)->value("error_message", "");
    if (c.verdict) {
      standIn.setP2PStatus(phone.session, c.verdict->status, c.verdict->message);
      ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    } else {
      expireAt(manual, P2PFileTransfer::kVerdictWait, finished);
    }
    ASSERT_TRUE(spinUntil([&] { return sessionStatus(phone) == c.sessionStatus; }, 10000)) << sessionStatus(phone);
    EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), c.errorMessage);
    auto seen = completed(QStringLiteral("p2p-%1").arg(phone.session));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->phase, c.phase);
    EXPECT_EQ(statuses.back(), c.lastStatus);
    transfer.reset();
    clock = nullptr;
  }
}

TEST_F(P2PFileTransferTest, AThumbnailSessionWithoutARequestFailsAfterSixSeconds) {
  ManualClock manual;
  clock = &manual;
  P2PThumbnailBatch::Resolver resolve = [](P2PThumbnailEntry) -> QCoro::Task<std::optional<QByteArray>> {
    co_return std::nullopt;
  };
  Phone phone(standIn);
  answer(phone, std::make_shared<P2PThumbnailBatch>(LanThumbnailTicket{"share-1", "photos", ""}, resolve, manual),
         {{"mode", "thumbnail"},
          {"relative_path", "photos"},
          {"offer_sdp", phone.offer(p2p::kThumbnailLabel).toStdString()}});
  // Both ends open and this side waiting for the request (its channel may open later than the phone's).
  auto waiting = [&] {
    const auto delays = manual.pendingDelays();
    return phone.channel->state() == WebRtcChannelState::open &&
           std::find(delays.begin(), delays.end(), P2PThumbnailBatch::kRequestWait) != delays.end();
  };
  ASSERT_TRUE(spinUntil(waiting, 30000));
  expireAt(manual, P2PThumbnailBatch::kRequestWait, finished);
  ASSERT_TRUE(spinUntil([&] { return sessionStatus(phone) == "failed"; }, 10000)) << sessionStatus(phone);
  EXPECT_EQ(standIn.p2pSession(phone.session)->value("error_message", ""), "未收到缩略图请求");
  EXPECT_TRUE(phone.payload.empty());
  transfer.reset();
  clock = nullptr;
}

}  // namespace
}  // namespace velmora
