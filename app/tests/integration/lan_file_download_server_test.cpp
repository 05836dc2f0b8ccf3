// The LAN download client against this system's own LAN file server on 127.0.0.1: a large file
// in four ranges of one download session, byte for byte.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include <QUrl>

#include "application/lan/lan_file_download.h"
#include "application/lan/lan_file_server.h"
#include "common/temp_dir.h"
#include "files/lan_sha256.h"
#include "qt_test_support.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::TempDir;

using test_tickets::kKey;

using test_support::sha256Of;

TEST(LanFileDownloadServerTest, SixtyFourMebibytesArriveInFourRangesOfOneSession) {
  TempDir dir;
  const fs::path share = dir / "share";
  fs::create_directories(share);
  constexpr std::int64_t kSize = 64 * 1024 * 1024;
  {
    std::ofstream out(share / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    unsigned x = 5;
    for (std::int64_t written = 0; written < kSize; written += static_cast<std::int64_t>(block.size())) {
      for (char& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ManualClock clock;
  TransferObserver observer(&clock);
  SharedFolder folder;
  folder.localId = "f1";
  folder.name = "share";
  folder.path = QString::fromStdString(share.string());
  folder.entryKind = SharedEntryKind::folder;
  LanFileServer::Collaborators calls;
  calls.servedFolders = [folder] { return std::vector<SharedFolder>{folder}; };
  calls.observer = &observer;
  calls.lanKey = [] { return QString::fromStdString(kKey); };
  calls.clock = &clock;
  calls.bindAddress = QHostAddress::LocalHost;
  LanFileServer server(std::move(calls));
  awaitTask(server.start());
  const std::string ticket = test_tickets::mint(
      {{"folder", "f1"}, {"path", "big.bin"}, {"exp", clock.now().toMSecsSinceEpoch() + 600'000}}, kKey);
  const QString url = QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
                          .arg(server.port())
                          .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));

  const RemoteDownloadPartial partial(dir / "big.bin", "remote:f1:big.bin");
  std::vector<std::int64_t> reports;
  LanFileDownload client;
  EXPECT_EQ(awaitTask(client.run(url, partial, kSize, std::make_shared<RemoteFileCancellation>(),
                                 [&](std::int64_t bytes) { reports.push_back(bytes); }),
                      120'000),
            kSize);
  EXPECT_EQ(sha256Of(partial.file()), sha256Of(share / "big.bin"));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  // The server saw one transfer: the four ranges joined one download session.
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::ready);
  EXPECT_EQ(observer.completed()[0].transferredBytes, kSize);
  awaitTask(server.dispose());
}

}  // namespace
}  // namespace velmora
