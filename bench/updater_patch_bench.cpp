// A 200 MiB build changed in scattered places and grown by 1 MiB: our patch applied by the
// updater's streaming decoder, against the zstd program decoding a --patch-from patch of the
// same change.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "binary_patch.h"
#include "file_checks.h"
#include "fixture_maker.h"

namespace {

namespace fs = std::filesystem;
using orvane::fixtures::Bytes;

constexpr std::size_t kBuildBytes = 200u << 20;

struct Builds {
  fs::path dir, oldPath, newPath, ourPatch, zstdPatch;
  std::size_t newSize = 0;

  Builds() {
    dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir /= "updater-bench-" + std::to_string(::getpid());
    fs::create_directories(dir);
    // Program-like content: repeated structure with varying bytes, so both coders find work.
    Bytes old(kBuildBytes);
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (i % 64 == 0) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
      }
      old[i] = static_cast<unsigned char>((i % 64 < 40) ? (i % 251) : (x >> ((i % 8) * 8)));
    }
    Bytes fresh = old;
    for (std::size_t i = 4096; i < fresh.size(); i += 65536) fresh[i] ^= 0x5A;  // scattered changes
    fresh.insert(fresh.end(), old.begin(), old.begin() + (1 << 20));            // a grown tail
    newSize = fresh.size();
    oldPath = dir / "old";
    newPath = dir / "new";
    ourPatch = dir / "patch.bin";
    zstdPatch = dir / "patch.zst";
    orvane::fixtures::writeFile(oldPath, old);
    orvane::fixtures::writeFile(newPath, fresh);
    orvane::fixtures::writeFile(ourPatch, orvane::fixtures::makePatch(old, fresh));
    std::string make =
        "zstd -q -f --long=28 --patch-from=" + oldPath.string() + " " + newPath.string() + " -o " + zstdPatch.string();
    if (std::system(make.c_str()) != 0) std::abort();
  }
  ~Builds() { fs::remove_all(dir); }
};

Builds& builds() {
  static Builds b;
  return b;
}

void BM_UpdaterPatchApply(benchmark::State& state) {
  auto& b = builds();
  for (auto _ : state) {
    orvane::UniqueFd patch(::open(b.ourPatch.c_str(), O_RDONLY));
    orvane::UniqueFd old(::open(b.oldPath.c_str(), O_RDONLY));
    orvane::UniqueFd out(::open((b.dir / "out-ours").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    auto produced =
        orvane::ApplyBinaryPatch(patch.get(), old.get(), orvane::kOneGiB + 1,
                                 [&](const unsigned char* d, std::size_t n) { orvane::writeAll(out.get(), d, n); });
    if (produced != b.newSize) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.newSize));
  state.counters["patch_bytes"] = static_cast<double>(fs::file_size(b.ourPatch));
}
BENCHMARK(BM_UpdaterPatchApply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ZstdPatchFromDecode(benchmark::State& state) {
  auto& b = builds();
  std::string command = "zstd -q -d -f --long=28 --patch-from=" + b.oldPath.string() + " " + b.zstdPatch.string() +
                        " -o " + (b.dir / "out-zstd").string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zstd failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.newSize));
  state.counters["patch_bytes"] = static_cast<double>(fs::file_size(b.zstdPatch));
}
BENCHMARK(BM_ZstdPatchFromDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
