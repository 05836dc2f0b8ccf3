#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "files/archive_source_file.h"

namespace velmora {

// The Linux form of the verified file access: openat2 with RESOLVE_NO_SYMLINKS, a statx of the
// entry itself (AT_SYMLINK_NOFOLLOW) before the read open so that FIFOs and devices are refused
// without ever being opened (for a listed file, the listing's statx), a statx of the open
// descriptor proving it is that same object, and a statx identity stamp.
class LinuxArchiveFile final : public ArchiveSourceFile {
 public:
  static std::unique_ptr<LinuxArchiveFile> open(const std::filesystem::path& path, bool directory);
  // Opens a path relative to a directory descriptor, never leaving it (RESOLVE_BENEATH).
  static std::unique_ptr<LinuxArchiveFile> openBeneath(int directoryFd, const std::string& relative, bool directory);

  // The stamp of what is at the path now, checked like open() but without opening it for reading.
  static FileIdentityStamp pathStamp(const std::filesystem::path& path, bool directory);

  // A listed file directly inside a directory descriptor (a name without "/"): the open alone,
  // its first stamp() the statx of the descriptor.
  static std::unique_ptr<LinuxArchiveFile> openListed(int directoryFd, const std::string& name);

  ~LinuxArchiveFile() override;

  bool isDirectory() const override { return directory_; }
  FileIdentityStamp stamp() override;
  bool unchangedSince(const FileIdentityStamp& expected) override;
  std::size_t read(std::span<std::uint8_t> buffer) override;
  void seek(std::int64_t offset) override;
  void close() override;
  int descriptor() const override { return fd_; }

  static FileIdentityStamp stampOf(const struct statx& info);

 private:
  LinuxArchiveFile(int fd, bool directory, const struct statx& opened)
      : fd_(fd), directory_(directory), opened_(stampOf(opened)) {}
  LinuxArchiveFile(int fd, bool directory) : fd_(fd), directory_(directory) {}
  static std::unique_ptr<LinuxArchiveFile> openAt(int dirFd, const char* path, bool directory,
                                                  unsigned long long resolve);

  int fd_;
  bool directory_;
  // The stamp taken when the handle was opened, answered by the first stamp() call.
  std::optional<FileIdentityStamp> opened_;
};

}  // namespace velmora
