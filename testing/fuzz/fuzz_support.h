#pragma once

// Shared by the libFuzzer harnesses. scripts/fuzz first runs each harness with
// VELMORA_FUZZ_WRITE_SEEDS=<dir>: the harness then writes its seeds (built from the same cases
// as its reader's tests) into that folder and exits, so no corpus is committed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fuzz {

class Seeds {
 public:
  explicit Seeds(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  void add(std::string_view bytes) {
    std::ofstream(folder_ / ("seed-" + std::to_string(count_++)), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void add(std::span<const std::uint8_t> bytes) {
    add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The same bytes behind a one-byte prefix (a harness's selector or split byte).
  void add(std::uint8_t prefix, std::string_view bytes) {
    add(std::string(1, static_cast<char>(prefix)) + std::string(bytes));
  }
  int count() const { return count_; }

 private:
  std::filesystem::path folder_;
  int count_ = 0;
};

// Call from LLVMFuzzerInitialize: writes the seeds and exits when scripts/fuzz asks for them.
inline void writeSeedsIfAsked(const std::function<void(Seeds&)>& write) {
  const char* folder = std::getenv("VELMORA_FUZZ_WRITE_SEEDS");
  if (!folder || !*folder) return;
  Seeds seeds(folder);
  write(seeds);
  std::exit(0);
}

// Cuts `bytes` into pieces whose lengths cycle through `pattern` (1..255 each; 0 means the
// rest in one piece), so that the same stream is also tried in odd splits.
inline std::vector<std::string_view> splitBy(std::string_view bytes, std::span<const std::uint8_t> pattern) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < bytes.size()) {
    std::size_t length = bytes.size() - at;
    if (!pattern.empty()) {
      const std::uint8_t step = pattern[next++ % pattern.size()];
      if (step != 0 && step < length) length = step;
    }
    pieces.push_back(bytes.substr(at, length));
    at += length;
  }
  return pieces;
}

// A harness with several readers picks one by the first byte and hands it the bytes after it;
// the readers are listed in the order of the selector values its seeds use as prefixes.
using Reader = void (*)(const std::string& rest);
template <std::size_t N>
inline void runPicked(const std::uint8_t* data, std::size_t size, const Reader (&readers)[N]) {
  if (size == 0) return;
  readers[data[0] % N](std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
}

// Stops the run with a message when a harness's own check fails: libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

}  // namespace velmora::fuzz
