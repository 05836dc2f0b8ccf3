// The media sources' LAN reads run on HTTP clients of their own threads and hand their bytes to
// the UI thread: many reads at once against this system's LAN file server on 127.0.0.1, and the
// sources closed or dropped while reads are under way. Run under ThreadSanitizer too.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include <QFileInfo>
#include <QUrl>

#include "application/lan/lan_file_server.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/remote_media_sources.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/fixed_ticket_gateway.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/seeded_bytes.h"

namespace velmora::remote_media_lan_test {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr std::int64_t kPiece = 512 * 1024;

using TicketGateway = test_support::FixedTicketGateway;

struct Read {
  std::int64_t offset = 0;
  std::optional<QByteArray> bytes;
  bool cancelled = false;
  bool ended = false;
};

class RemoteMediaLanReadsTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir / "share");
    bytes = test_support::pattern(static_cast<std::size_t>(6 * kPiece + 99), 21);
    testing_support::writeFile(dir / "share" / "movie.mkv", bytes);
    SharedFolder share;
    share.localId = "share-1";
    share.name = "share";
    share.path = QString::fromStdString((dir / "share").string());
    share.entryKind = SharedEntryKind::folder;
    LanFileServer::Collaborators lan;
    lan.servedFolders = [share] { return std::vector<SharedFolder>{share}; };
    lan.observer = &observer;
    lan.lanKey = [] { return QString::fromStdString(test_tickets::kKey); };
    lan.bindAddress = QHostAddress::LocalHost;
    server = std::make_unique<LanFileServer>(std::move(lan));
    awaitTask(server->start());
    const std::string minted = test_tickets::mint(
        {{"folder", "share-1"}, {"path", "movie.mkv"}, {"exp", QDateTime::currentMSecsSinceEpoch() + 600'000}},
        test_tickets::kKey);
    gateway = std::make_shared<TicketGateway>(
        QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
            .arg(server->port())
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(minted)))));
    entry.computerId = 7;
    entry.folderId = 1;
    entry.size = static_cast<std::int64_t>(bytes.size());
    entry.relativePath = QStringLiteral("movie.mkv");
    const QFileInfo info(QString::fromStdString((dir / "share" / "movie.mkv").string()));
    entry.modifiedAt = QDateTime::fromMSecsSinceEpoch(info.lastModified().toMSecsSinceEpoch(), Qt::UTC);
  }
  void TearDown() override { awaitTask(server->dispose()); }

  std::unique_ptr<RemoteMediaSources> sources() {
    RemoteComputerFileDevice device;
    device.computerId = 7;  // no range sessions: the LAN alone
    RemoteMediaSources::Options options;
    options.clock = &clock;
    auto s = std::make_unique<RemoteMediaSources>(
        gateway, connector, device, entry, [] { return true; }, options);
    awaitTask(s->prepare(token));
    return s;
  }
  // Every piece of the file at once, each `rounds` times over.
  std::vector<std::shared_ptr<Read>> readAll(RemoteMediaSources& s, int rounds) {
    std::vector<std::shared_ptr<Read>> reads;
    for (int round = 0; round < rounds; ++round) {
      for (std::int64_t offset = 0; offset < entry.size; offset += kPiece) {
        auto read = std::make_shared<Read>();
        read->offset = offset;
        reads.push_back(read);
        detach([](QCoro::Task<QByteArray> task, std::shared_ptr<Read> out) -> QCoro::Task<void> {
          try {
            out->bytes = co_await task;
          } catch (const RemoteFileCancelled&) {
            out->cancelled = true;
          } catch (...) {
          }
          out->ended = true;
        }(s.read(offset, std::min(kPiece, entry.size - offset), token), read));
      }
    }
    return reads;
  }
  std::string piece(std::int64_t offset) const {
    return bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(kPiece));
  }

  testing_support::TempDir dir;
  std::string bytes;
  TransferObserver observer;
  std::unique_ptr<LanFileServer> server;
  std::shared_ptr<TicketGateway> gateway;
  RemoteWebRtcDownload connector{nullptr};
  // Never moved: the sources' limits are shown elsewhere, and a loaded machine must not reach them.
  ManualClock clock{QDateTime::currentDateTimeUtc()};
  RemoteComputerFileEntry entry;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
};

TEST_F(RemoteMediaLanReadsTest, ManyReadsAtOnceEachGetTheirOwnBytes) {
  auto s = sources();
  const auto reads = readAll(*s, 3);  // 21 reads, more than there are connections
  ASSERT_TRUE(
      spinUntil([&] { return std::all_of(reads.begin(), reads.end(), [](auto& r) { return r->ended; }); }, 30000));
  for (const auto& read : reads) {
    ASSERT_TRUE(read->bytes) << read->offset;
    EXPECT_EQ(read->bytes->toStdString(), piece(read->offset)) << read->offset;
  }
  awaitTask(s->close());
}

// Closed or dropped with reads under way: every read ends, cancelled unless its bytes came first,
// and nothing of the sources' threads outlives them.
TEST_F(RemoteMediaLanReadsTest, ReadsUnderWayEndWhenTheSourcesCloseOrGo) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    auto s = sources();
    const auto reads = readAll(*s, 2);
    if (drop) {
      s.reset();
    } else {
      awaitTask(s->close());
    }
    ASSERT_TRUE(spinUntil([&] { return std::all_of(reads.begin(), reads.end(), [](auto& r) { return r->ended; }); }));
    for (const auto& read : reads) {
      EXPECT_TRUE(read->cancelled || (read->bytes && read->bytes->toStdString() == piece(read->offset)))
          << read->offset;
    }
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](auto& r) { return r->cancelled; }));
  }
}

}  // namespace
}  // namespace velmora::remote_media_lan_test
