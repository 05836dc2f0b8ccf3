#pragma once

// What a transfer test compares: the SHA-256 of some bytes, and a folder as its entries (a
// file's digest, or "dir") or its sorted names.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"
#include "files/lan_sha256.h"

namespace velmora::test_support {

inline std::string sha256(const std::string& bytes) {
  LanSha256 sha(std::max<std::size_t>(bytes.size(), 1));
  sha.add(std::string_view(bytes));
  return sha.finish();
}

// A file's digest, read a block at a time (the files may be large).
inline std::string sha256Of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  LanSha256 sha;
  std::vector<char> block(LanSha256::kDefaultBlockSize);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    sha.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  return sha.finish();
}

// Every entry below a folder: a file's digest, or "dir".
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
    entries[relative] = entry.is_directory() ? "dir" : sha256(testing_support::readFile(entry.path()));
  }
  return entries;
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> names(const std::filesystem::path& folder) {
  std::vector<std::string> list;
  if (!std::filesystem::exists(folder)) return list;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    list.push_back(entry.path().filename().string());
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace velmora::test_support
