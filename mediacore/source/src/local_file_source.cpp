#include "zandrel/source/local_file_source.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zandrel {
namespace {

SourceError errno_error() { return SourceError::io_error(std::error_code(errno, std::system_category())); }
// FIFOs, sockets and devices have no length and no positions to read at.
SourceError not_a_file_error() { return SourceError::io_error(std::error_code(ESPIPE, std::system_category())); }

}  // namespace

bool is_network_path(const std::string& path, int fd) {
  if (path.rfind("//", 0) == 0) return true;
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x65735546:  // FUSE (sshfs and other network mounts)
      return true;
    default:
      return false;
  }
}

LocalFileSource::LocalFileSource(std::shared_ptr<MountedFileReader> reader, std::string path, CancelToken token, int fd,
                                 uint64_t size)
    : reader_(std::move(reader)), path_(std::move(path)), token_(std::move(token)), fd_(fd), size_(size) {}

LocalFileSource::~LocalFileSource() {
  reader_.reset();  // ends the reader thread once it has finished a read in progress
  ::close(fd_);
}

SourceResult<size_t> LocalFileSource::positional_read(uint64_t offset, uint8_t* dst, size_t len) {
  if (len == 0) return size_t{0};
  if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
  for (;;) {
    ssize_t n = ::pread(fd_, dst, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errno_error();
  }
}

SourceResult<size_t> LocalFileSource::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  if (token_.is_cancelled()) return SourceError::cancelled();
  if (reader_) return mounted_read(*reader_, offset, dst, len, token_);
  return positional_read(offset, dst, len);
}

SourceResult<size_t> LocalFileSource::read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                         const CancelToken& token) {
  if (token_.is_cancelled() || token.is_cancelled()) return SourceError::cancelled();
  if (reader_) return mounted_read(*reader_, offset, dst, len, token);
  return positional_read(offset, dst, len);
}

SourceResult<std::shared_ptr<LocalFileSource>> open_local_file(std::string path, CancelToken token,
                                                               const NetworkPathProbe& probe) {
  if (token.is_cancelled()) return SourceError::cancelled();
  // open(2) would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos)
    return SourceError::io_error(std::make_error_code(std::errc::invalid_argument));
  // Without O_NONBLOCK a FIFO's open waits for a writer, beyond any cancel.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    struct stat named {};
    // A socket cannot be opened at all; it is refused as the other non-files are.
    if (cause == ENXIO && ::stat(path.c_str(), &named) == 0 && S_ISSOCK(named.st_mode)) return not_a_file_error();
    return SourceError::io_error(std::error_code(cause, std::system_category()));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    auto e = errno_error();
    ::close(fd);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SourceError::io_error(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_a_file_error();
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    auto e = errno_error();
    ::close(fd);
    return e;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!probe(path, fd)) {
    return std::make_shared<LocalFileSource>(nullptr, std::move(path), std::move(token), fd, size);
  }
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    auto e = errno_error();
    ::close(fd);
    return e;
  }
  auto reader = start_mounted_reader(std::make_unique<FdFile>(dup));
  if (!reader.ok()) {
    ::close(fd);  // the reader's file closed the duplicate
    return reader.error();
  }
  return std::make_shared<LocalFileSource>(std::move(reader.value()), std::move(path), std::move(token), fd, size);
}

}  // namespace zandrel
