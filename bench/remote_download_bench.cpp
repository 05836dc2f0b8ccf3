// One remote file through the transfer coordinator's download (its LAN road: ticket, four
// ranges into the resumable partial, commit) against `aria2c -x4 -s4` of a ticket URL on the
// same server, this system's LAN file server on 127.0.0.1, the file on tmpfs, in the same run.
// A 1 ms timer on the UI thread records how late it fires while ours downloads.
//   REMOTE_DOWNLOAD_BENCH_MIB   file size in MiB (default 2048)
//   REMOTE_DOWNLOAD_BENCH_DIR   the tmpfs folder (default /dev/shm; shares under /dev are refused, so mount a tmpfs
//   elsewhere)
#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QProcess>

#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "files/remote_files_failure.h"
#include "tests/support/unscripted_gateway.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using transfer_bench::run;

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
    size = transfer_bench::mibFromEnvironment("REMOTE_DOWNLOAD_BENCH_MIB", 2048);
    dir = transfer_bench::runFolder("REMOTE_DOWNLOAD_BENCH_DIR", "/dev/shm", "remote-download-bench");
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "downloads");
    transfer_bench::writeCountingFile(dir / "share/big.bin", size);
    const SharedFolder folder = transfer_bench::servedFolder("f1", "share", dir / "share");
    server = std::make_unique<LanFileServer>(transfer_bench::loopbackServer(folder, &serverObserver));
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
    return transfer_bench::ticketUrl(transfer_bench::loopbackBase(server->port()), "files",
                                     {{"folder", "f1"}, {"path", "big.bin"}, {"exp", transfer_bench::ticketExpiry()}});
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_CoordinatorDownload(benchmark::State& state) {
  Fixture& f = fixture();
  transfer_bench::TimerLag lag;
  RemoteComputerFileDevice device;
  device.computerId = 7;
  device.name = QStringLiteral("B");
  device.lanBaseUrl = transfer_bench::loopbackBase(f.server->port());
  RemoteComputerFileEntry entry;
  entry.computerId = 7;
  entry.folderId = 1;
  entry.size = f.size;
  entry.relativePath = QStringLiteral("big.bin");
  entry.name = QStringLiteral("big.bin");
  for (auto _ : state) {
    fs::remove(f.dir / "downloads/big.bin");
    lag.start();
    const std::optional<QString> path = run(f.coordinator->download(device, entry, false, std::nullopt));
    lag.stop();
    if (!path || static_cast<std::int64_t>(fs::file_size(path->toStdString())) != f.size) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.size);
  lag.report(state);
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
