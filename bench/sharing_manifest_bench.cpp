// A shared folder of 10,000 files (1 GiB) on /dev/shm: the manifest scan (walk, status, media
// type, sort) and its hash, against `find | sha256sum` listing the same tree in the same run.
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <QCoreApplication>

#include "sync/sharing/computer_manifest_scanner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10'000;
constexpr std::size_t kFileBytes = 1024 * 1024 * 1024 / kFiles;

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path dir = fs::path("/dev/shm") / ("velmora-manifest-bench-" + std::to_string(::getpid()));
    const std::string block(kFileBytes, 'x');
    for (int i = 0; i < kFiles; ++i) {
      fs::path folder = dir / ("folder" + std::to_string(i % 100)) / ("sub" + std::to_string(i % 7));
      fs::create_directories(folder);
      std::ofstream(folder / ("photo" + std::to_string(i) + ".jpg"), std::ios::binary) << block;
    }
    return dir;
  }();
  return root;
}

void ManifestScanAndHash(benchmark::State& state) {
  const fs::path& root = tree();
  std::atomic<bool> cancelled{false};
  std::size_t entries = 0;
  for (auto _ : state) {
    velmora::ComputerManifest manifest = velmora::scanComputerFolder(root, {}, cancelled);
    benchmark::DoNotOptimize(manifest.hash());
    entries = manifest.files.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(ManifestScanAndHash)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void FindPipeSha256sum(benchmark::State& state) {
  const std::string command = "find '" + tree().string() + "' -printf '%P %s %T@\\n' | sha256sum";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char out[128] = {};
    if (!pipe || !std::fgets(out, sizeof out, pipe)) state.SkipWithError("find | sha256sum failed");
    if (pipe) ::pclose(pipe);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(FindPipeSha256sum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the media type database wants an application object
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(tree(), ignored);
  return 0;
}
