#include "files/safe_file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace velmora::safe_fs {

namespace {

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

EntryKind kindFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

// Calls each(name, d_type) for every entry but "." and "..", from the start of the directory:
// getdents64 on the caller's descriptor itself, since a duplicate for a DIR stream shares its
// position anyway and cost four more calls per directory listed.
template <typename Each>
void forEachName(int directoryFd, const std::filesystem::path& shown, Each each) {
  if (::lseek(directoryFd, 0, SEEK_SET) < 0) throwErrno("list directory", shown);
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(directoryFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwErrno("list directory", shown);
    if (got == 0) return;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      each(entry->d_name, entry->d_type);
    }
  }
}

int openDirectoryNoLinks(const std::filesystem::path& path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

}  // namespace

std::optional<EntryKind> kindOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    return std::nullopt;
  }
  return kindFromMode(st.st_mode);
}

std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path out = std::filesystem::absolute(path).lexically_normal();
  std::string text = out.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool isRealDirectory(const std::filesystem::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return false;
  // The normalised absolute path opened without following any link is the directory whose
  // resolved path equals its path: one call instead of a realpath walk.
  const int fd = openDirectoryNoLinks(normalised(path), O_PATH);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int openDirectoryPath(const std::filesystem::path& path, int flags) { return openDirectoryNoLinks(path, flags); }

long long readFullyAt(int fd, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd, buffer + filled, size - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(filled);
}

int createExclusiveFileAt(int directoryFd, const std::string& name,
                          const std::function<std::filesystem::path()>& shown) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    throwErrno("create file", shown());
  }
  const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno("create file", shown());
  return fd;
}

std::vector<DirectoryEntry> listDirectoryFd(int directoryFd) {
  std::vector<DirectoryEntry> entries;
  forEachName(directoryFd, "", [&](const char* name, unsigned char) {
    struct statx st {};
    if (::statx(directoryFd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) != 0) {
      if (errno == ENOENT) return;  // removed while listing
      throwErrno("list directory", name);
    }
    entries.push_back({name, kindFromMode(st.stx_mode), st.stx_mode, st.stx_nlink, st});
  });
  return entries;
}

std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& directory) {
  int fd = openDirectoryNoLinks(directory, O_RDONLY);
  if (fd < 0) throwErrno("list directory", directory);
  try {
    auto entries = listDirectoryFd(fd);
    ::close(fd);
    return entries;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

bool renameSharedPathExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

int createExclusiveFile(const std::filesystem::path& parent, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    throwErrno("create file", parent / name);
  }
  int dirFd = openDirectoryNoLinks(parent, O_PATH);
  if (dirFd < 0) throwErrno("create file", parent / name);
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  int error = errno;
  ::close(dirFd);
  if (fd < 0) {
    errno = error;
    throwErrno("create file", parent / name);
  }
  return fd;
}

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 12;

// Directory entries by name and d_type.
std::vector<std::pair<std::string, unsigned char>> entryNames(int directoryFd, const std::filesystem::path& shown) {
  std::vector<std::pair<std::string, unsigned char>> names;
  forEachName(directoryFd, shown, [&](const char* name, unsigned char type) { names.emplace_back(name, type); });
  return names;
}

// A tree deeper than this is not one this layer made; its removal fails instead of holding
// a descriptor per level without bound.
constexpr int kMaxRemovalDepth = 256;

void removeContentsAt(int directoryFd, const std::filesystem::path& shown, int depth) {
  if (depth > kMaxRemovalDepth) {
    errno = ELOOP;
    throwErrno("remove directory", shown);
  }
  // Entries swapped while a pass runs (a directory for a link, say) are met again by the next.
  for (int pass = 0; pass < 8; ++pass) {
    const auto names = entryNames(directoryFd, shown);
    bool settled = true;
    for (const auto& [name, type] : names) {
      if (type == DT_DIR || type == DT_UNKNOWN) {
        Descriptor child(openDirectoryAt(directoryFd, name, false, O_RDONLY));
        if (child) {
          removeContentsAt(child.get(), shown / name, depth + 1);
          child.reset();
          if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
          if (errno == ENOTEMPTY || errno == EEXIST) {  // refilled meanwhile
            settled = false;
            continue;
          }
          // ENOTDIR: a link took its place after it was emptied; removed below as itself.
          if (errno != ENOTDIR) throwErrno("remove directory", shown / name);
        } else if (errno == ENOENT) {
          continue;
        } else if (errno != ENOTDIR && errno != ELOOP) {
          throwErrno("remove directory", shown / name);
        }
      }
      if (::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) throwErrno("remove file", shown / name);
      settled = false;  // a directory took its place
    }
    if (settled) return;
  }
  errno = ENOTEMPTY;
  throwErrno("remove directory", shown);
}

}  // namespace

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<Identity> identityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> identityAt(int directoryFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

int openDirectoryAt(int parentFd, const std::string& name, bool create, int flags) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  bool made = false;
  for (;;) {
    const int fd = ::openat(parentFd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT || !create || made) return -1;
    // A racing creator is as good; what is there is opened and checked like anything else.
    if (::mkdirat(parentFd, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    made = true;
  }
}

void removeContents(int directoryFd, const std::filesystem::path& shown) { removeContentsAt(directoryFd, shown, 0); }

void removeTreeAt(int parentFd, const std::string& name, const std::filesystem::path& shown) {
  Descriptor directory(openDirectoryAt(parentFd, name, false, O_RDONLY));
  if (!directory) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    throwErrno("remove directory", shown);
  }
  removeHeldDirectory(parentFd, name, directory.get(), shown);
}

void removeHeldDirectory(int parentFd, const std::string& name, int directoryFd, const std::filesystem::path& shown) {
  removeContentsAt(directoryFd, shown, 0);
  // Only the directory that was emptied: something else put under the name meanwhile stays.
  if (identityAt(parentFd, name) != identityOf(directoryFd)) return;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwErrno("remove directory", shown);
}

bool isUniqueSuffix(std::string_view text) {
  if (text.size() != kSuffixLength) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::vector<std::string> listNames(int directoryFd) {
  std::vector<std::string> names;
  for (auto& [name, type] : entryNames(directoryFd, "")) names.push_back(std::move(name));
  return names;
}

std::string uniqueSuffix() {
  unsigned char random[kSuffixLength];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw std::system_error(errno, std::generic_category(), "random suffix");
  }
  std::string suffix;
  for (unsigned char r : random) suffix.push_back(kAlphabet[r % 36]);
  return suffix;
}

std::filesystem::path createUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = parent / (prefix + uniqueSuffix());
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) throwErrno("create directory", path);
  }
  errno = EEXIST;
  throwErrno("create directory", parent);
}

}  // namespace velmora::safe_fs
