#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::safe_fs {

enum class EntryKind { missing, directory, file, link, other };

// The kind of the entry itself (links are not followed); nullopt on a file-system error.
std::optional<EntryKind> kindOf(const std::filesystem::path& path);

// The absolute, lexically normalised form (no "." or "..", no trailing "/").
std::filesystem::path normalised(const std::filesystem::path& path);

// A directory, examined without following links, whose fully resolved path equals its path.
bool isRealDirectory(const std::filesystem::path& path);

struct DirectoryEntry {
  std::string name;
  EntryKind kind;
  // As lstat reported them while listing.
  std::uint32_t mode = 0;
  std::uint64_t links = 0;
};

// Lists one directory in the order the file system yields it, without following links.
// Throws std::system_error when the directory cannot be opened or read.
std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& directory);
std::vector<DirectoryEntry> listDirectoryFd(int directoryFd);

// Renames without ever replacing an existing target (renameat2 RENAME_NOREPLACE).
bool renameSharedPathExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates and opens for writing a new file named `name` directly inside `parent`, which must be
// reached without links; fails with std::system_error when anything exists there.
int createExclusiveFile(const std::filesystem::path& parent, const std::string& name);

// A directory reached without links (O_PATH descriptor), or -1.
int openDirectoryPath(const std::filesystem::path& path);
// Creates and opens for writing a new file `name` directly inside the directory descriptor.
int createExclusiveFileAt(int directoryFd, const std::filesystem::path& parent, const std::string& name);

// Creates a new directory named prefix + random suffix inside parent; returns its path.
std::filesystem::path createUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace velmora::safe_fs
