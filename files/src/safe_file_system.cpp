#include "files/safe_file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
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

int openDirectoryPath(const std::filesystem::path& path) { return openDirectoryNoLinks(path, O_PATH); }

int createExclusiveFileAt(int directoryFd, const std::filesystem::path& parent, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    throwErrno("create file", parent / name);
  }
  const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno("create file", parent / name);
  return fd;
}

std::vector<DirectoryEntry> listDirectoryFd(int directoryFd) {
  int fd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "list directory");
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "list directory");
  }
  ::rewinddir(dir);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int error = errno;
        ::closedir(dir);
        throw std::system_error(error, std::generic_category(), "list directory");
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      int error = errno;
      ::closedir(dir);
      throw std::system_error(error, std::generic_category(), "list directory");
    }
    entries.push_back({std::move(name), kindFromMode(st.st_mode), st.st_mode, st.st_nlink});
  }
  ::closedir(dir);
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

std::filesystem::path createUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      throwErrno("create directory", parent);
    }
    std::string name = prefix;
    for (unsigned char r : random) name.push_back(kAlphabet[r % 36]);
    std::filesystem::path path = parent / name;
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) throwErrno("create directory", path);
  }
  errno = EEXIST;
  throwErrno("create directory", parent);
}

}  // namespace velmora::safe_fs
