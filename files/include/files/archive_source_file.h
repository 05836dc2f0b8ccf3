#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "files/file_identity_stamp.h"

namespace velmora {

// A read-only file or directory opened without following any link, refusing devices, FIFOs,
// sockets and hard-linked files. Every refusal is RemoteFilesFailure(kUnsafePathMessage).
class ArchiveSourceFile {
 public:
  static constexpr std::size_t kBlockSize = 65536;

  virtual ~ArchiveSourceFile() = default;

  // path must be absolute.
  static std::unique_ptr<ArchiveSourceFile> open(const std::filesystem::path& path, bool directory = false);

  // The stamp a fresh open of the path would give, without the read open (re-checks after a read).
  static FileIdentityStamp stampAt(const std::filesystem::path& path, bool directory = false);

  // The file `name` directly inside a directory descriptor that was itself reached without links,
  // as a listing of that directory found it (a servable file): one look-up instead of a walk of
  // the whole path, and no limit on the length of the path above it. A link under that name is
  // refused by the open; the listing's look at the entry is what keeps a FIFO or device from
  // being opened, and one swapped in since is opened without blocking. The handle is checked
  // only by its first stamp() (a statx of the descriptor, refusing anything but a servable file):
  // what is read before it (positioned reads, which a FIFO or terminal refuses) is kept back
  // until then.
  static std::unique_ptr<ArchiveSourceFile> openListed(int directoryFd, const std::string& name);

  // Whether this layer serves an entry of that lstat mode and link count: a directory, or a
  // regular file without a second hard link. Everything that lists what may be fetched (the
  // manifest, archive plans) leaves out what this refuses, so a listed file is a servable one.
  static bool serves(std::uint32_t mode, std::uint64_t links);

  virtual bool isDirectory() const = 0;
  // Checks the handle's kind on every call.
  virtual FileIdentityStamp stamp() = 0;
  // Whether the open file is still a servable file under one name with the stamp `expected`:
  // one statx of the handle, which shows a write, a truncation, a second link, and the file
  // unlinked or renamed (its name replaced by another file), as a changed stamp or link count.
  virtual bool unchangedSince(const FileIdentityStamp& expected) = 0;
  // Reads at most min(buffer size, 65536) bytes; 0 at the end of the file.
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
  virtual void seek(std::int64_t offset) = 0;
  virtual void close() = 0;
  // The descriptor of a directory, for listing it without following links, or of a file, for
  // positioned reads (-1 when closed).
  virtual int descriptor() const = 0;
};

}  // namespace velmora
