#include "files/local_tree_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_transfer_names.h"

namespace velmora::local_copy {

namespace {

// Large enough that the per-call cost vanishes, small enough that a cancellation is seen soon.
constexpr std::size_t kChunk = 8u << 20;
constexpr std::size_t kBuffer = 1u << 20;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool kernelCannotCopy(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF;
}

void writeAll(int to, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(to, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) fail("write");
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

std::int64_t copyBuffered(int from, int to, const RemoteFileCancellation& cancellation, std::int64_t copied) {
  std::vector<char> buffer(kBuffer);
  for (;;) {
    cancellation.throwIfCancelled();
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read");
    if (got == 0) return copied;
    writeAll(to, buffer.data(), static_cast<std::size_t>(got));
    copied += got;
  }
}

}  // namespace

std::int64_t copyBytes(int from, int to, const RemoteFileCancellation& cancellation) {
  std::int64_t copied = 0;
  for (;;) {
    cancellation.throwIfCancelled();
    const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
    if (moved > 0) {
      copied += moved;
      continue;
    }
    if (moved == 0) return copied;
    if (errno == EINTR) continue;
    // Only before the first byte: the file positions are still where the buffered copy starts.
    if (copied == 0 && kernelCannotCopy(errno)) return copyBuffered(from, to, cancellation, 0);
    fail("copy");
  }
}

bool copyFileAt(int sourceDirectory, const std::string& name, int destinationDirectory,
                const RemoteFileCancellation& cancellation) {
  safe_fs::Descriptor from(::openat(sourceDirectory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!from) {
    if (errno == ENOENT || errno == ELOOP) return false;
    fail("open");
  }
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) fail("stat");
  if (!S_ISREG(status.st_mode)) return false;
  safe_fs::Descriptor to(
      ::openat(destinationDirectory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!to) fail("create");
  copyBytes(from.get(), to.get(), cancellation);
  return true;
}

void copyTree(int sourceDirectory, int destinationDirectory, const RemoteFileCancellation& cancellation, int depth) {
  if (depth > kMaxDepth) throw RemoteFilesFailure(kTooDeepMessage);
  for (const safe_fs::DirectoryEntry& entry : safe_fs::listDirectoryFd(sourceDirectory)) {
    cancellation.throwIfCancelled();
    if (!sharedTransferComponent(entry.name)) continue;
    if (entry.kind == safe_fs::EntryKind::file) {
      copyFileAt(sourceDirectory, entry.name, destinationDirectory, cancellation);
    } else if (entry.kind == safe_fs::EntryKind::directory) {
      if (depth + 1 > kMaxDepth) throw RemoteFilesFailure(kTooDeepMessage);
      safe_fs::Descriptor source(safe_fs::openDirectoryAt(sourceDirectory, entry.name, false, O_RDONLY));
      if (!source) continue;  // gone, or swapped for a link since the listing
      if (::mkdirat(destinationDirectory, entry.name.c_str(), 0777) != 0) fail("create directory");
      safe_fs::Descriptor destination(safe_fs::openDirectoryAt(destinationDirectory, entry.name, false, O_RDONLY));
      if (!destination) fail("open directory");
      copyTree(source.get(), destination.get(), cancellation, depth + 1);
    }
  }
}

bool directoryWithin(int directory, const safe_fs::Identity& ancestor) {
  safe_fs::Descriptor current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!current) fail("duplicate");
  std::optional<safe_fs::Identity> here = safe_fs::identityOf(current.get());
  // A path has at most PATH_MAX / 2 levels; the bound only guards against a looping file system.
  for (int level = 0; here && level < 4096; ++level) {
    if (*here == ancestor) return true;
    safe_fs::Descriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) fail("open parent");
    const std::optional<safe_fs::Identity> above = safe_fs::identityOf(parent.get());
    if (!above || *above == *here) return false;  // the root is its own parent
    current = std::move(parent);
    here = above;
  }
  return false;
}

}  // namespace velmora::local_copy
