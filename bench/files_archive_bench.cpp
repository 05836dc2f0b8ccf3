// Folder archive written and read back (every byte hashed twice, by writer and reader) against
// `tar -cf - | tar -xf -` of the same tree, alone and followed by `sha256sum` of the files on both
// sides. FILES_BENCH_FILES / FILES_BENCH_MIB scale the tree (at most the files and bytes of one
// archive); FILES_BENCH_FILE_KIB, when set, gives every file that size instead of sharing
// FILES_BENCH_MIB among them.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <random>
#include <sys/statvfs.h>
#include <thread>

#include "files/archive_chunk_source.h"
#include "files/background_worker.h"
#include "files/message_queue.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_archive_codec.h"
#include "files_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

using files_bench::envOr;
using files_bench::refuse;

// The tree's size, refused before anything is made when one archive cannot carry it or the
// scratch folder cannot hold it (the tree, a received copy and a tar file of it).
struct TreeSize {
  long files;
  long long each;  // bytes of every file
};

TreeSize treeSize() {
  const auto& limits = SharedArchiveLimits::standard();
  const long files = envOr("FILES_BENCH_FILES", 10000);
  if (files < 1 || files > limits.maxFiles) {
    refuse("FILES_BENCH_FILES must be 1 to " + std::to_string(limits.maxFiles) +
           ", the most files of one archive; asked for " + std::to_string(files));
  }
  long long each = 0;
  if (std::getenv("FILES_BENCH_FILE_KIB") != nullptr) {
    const long kib = envOr("FILES_BENCH_FILE_KIB", 0);
    const long long most = (limits.maxBytes >> 10) / files;
    if (kib < 0 || kib > most) {
      refuse("FILES_BENCH_FILE_KIB must be 0 to " + std::to_string(most) + ", so that " + std::to_string(files) +
             " such files fit one archive; asked for " + std::to_string(kib));
    }
    each = static_cast<long long>(kib) << 10;
  } else {
    const long mib = envOr("FILES_BENCH_MIB", 1024);
    if (mib < 0 || mib > (limits.maxBytes >> 20)) {
      refuse("FILES_BENCH_MIB must be 0 to " + std::to_string(limits.maxBytes >> 20) +
             ", the most bytes of one archive; asked for " + std::to_string(mib));
    }
    each = (static_cast<long long>(mib) << 20) / files;
  }
  const unsigned long long total = static_cast<unsigned long long>(each) * static_cast<unsigned long long>(files);
  struct statvfs space {};
  const fs::path where = files_bench::scratch();
  if (::statvfs(where.c_str(), &space) == 0 &&
      static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < 3 * total) {
    refuse("a tree of " + std::to_string(total >> 20) + " MiB needs three times that free in " + where.string());
  }
  return {files, each};
}

const fs::path& tree() {
  static fs::path root = [] {
    const auto [files, bytes] = treeSize();
    const std::size_t each = static_cast<std::size_t>(bytes);
    fs::path path = files_bench::scratch() / "tree";
    std::mt19937_64 random(1);
    std::string block(each, '\0');
    for (long i = 0; i < files; ++i) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        const auto r = random();
        std::memcpy(block.data() + j, &r, 8);
      }
      const fs::path dir = path / ("folder " + std::to_string(i / 100)) / ("sub " + std::to_string(i % 10));
      fs::create_directories(dir);
      std::ofstream out(dir / ("file " + std::to_string(i) + ".bin"), std::ios::binary);
      if (!out.write(block.data(), static_cast<std::streamsize>(block.size()))) refuse("cannot write " + dir.string());
    }
    return path;
  }();
  return root;
}

std::int64_t treeBytes() {
  static std::int64_t bytes = [] {
    std::int64_t sum = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree())) {
      if (e.is_regular_file()) sum += static_cast<std::int64_t>(e.file_size());
    }
    return sum;
  }();
  return bytes;
}

constexpr std::size_t kBatch = 256 * 1024;

