#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

#include "common/temp_dir.h"

namespace velmora::test {

struct TreeEntry {
  bool directory;
  std::string content;
  long long mtimeMs;
  bool operator==(const TreeEntry&) const = default;
};

// Every entry below root with its kind, bytes and modification time in milliseconds.
inline std::map<std::string, TreeEntry> snapshotTree(const std::filesystem::path& root, bool withTimes = true) {
  std::map<std::string, TreeEntry> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const bool directory = S_ISDIR(st.st_mode);
    out[entry.path().lexically_relative(root).string()] = {
        directory, directory ? std::string() : testing_support::readFile(entry.path()),
        directory || !withTimes ? 0 : st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000};
  }
  return out;
}

}  // namespace velmora::test
