// The pool's local copy of a folder (SharedPoolCopy over the real transfer queue: descriptor
// walk, byte copies on the thread pool, staging folder, exclusive rename) into a share on tmpfs,
// against `cp -r` of the same tree in the same run.
//   POOL_COPY_BENCH_DIR    a tmpfs folder outside /dev (shares under /dev are refused), e.g.
//                          `mount -t tmpfs -o size=4g tmpfs /mnt/bench`; default /dev/shm is
//                          refused for that reason
//   POOL_COPY_BENCH_FILES  number of files (default 10000, in folders of 100)
//   POOL_COPY_BENCH_MIB    total size in MiB (default 1024)
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <QCoreApplication>

#include "application/lan/lan_reachability_cache.h"
#include "application/pool/shared_pool_copy.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "files_bench_support.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using transfer_bench::run;

struct Fixture {
  fs::path dir;
  std::int64_t bytes = 0;
  SharedFolder share;
  TransferObserver observer;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }};
  std::unique_ptr<RemoteFileTransferCoordinator> coordinator;
  std::unique_ptr<SharedPoolCopy> copy;

  Fixture() {
    const char* base = std::getenv("POOL_COPY_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/dev/shm") + "/pool-copy-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) files_bench::refuse("cannot make the scratch folder");
    dir = pattern;
    files_bench::removeWhenGone(pattern);
    const long files = files_bench::envOr("POOL_COPY_BENCH_FILES", 10000);
    const long mib = files_bench::envOr("POOL_COPY_BENCH_MIB", 1024);
    const std::int64_t each = mib * 1024 * 1024 / files;
    std::string block(static_cast<std::size_t>(each), '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    for (long i = 0; i < files; ++i) {
      const fs::path folder = dir / "src/tree" / ("d" + std::to_string(i / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary).write(block.data(), each);
      bytes += each;
    }
    fs::create_directories(dir / "share");
    share.localId = QStringLiteral("bench");
    share.name = QStringLiteral("bench");
    share.path = QString::fromStdString((dir / "share").string());
    RemoteFileTransferCoordinator::Collaborators c;
    c.api = [] { return std::shared_ptr<RemoteFilesGateway>(); };
    c.scope = [] { return QStringLiteral("bench"); };
    c.observer = &observer;
    c.downloadFolder = []() -> QCoro::Task<QString> { co_return QString(); };
    c.reveal = [](const QString&) { return false; };
    c.reachability = &reachability;
    coordinator = std::make_unique<RemoteFileTransferCoordinator>(std::move(c));
    SharedPoolCopy::Options options{SharedFileResolver(SensitiveLocations{"/nonexistent-home", "/nonexistent"}), {}};
    copy = std::make_unique<SharedPoolCopy>([] { return std::shared_ptr<RemoteFilesGateway>(); }, *coordinator,
                                            [](const SharedFolder&) {}, [](const SharedFolder&) { return true; },
                                            std::move(options));
  }
  ~Fixture() {
    copy.reset();
    coordinator.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_PoolLocalCopy(benchmark::State& state) {
  Fixture& f = fixture();
  RemoteComputerFileDevice device;
  device.deviceId = QStringLiteral("this");
  RemoteComputerFolder folder;
  folder.localId = f.share.localId;
  folder.name = f.share.name;
  const ShareCopyTarget target{device, folder, QString(), f.share};
  const QString source = QString::fromStdString((f.dir / "src/tree").string());
  for (auto _ : state) {
    try {
      run(f.copy->external({source}, target, RemoteTransferConflictPolicy::ask));
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
    state.PauseTiming();
    fs::remove_all(f.dir / "share/tree");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_CpRecursive(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string command = "cp -r '" + (f.dir / "src/tree").string() + "' '" + (f.dir / "share/cp").string() + "'";
  for (auto _ : state) {
    files_bench::run(command);
    state.PauseTiming();
    fs::remove_all(f.dir / "share/cp");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

BENCHMARK(BM_PoolLocalCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
