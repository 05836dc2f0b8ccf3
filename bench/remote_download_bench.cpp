// One remote file through the transfer coordinator's download (its LAN road: ticket, four
// ranges into the resumable partial, commit) against `aria2c -x4 -s4` of a ticket URL on the
// same server, this system's LAN file server on 127.0.0.1, the file on tmpfs, in the same run.
// A 1 ms timer on the UI thread records how late it fires while ours downloads.
//   REMOTE_DOWNLOAD_BENCH_MIB   file size in MiB (default 2048)
//   REMOTE_DOWNLOAD_BENCH_DIR   the tmpfs folder (default /dev/shm; shares under /dev are refused, so mount a tmpfs
//   elsewhere)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "files/remote_files_failure.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/unscripted_gateway.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The service as the LAN road sees it: tickets for the bench server, nothing else.
class TicketGateway final : public test_support::UnscriptedGateway {
 public:
  explicit TicketGateway(std::function<QString()> url) : url_(std::move(url)) {}
  QCoro::Task<QString> ticket(RemoteComputerFileEntry, RemoteFileToken) override { co_return url_(); }

 private:
  std::function<QString()> url_;
};

// The LAN road always works here: a peer-to-peer road is never opened.
class NoPeerToPeer final : public RemoteP2PConnector {
 public:
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connect(std::shared_ptr<RemoteP2PSignaling>, RemoteP2PTarget,
                                                         std::shared_ptr<RemoteFileCancellation>) override {
    throw RemoteP2PUnavailable("P2P 建连失败");
  }
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectArchive(std::shared_ptr<RemoteP2PSignaling>, RemoteP2PTarget,
                                                                std::shared_ptr<RemoteFileCancellation>) override {
    throw RemoteP2PUnavailable("P2P 建连失败");
  }
};

template <class T>
T run(QCoro::Task<T> task) {
  bool done = false;
  std::optional<T> value;
  auto body = [&]() -> QCoro::Task<void> {
    value = co_await task;
    done = true;
  };
  auto running = body();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return std::move(*value);
}

void run(QCoro::Task<void> task) {
  bool done = false;
  auto body = [&]() -> QCoro::Task<void> {
    co_await task;
    done = true;
  };
  auto running = body();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct Fixture {
  fs::path dir;
  std::int64_t size = 0;
  TransferObserver serverObserver;
  TransferObserver observer;
  std::unique_ptr<LanFileServer> server;
  NoPeerToPeer p2p;
  std::unique_ptr<LanReachabilityCache> reachability;
  std::unique_ptr<RemoteFileTransferCoordinator> coordinator;

  Fixture() {
    const char* base = std::getenv("REMOTE_DOWNLOAD_BENCH_DIR");
    const char* mib = std::getenv("REMOTE_DOWNLOAD_BENCH_MIB");
    size = (mib ? std::atoll(mib) : 2048) * 1024 * 1024;
    dir = fs::path(base ? base : "/dev/shm") / ("remote-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "downloads");
    std::ofstream out(dir / "share/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); i += 8) *reinterpret_cast<std::int64_t*>(&block[i]) = at + i;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    SharedFolder folder;
    folder.localId = "f1";
    folder.name = "share";
    folder.path = QString::fromStdString((dir / "share").string());
    folder.entryKind = SharedEntryKind::folder;
    LanFileServer::Collaborators calls;
    calls.servedFolders = [folder] { return std::vector<SharedFolder>{folder}; };
    calls.observer = &serverObserver;
    calls.lanKey = [] { return QString::fromStdString(kKey); };
    calls.bindAddress = QHostAddress::LocalHost;
    server = std::make_unique<LanFileServer>(std::move(calls));
    run(server->start());
    reachability = std::make_unique<LanReachabilityCache>(
        []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("bench"); });
    RemoteFileTransferCoordinator::Collaborators parts;
    auto gateway = std::make_shared<TicketGateway>([this] { return ticketUrl(); });
    parts.api = [gateway] { return gateway; };
    parts.scope = [] { return QStringLiteral("bench"); };
    parts.observer = &observer;
    const QString downloads = QString::fromStdString((dir / "downloads").string());
    parts.downloadFolder = [downloads]() -> QCoro::Task<QString> { co_return downloads; };
    parts.reveal = [](const QString&) { return false; };
    parts.reachability = reachability.get();
    parts.download = std::make_unique<RemoteFileDownload>(nullptr, p2p, *reachability, &observer);
    coordinator = std::make_unique<RemoteFileTransferCoordinator>(std::move(parts));
  }
  ~Fixture() {
    run(server->dispose());
    fs::remove_all(dir);
  }
  QString ticketUrl() const {
    const std::string ticket = test_tickets::mint(
        {{"folder", "f1"}, {"path", "big.bin"}, {"exp", QDateTime::currentMSecsSinceEpoch() + 36'000'000}}, kKey);
    return QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
        .arg(server->port())
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_CoordinatorDownload(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> lags;
  RemoteComputerFileDevice device;
  device.computerId = 7;
  device.name = QStringLiteral("B");
  device.lanBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(f.server->port());
  RemoteComputerFileEntry entry;
  entry.computerId = 7;
  entry.folderId = 1;
  entry.size = f.size;
  entry.relativePath = QStringLiteral("big.bin");
  entry.name = QStringLiteral("big.bin");
  for (auto _ : state) {
    fs::remove(f.dir / "downloads/big.bin");
    QElapsedTimer since;
    since.start();
    QTimer tick;
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = since.nsecsElapsed();
      if (last) lags.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 1.0));
      last = now;
    });
    tick.start(1);
    const std::optional<QString> path = run(f.coordinator->download(device, entry, false, std::nullopt));
    tick.stop();
    if (!path || static_cast<std::int64_t>(fs::file_size(path->toStdString())) != f.size) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.size);
  if (!lags.empty()) {
    std::sort(lags.begin(), lags.end());
    state.counters["lag_p99_ms"] = lags[static_cast<std::size_t>(static_cast<double>(lags.size()) * 0.99)];
    state.counters["lag_max_ms"] = lags.back();
  }
}

void BM_Aria2FourConnections(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    QProcess aria;
    aria.start(QStringLiteral("aria2c"),
               {"-q", "-x4", "-s4", "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                "-d", QString::fromStdString((f.dir / "downloads").string()), "-o", "aria.bin", f.ticketUrl()});
    while (aria.state() != QProcess::NotRunning) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      aria.waitForFinished(5);
    }
    if (aria.exitCode() != 0) state.SkipWithError("aria2c failed");
    fs::remove(f.dir / "downloads/aria.bin");
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}

BENCHMARK(BM_CoordinatorDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Aria2FourConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
