#pragma once

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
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
  // As statx of the entry itself (links not followed) reported them while listing.
  std::uint32_t mode = 0;
  std::uint64_t links = 0;
  struct statx status {};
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

// A directory reached without links (an O_PATH descriptor unless flags say O_RDONLY), or -1.
int openDirectoryPath(const std::filesystem::path& path, int flags = O_PATH);
// Creates and opens for writing a new file `name` directly inside the directory descriptor;
// `shown` names it in an error (only a failure pays for building the path).
int createExclusiveFileAt(int directoryFd, const std::string& name,
                          const std::function<std::filesystem::path()>& shown);

// Creates a new directory named prefix + random suffix inside parent; returns its path.
std::filesystem::path createUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix);
// A fresh random suffix of the form createUniqueDirectory puts after its prefix, and the test
// for one.
std::string uniqueSuffix();
bool isUniqueSuffix(std::string_view text);

// The names in a directory (a descriptor opened for reading), without looking at the entries.
std::vector<std::string> listNames(int directoryFd);

// Positioned reads into `size` bytes at `buffer` until they are full or the file ends (EINTR
// retried): the count read, short only at the end of the file, or -1 with errno set.
long long readFullyAt(int fd, char* buffer, std::size_t size, std::int64_t offset);

// Owns one descriptor and closes it.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Which object a descriptor or a directory entry is.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> identityOf(int fd);
// The entry `name` directly inside the directory, itself and not what a link points at.
std::optional<Identity> identityAt(int directoryFd, const std::string& name);

// The directory `name` directly inside parentFd, opened with O_NOFOLLOW so that a link there is
// refused (flags: O_PATH to hold it, O_RDONLY to list it). With create set, a missing one is made
// first with mkdirat relative to that same parent. -1 with errno set when refused.
int openDirectoryAt(int parentFd, const std::string& name, bool create, int flags);

// Removes everything inside the directory (a descriptor opened for reading), relative to the
// descriptors it opens level by level: a link, wherever it appears or is swapped in, is removed
// as itself and never followed. `shown` names the directory in errors.
// Throws std::filesystem::filesystem_error.
void removeContents(int directoryFd, const std::filesystem::path& shown);
// Removes the directory `name` inside parentFd with everything in it the same way; nothing when
// it is gone already. A link or file found under that name is left alone.
void removeTreeAt(int parentFd, const std::string& name, const std::filesystem::path& shown);
// The same for a directory already held open for reading as directoryFd: it is emptied, and the
// name removed only while it is still that directory.
void removeHeldDirectory(int parentFd, const std::string& name, int directoryFd, const std::filesystem::path& shown);

}  // namespace velmora::safe_fs
