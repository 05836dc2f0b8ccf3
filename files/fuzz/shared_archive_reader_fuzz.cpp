// Feeds arbitrary bytes to the folder-archive reader. The first byte picks the chunk size, so
// that every split of the stream is tried. A failure must be a RemoteFilesFailure or a
// file-system error, and nothing may be written outside the staging folder.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of valid archives there and exits.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "files/archive_chunk_source.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_plan.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

fs::path workDirectory;

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void writeSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const fs::path trees = workDirectory / "seed-trees";
  struct Tree {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
  } shapes[] = {
      {"empty", {}, {}},
      {"one-file", {{"a.txt", "hello"}}, {}},
      {"empty-file", {{"e", ""}}, {}},
      {"nested", {{"d/e/f.bin", std::string(70000, 'x')}, {"d/g.txt", "g"}}, {"d/empty"}},
      {"unicode", {{"照片/夏天.jpg", "jpeg"}, {"Ä/ß.txt", "s"}}, {}},
  };
  int index = 0;
  for (const auto& shape : shapes) {
    const fs::path root = trees / shape.name;
    fs::create_directories(root);
    for (const auto& [path, content] : shape.files) writeText(root / path, content);
    for (const auto& folder : shape.folders) fs::create_directories(root / folder);
    RemoteFileCancellation cancellation;
    const auto plan = SharedArchivePlan::scan(root.string(), SharedArchiveLimits::standard(), cancellation);
    for (std::uint8_t split : {0, 3, 200}) {
      std::string bytes(1, static_cast<char>(split));
      SharedArchiveCodec().encode(plan, cancellation, [&](std::span<const std::uint8_t> chunk) {
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      });
      std::ofstream(corpus / ("seed-" + std::to_string(index++)), std::ios::binary) << bytes;
    }
  }
  fs::remove_all(trees);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  workDirectory = base / ("velmora-archive-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(workDirectory);
  if (const char* seeds = std::getenv("VELMORA_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    fs::remove_all(workDirectory);
    std::exit(0);
  }
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(workDirectory, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path staging = workDirectory / "staging";
  fs::remove_all(staging);
  fs::create_directory(staging);
  std::vector<std::size_t> splits;
  if (data[0] != 0) splits.push_back(data[0]);
  MemoryChunkSource source(std::vector<std::uint8_t>(data + 1, data + size), splits);
  RemoteFileCancellation cancellation;
  try {
    SharedArchiveCodec().decode(source, staging, SharedArchiveLimits{16, 8, 1 << 20}, cancellation);
  } catch (const RemoteFilesFailure&) {
  } catch (const std::system_error&) {
  }
  for (const auto& entry : fs::directory_iterator(workDirectory)) {
    if (entry.path() != staging) std::abort();  // wrote outside the staging folder
  }
  return 0;
}