// Runs one benchmark's body; a failure skips it with its message instead of ending the program.
template <class Body>
void guarded(benchmark::State& state, Body&& body) {
  try {
    tree();  // made before any timing starts
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// One archive written into a pipe and read back into `target` by two workers, as a transfer
// does; false when the two sides' summaries differ.
bool archiveRoundTrip(const fs::path& target) {
  RemoteFileCancellation owner;
  const auto plan = SharedArchivePlan::scan(tree().string(), SharedArchiveLimits::standard(), owner);
  MessageQueue<std::vector<std::uint8_t>> pipe(16);
  BackgroundWorker<ArchiveSummary> writer([&](BackgroundWorker<ArchiveSummary>::Context& context) {
    // Like a socket buffer, the transport side gathers the small header and digest chunks.
    std::vector<std::uint8_t> batch;
    auto summary = SharedArchiveCodec().encode(plan, context.cancellation(), [&](std::span<const std::uint8_t> chunk) {
      batch.insert(batch.end(), chunk.begin(), chunk.end());
      if (batch.size() >= kBatch) {
        pipe.push(std::move(batch), &context.cancellation());
        batch = {};
        batch.reserve(kBatch + 65536);
      }
    });
    pipe.push(std::move(batch), &context.cancellation());
    pipe.close();
    return summary;
  });
  BackgroundWorker<ArchiveSummary> reader([&](BackgroundWorker<ArchiveSummary>::Context& context) {
    QueueChunkSource input(pipe);
    return SharedArchiveCodec().decode(input, target, SharedArchiveLimits::standard(), context.cancellation(),
                                       plan.byteCount);
  });
  const auto read = reader.wait(owner);
  return read == writer.wait(owner);
}

void tarPipe(const fs::path& target) {
  files_bench::run("tar -C '" + tree().string() + "' -cf - . | tar -C '" + target.string() + "' -xf -");
}

void freshFolder(const fs::path& path) {
  fs::remove_all(path);
  fs::create_directory(path);
}

void BM_ArchiveWriteThenRead(benchmark::State& state) {
  guarded(state, [&] {
    const fs::path target = files_bench::scratch() / "received";
    for (auto _ : state) {
      state.PauseTiming();
      freshFolder(target);
      state.ResumeTiming();
      if (!archiveRoundTrip(target)) state.SkipWithError("summaries differ");
    }
    fs::remove_all(target);
    state.SetBytesProcessed(state.iterations() * treeBytes());
  });
}

// `sha256sum` of every file below `root`, as a check of a copy runs it.
void sha256sumOf(const fs::path& root) {
  files_bench::run("cd '" + root.string() + "' && find . -type f -print0 | xargs -0 sha256sum >/dev/null");
}

// Both in turn on the same tree, so load on the machine weighs on each alike: tar_ratio is the
// tar pipe's time over the archive's (above 1: the archive is faster). With `hashed`, the tar pipe
// is followed by sha256sum of the files on both sides, as the archive hashes every byte on both:
// tar_sha256_ratio is the time of all three over the archive's.
void againstTarPipe(benchmark::State& state, bool hashed) {
  guarded(state, [&] {
    const fs::path received = files_bench::scratch() / "received";
    const fs::path untarred = files_bench::scratch() / "untarred";
    double archiveSeconds = 0;
    double tarSeconds = 0;
    double sha256Seconds = 0;
    auto timed = [](auto&& body) {
      const auto start = std::chrono::steady_clock::now();
      body();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
      state.PauseTiming();
      freshFolder(received);
      freshFolder(untarred);
      state.ResumeTiming();
      archiveSeconds += timed([&] {
        if (!archiveRoundTrip(received)) state.SkipWithError("summaries differ");
      });
      tarSeconds += timed([&] { tarPipe(untarred); });
      if (hashed) {
        sha256Seconds += timed([&] {
          sha256sumOf(tree());
          sha256sumOf(untarred);
        });
      }
    }
    fs::remove_all(received);
    fs::remove_all(untarred);
    const double runs = static_cast<double>(state.iterations());
    state.counters["archive_ms"] = archiveSeconds * 1000 / runs;
    state.counters["tar_ms"] = tarSeconds * 1000 / runs;
    state.counters["tar_ratio"] = archiveSeconds > 0 ? tarSeconds / archiveSeconds : 0;
    if (hashed) {
      state.counters["sha256sum_ms"] = sha256Seconds * 1000 / runs;
      state.counters["tar_sha256_ratio"] = archiveSeconds > 0 ? (tarSeconds + sha256Seconds) / archiveSeconds : 0;
    }
  });
}

void BM_ArchiveAgainstTarPipe(benchmark::State& state) { againstTarPipe(state, false); }
void BM_ArchiveAgainstTarPipeAndSha256sum(benchmark::State& state) { againstTarPipe(state, true); }

void BM_TarPipe(benchmark::State& state) {
  guarded(state, [&] {
    const fs::path target = files_bench::scratch() / "untarred";
    for (auto _ : state) {
      state.PauseTiming();
      freshFolder(target);
      state.ResumeTiming();
      tarPipe(target);
    }
    fs::remove_all(target);
    state.SetBytesProcessed(state.iterations() * treeBytes());
  });
}

// Each side alone, as on two computers: the writer into a null sink, the reader from memory.
std::vector<std::uint8_t>& encodedTree() {
  static std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(treeBytes()) + (8 << 20));
    RemoteFileCancellation owner;
    const auto plan = SharedArchivePlan::scan(tree().string(), SharedArchiveLimits::standard(), owner);
    SharedArchiveCodec().encode(plan, owner,
                                [&](std::span<const std::uint8_t> c) { out.insert(out.end(), c.begin(), c.end()); });
    return out;
  }();
  return bytes;
}

