// Local file source against plain pread on the same warm file, 64 KiB reads.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "zandrel/source/local_file_source.h"

namespace {

constexpr size_t kFileSize = 64u << 20;
constexpr size_t kRead = 64u << 10;

struct WarmFile {
  std::string path;
  int fd = -1;
  std::shared_ptr<zandrel::LocalFileSource> source;
  WarmFile() {
    char tmpl[] = "/tmp/mediacore-bench-XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
    std::vector<char> block(1 << 20);
    std::mt19937 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t i = 0; i < kFileSize / block.size(); ++i) {
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    // Warm the page cache.
    std::vector<char> buf(kRead);
    for (size_t off = 0; off < kFileSize; off += kRead) {
      if (pread(fd, buf.data(), kRead, static_cast<off_t>(off)) < 0) std::abort();
    }
    auto r = zandrel::open_local_file(path, zandrel::CancelToken(), [](const std::string&, int) { return false; });
    if (!r.ok()) std::abort();
    source = r.value();
  }
  ~WarmFile() {
    source.reset();
    close(fd);
    unlink(path.c_str());
  }
};

WarmFile& file() {
  static WarmFile f;
  return f;
}

std::vector<uint64_t> offsets(bool random) {
  std::vector<uint64_t> out;
  for (size_t off = 0; off < kFileSize; off += kRead) out.push_back(off);
  if (random) std::shuffle(out.begin(), out.end(), std::mt19937_64(42));
  return out;
}

template <bool Random, bool Source>
void BM_Read(benchmark::State& state) {
  auto& f = file();
  auto offs = offsets(Random);
  std::vector<uint8_t> buf(kRead);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t off = offs[i++ % offs.size()];
    if constexpr (Source) {
      auto r = f.source->read_at(off, buf.data(), buf.size());
      benchmark::DoNotOptimize(r.ok());
    } else {
      ssize_t n = pread(f.fd, buf.data(), buf.size(), static_cast<off_t>(off));
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRead));
}

BENCHMARK_TEMPLATE(BM_Read, false, false)->Name("Sequential64KiB/pread");
BENCHMARK_TEMPLATE(BM_Read, false, true)->Name("Sequential64KiB/LocalFileSource");
BENCHMARK_TEMPLATE(BM_Read, true, false)->Name("Random64KiB/pread");
BENCHMARK_TEMPLATE(BM_Read, true, true)->Name("Random64KiB/LocalFileSource");

}  // namespace

BENCHMARK_MAIN();
