#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace files_bench {

// A scratch folder on tmpfs (/dev/shm when present), removed at exit. FILES_BENCH_DIR overrides.
inline std::filesystem::path scratch() {
  // Never destroyed: the removal at exit runs after static destructors.
  static const std::filesystem::path& path = *new std::filesystem::path([] {
    std::string base = std::getenv("FILES_BENCH_DIR")              ? std::getenv("FILES_BENCH_DIR")
                       : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                   : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/velmora-files-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return std::filesystem::path(pattern);
  }());
  return path;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace files_bench