void BM_ArchiveWriteOnly(benchmark::State& state) {
  guarded(state, [&] {
    for (auto _ : state) {
      RemoteFileCancellation owner;
      const auto plan = SharedArchivePlan::scan(tree().string(), SharedArchiveLimits::standard(), owner);
      std::size_t total = 0;
      SharedArchiveCodec().encode(plan, owner, [&](std::span<const std::uint8_t> c) { total += c.size(); });
      benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * treeBytes());
  });
}

void BM_ArchiveReadOnly(benchmark::State& state) {
  guarded(state, [&] {
    const fs::path target = files_bench::scratch() / "read-only";
    encodedTree();
    std::optional<MemoryChunkSource> source;  // made and freed (1 GiB) outside the timing
    for (auto _ : state) {
      state.PauseTiming();
      source.reset();
      fs::remove_all(target);
      fs::create_directory(target);
      source.emplace(encodedTree(), std::vector<std::size_t>{65536});
      state.ResumeTiming();
      SharedArchiveCodec().decode(*source, target, SharedArchiveLimits::standard(), RemoteFileCancellation());
    }
    source.reset();  // the timing ended with the loop
    fs::remove_all(target);
    state.SetBytesProcessed(state.iterations() * treeBytes());
  });
}

void BM_TarCreateOnly(benchmark::State& state) {
  guarded(state, [&] {
    for (auto _ : state)
      files_bench::run("tar -C '" + tree().string() +
                       "' -cf - . | cat >/dev/null");  // tar skips reading when it writes to /dev/null itself
    state.SetBytesProcessed(state.iterations() * treeBytes());
  });
}

void BM_TarExtractOnly(benchmark::State& state) {
  guarded(state, [&] {
    const fs::path archive = files_bench::scratch() / "tree.tar";
    const fs::path target = files_bench::scratch() / "untarred-only";
    files_bench::run("tar -C '" + tree().string() + "' -cf '" + archive.string() + "' .");
    for (auto _ : state) {
      state.PauseTiming();
      fs::remove_all(target);
      fs::create_directory(target);
      state.ResumeTiming();
      files_bench::run("tar -C '" + target.string() + "' -xf '" + archive.string() + "'");
    }
    fs::remove_all(target);
    fs::remove(archive);
    state.SetBytesProcessed(state.iterations() * treeBytes());
  });
}

}  // namespace

BENCHMARK(BM_ArchiveWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarCreateOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarExtractOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveWriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveAgainstTarPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ArchiveAgainstTarPipeAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
