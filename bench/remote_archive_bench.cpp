// A folder of another computer fetched as one archive stream through the archive transfers
// (read ticket from the service stand-in over HTTPS, the stream decoded into a hidden staging
// folder, the folder committed) against `curl -o` of the same `/archive` ticket URL, which only
// stores the stream. Both on this system's LAN server over 127.0.0.1, in the same run.
//   REMOTE_ARCHIVE_BENCH_FILES   number of files (default 10000)
//   REMOTE_ARCHIVE_BENCH_MIB     total size in MiB (default 1024)
//   REMOTE_ARCHIVE_BENCH_DIR     the folder (default /tmp: the LAN server refuses shares under
//                                /dev and /run, so /dev/shm cannot serve)
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QProcess>

#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "data/service/assistant_api.h"
#include "service_stand_in/service_stand_in.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using transfer_bench::run;
constexpr const char* kToken = "token-a";

struct Fixture {
  fs::path dir;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  TransferObserver observerB;
  TransferObserver observerA;
  std::unique_ptr<LanFileServer> server;
  QString base;
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::shared_ptr<RemoteFilesApi> remote;
  RemoteTransferQueue queue;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("lo:127.0.0.1");
    co_return network;
  }};
  std::unique_ptr<RemoteArchiveTransfers> transfers;

  Fixture() {
    const char* root = std::getenv("REMOTE_ARCHIVE_BENCH_DIR");
    const char* count = std::getenv("REMOTE_ARCHIVE_BENCH_FILES");
    const char* mib = std::getenv("REMOTE_ARCHIVE_BENCH_MIB");
    files = count ? std::atoll(count) : 10000;
    const std::int64_t total = (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
    dir = fs::path(root ? root : "/tmp") / ("remote-archive-bench-" + std::to_string(::getpid()));
    const std::int64_t each = total / files;
    std::vector<char> block(static_cast<std::size_t>(each));
    for (std::int64_t i = 0; i < files; ++i) {
      const fs::path folder = dir / "share/tree" / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(folder);
      for (std::size_t at = 0; at + 8 <= block.size(); at += 8)
        *reinterpret_cast<std::int64_t*>(&block[at]) = i * 1'000'003 + static_cast<std::int64_t>(at);
      std::ofstream out(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      bytes += each;
    }
    fs::create_directories(dir / "downloads");

    const SharedFolder folder = transfer_bench::servedFolder("f1", "share", dir / "share");
    server = std::make_unique<LanFileServer>(transfer_bench::loopbackServer(folder, &observerB));
    run(server->start());
    base = transfer_bench::loopbackBase(server->port());

    QString error;
    if (!standIn.start(0, &error)) throw std::runtime_error(error.toStdString());
    standIn.addAccount({"1", "pw", kToken, nlohmann::ordered_json{{"id", 7}}});
    standIn.setArchiveTicketMinter(
        [this](std::int64_t, std::int64_t, const QString&) -> std::optional<QString> { return archiveUrl(); });
    api = std::make_unique<AssistantApi>([] {}, [] { return QString::fromUtf8(kToken); },
                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    api->bindSession(kToken);
    remote = std::make_shared<RemoteFilesApi>(api->httpClientProvider()());
    RemoteArchiveTransfers::Collaborators c;
    c.api = [this] { return std::static_pointer_cast<RemoteFilesGateway>(remote); };
    c.queue = &queue;
    c.reachability = &reachability;
    c.observer = &observerA;
    transfers = std::make_unique<RemoteArchiveTransfers>(std::move(c));
  }
  ~Fixture() {
    run(server->dispose());
    fs::remove_all(dir);
  }
  QString archiveUrl() const {
    return transfer_bench::ticketUrl(base, "archive",
                                     {{"v", 1},
                                      {"mode", "read"},
                                      {"folder_local_id", "f1"},
                                      {"prefix", "tree"},
                                      {"max_files", 10000},
                                      {"max_depth", 32},
                                      {"max_bytes", 1LL << 35},
                                      {"exp", transfer_bench::ticketExpiry()}});
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_CurlArchive(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {"-sS", "-f", "-o", QString::fromStdString((f.dir / "curl.vmar").string()), f.archiveUrl()});
    while (curl.state() != QProcess::NotRunning || !curl.waitForFinished(0)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (curl.state() == QProcess::NotRunning) break;
    }
    std::error_code missing;
    const auto size = fs::file_size(f.dir / "curl.vmar", missing);
    std::error_code ignored;
    fs::remove(f.dir / "curl.vmar", ignored);
    // The archive holds every file's bytes and its own records.
    if (curl.exitCode() != 0 || missing || size < static_cast<std::uintmax_t>(f.bytes)) {
      state.SkipWithError(("curl failed or fell short: " + curl.readAllStandardError().toStdString()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["files"] = static_cast<double>(f.files);
}

void BM_OursArchive(benchmark::State& state) {
  Fixture& f = fixture();
  RemoteComputerFileDevice device;
  device.computerId = 2;
  device.lanBaseUrl = f.base;
  device.lanArchive = true;
  RemoteComputerFolder folder;
  folder.folderId = 11;
  folder.computerId = 2;
  for (auto _ : state) {
    const std::optional<fs::path> landed = run(f.transfers->download(
        f.remote, device, folder, std::make_shared<RemoteFileCancellation>(), QStringLiteral("tree"),
        f.dir / "downloads", RemoteTransferConflictPolicy::rename, QStringLiteral("tree")));
    if (!landed) {
      state.SkipWithError("no archive road");
      break;
    }
    state.PauseTiming();
    fs::remove_all(*landed);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["files"] = static_cast<double>(f.files);
}

BENCHMARK(BM_CurlArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OursArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
