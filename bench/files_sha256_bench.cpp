// SHA-256 of a 1 GiB file (FILES_BENCH_SHA_MIB scales it) through the verified file access in
// 64 KiB blocks (the archive path) and in 2 MiB blocks, against `sha256sum` of the same file.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "files/archive_source_file.h"
#include "files/lan_sha256.h"
#include "files_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

const fs::path& bigFile() {
  static fs::path path = [] {
    const long mib = std::getenv("FILES_BENCH_SHA_MIB") ? std::atol(std::getenv("FILES_BENCH_SHA_MIB")) : 1024;
    fs::path p = files_bench::scratch() / "big.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::mt19937_64 random(2);
    for (long i = 0; i < mib; ++i) {
      for (auto& v : block) v = random();
      if (::write(fd, block.data(), 1 << 20) != (1 << 20)) std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_LanSha256Archive64K(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(ArchiveSourceFile::kBlockSize);
  for (auto _ : state) {
    auto file = ArchiveSourceFile::open(bigFile());
    LanSha256 hash(LanSha256::kArchiveBlockSize);
    while (std::size_t n = file->read(buffer)) hash.add(std::span(buffer.data(), n));
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(bigFile())));
}

void BM_LanSha256Read2M(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(LanSha256::kDefaultBlockSize);
  for (auto _ : state) {
    int fd = ::open(bigFile().c_str(), O_RDONLY);
    LanSha256 hash;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) hash.add(std::span(buffer.data(), n));
    ::close(fd);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(bigFile())));
}

void BM_Sha256sum(benchmark::State& state) {
  for (auto _ : state) files_bench::run("sha256sum '" + bigFile().string() + "' >/dev/null");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(bigFile())));
}

}  // namespace

BENCHMARK(BM_LanSha256Archive64K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LanSha256Read2M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
