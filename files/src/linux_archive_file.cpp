#include "files/linux_archive_file.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "files/remote_files_failure.h"

namespace velmora {

namespace {

[[noreturn]] void refuse() { throw RemoteFilesFailure(kUnsafePathMessage); }

int openat2Retry(int dirFd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
}

bool statxOf(int fd, struct statx& info) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &info) == 0;
}

// The entry itself: a link there is reported as a link.
bool statxAt(int dirFd, const char* path, struct statx& info) {
  return ::statx(dirFd, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &info) == 0;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A servable entry of the kind the caller asked for.
bool acceptable(const struct statx& info, bool directory) {
  return ArchiveSourceFile::serves(info.stx_mode, info.stx_nlink) && S_ISDIR(info.stx_mode) == directory;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ArchiveSourceFile> ArchiveSourceFile::open(const std::filesystem::path& path, bool directory) {
  return LinuxArchiveFile::open(path, directory);
}

bool ArchiveSourceFile::serves(std::uint32_t mode, std::uint64_t links) {
  if (S_ISDIR(mode)) return true;
  // A second link is a second name the share's rules never checked; 0: removed while open.
  return S_ISREG(mode) && links <= 1;
}

FileIdentityStamp ArchiveSourceFile::stampAt(const std::filesystem::path& path, bool directory) {
  return LinuxArchiveFile::pathStamp(path, directory);
}

std::unique_ptr<ArchiveSourceFile> ArchiveSourceFile::openListed(int directoryFd, const std::string& name) {
  return LinuxArchiveFile::openListed(directoryFd, name);
}

std::unique_ptr<LinuxArchiveFile> LinuxArchiveFile::open(const std::filesystem::path& path, bool directory) {
  const std::string& text = path.native();
  if (!path.is_absolute() || text.find('\0') != std::string::npos) refuse();
  return openAt(AT_FDCWD, text.c_str(), directory, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::unique_ptr<LinuxArchiveFile> LinuxArchiveFile::openBeneath(int directoryFd, const std::string& relative,
                                                                bool directory) {
  if (relative.find('\0') != std::string::npos) refuse();
  return openAt(directoryFd, relative.empty() ? "." : relative.c_str(), directory,
                RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
}

std::unique_ptr<LinuxArchiveFile> LinuxArchiveFile::openListed(int directoryFd, const std::string& name) {
  if (!plainName(name)) refuse();
  // The caller's listing looked at the entry; what the open found is checked by the first
  // stamp(), a statx of the descriptor made when the caller asks for it.
  const int fd = openat2Retry(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
  if (fd < 0) refuse();
  return std::unique_ptr<LinuxArchiveFile>(new LinuxArchiveFile(fd, false));
}

std::unique_ptr<LinuxArchiveFile> LinuxArchiveFile::openAt(int dirFd, const char* path, bool directory,
                                                           unsigned long long resolve) {
  // The entry is looked at before it is opened, so a FIFO or device is never opened. A link in
  // a parent that this look-up passed through makes the open below fail; anything swapped in
  // between fails the identity comparison.
  struct statx before {};
  if (!statxAt(dirFd, path, before) || !acceptable(before, directory)) refuse();

  const std::uint64_t kind = directory ? O_DIRECTORY : 0;
  Descriptor file(openat2Retry(dirFd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | kind, resolve));
  if (file.get() < 0) refuse();
  struct statx after {};
  if (!statxOf(file.get(), after) || !acceptable(after, directory) || after.stx_ino != before.stx_ino ||
      after.stx_dev_major != before.stx_dev_major || after.stx_dev_minor != before.stx_dev_minor) {
    refuse();  // replaced between the check and the open
  }
  // O_NONBLOCK does not change reads of a regular file, so it stays set.
  return std::unique_ptr<LinuxArchiveFile>(new LinuxArchiveFile(file.release(), directory, after));
}

FileIdentityStamp LinuxArchiveFile::pathStamp(const std::filesystem::path& path, bool directory) {
  const std::string& text = path.native();
  if (!path.is_absolute() || text.find('\0') != std::string::npos) refuse();
  const int probe =
      openat2Retry(AT_FDCWD, text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0),
                   RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  struct statx info {};
  const bool seen = probe >= 0 && statxOf(probe, info) && acceptable(info, directory);
  // Made by a raw system call, so closed by one: a thread checker that watches libc's close but
  // never saw this descriptor made would take it for whatever had its number before, on another
  // thread.
  if (probe >= 0) ::syscall(SYS_close, probe);
  if (!seen) refuse();
  return stampOf(info);
}

LinuxArchiveFile::~LinuxArchiveFile() { close(); }

FileIdentityStamp LinuxArchiveFile::stampOf(const struct statx& info) {
  FileIdentityStamp s;
  s.changed = info.stx_ctime.tv_sec;
  s.changedFraction = info.stx_ctime.tv_nsec;
  s.inode = static_cast<std::int64_t>(info.stx_ino);
  s.modified = info.stx_mtime.tv_sec;
  s.modifiedFraction = info.stx_mtime.tv_nsec;
  // tv_nsec is never negative, so this is the floor also before 1970.
  s.mtimeMs = info.stx_mtime.tv_sec * 1000 + info.stx_mtime.tv_nsec / 1000000;
  s.size = static_cast<std::int64_t>(info.stx_size);
  s.volume = static_cast<std::int64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
  return s;
}

FileIdentityStamp LinuxArchiveFile::stamp() {
  if (opened_ && fd_ >= 0) return *std::exchange(opened_, std::nullopt);
  struct statx info {};
  if (fd_ < 0 || !statxOf(fd_, info) || !acceptable(info, directory_)) refuse();
  return stampOf(info);
}

bool LinuxArchiveFile::unchangedSince(const FileIdentityStamp& expected) {
  struct statx info {};
  if (fd_ < 0 || directory_ || !statxOf(fd_, info)) return false;
  return S_ISREG(info.stx_mode) && info.stx_nlink == 1 && stampOf(info) == expected;
}

std::size_t LinuxArchiveFile::read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0 || directory_) refuse();
  const std::size_t want = buffer.size() < kBlockSize ? buffer.size() : kBlockSize;
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) refuse();
  }
}

void LinuxArchiveFile::seek(std::int64_t offset) {
  if (fd_ < 0 || directory_ || offset < 0 || ::lseek(fd_, offset, SEEK_SET) < 0) refuse();
}

void LinuxArchiveFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velmora
