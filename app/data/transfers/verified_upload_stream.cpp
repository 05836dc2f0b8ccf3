#include "data/transfers/verified_upload_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace velmora {
namespace {

qint64 mtimeOf(const struct stat& st) {
  return static_cast<qint64>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::shared_ptr<VerifiedUploadStream> VerifiedUploadStream::open(const QString& path) {
  int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the file");
  return adopt(fd);
}

std::shared_ptr<VerifiedUploadStream> VerifiedUploadStream::openBeneath(const std::string& root,
                                                                        const std::string& relative) {
  if (relative.empty() || relative.front() == '/') {
    throw std::system_error(EINVAL, std::generic_category(), "not a relative path");
  }
  const int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) throw std::system_error(errno, std::generic_category(), "cannot open the share folder");
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  const int error = errno;
  ::close(folder);
  if (fd < 0) throw std::system_error(error, std::generic_category(), "cannot open the file beneath the share");
  return adopt(static_cast<int>(fd));
}

std::shared_ptr<VerifiedUploadStream> VerifiedUploadStream::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "not a regular file");
  }
  // Reads of a regular file never block; the flag only kept FIFOs from hanging the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::shared_ptr<VerifiedUploadStream> stream(
      new VerifiedUploadStream(fd, static_cast<qint64>(st.st_size), mtimeOf(st)));
  stream->QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  return stream;
}

qint64 VerifiedUploadStream::modifiedMicros() const {
  // Floor division: times before the epoch keep the manifest's whole-microsecond reading.
  qint64 micros = mtimeNs_ / 1000;
  if (mtimeNs_ % 1000 < 0) --micros;
  return micros;
}

VerifiedUploadStream::VerifiedUploadStream(int fd, qint64 size, qint64 mtimeNs)
    : file_(std::make_unique<QFile>()), size_(size), mtimeNs_(mtimeNs) {
  file_->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
}

bool VerifiedUploadStream::stillTheSame() const {
  struct stat st {};
  if (::fstat(static_cast<int>(file_->handle()), &st) != 0) return false;
  return static_cast<qint64>(st.st_size) == size_ && mtimeOf(st) == mtimeNs_;
}

bool VerifiedUploadStream::seek(qint64 pos) {
  if (pos < 0 || pos > size_ || !file_->seek(pos)) return false;
  return QIODevice::seek(pos);
}

qint64 VerifiedUploadStream::readData(char* data, qint64 maxSize) {
  if (changed_) return -1;
  qint64 position = pos();
  qint64 left = size_ - position;
  if (left <= 0) {
    if (!stillTheSame()) {
      changed_ = true;
      setErrorString(QStringLiteral("文件在上传过程中发生变化"));
      return -1;
    }
    return 0;
  }
  if (file_->pos() != position) file_->seek(position);
  qint64 n = file_->read(data, std::min(maxSize, left));
  if (n <= 0) {
    // Shorter than at the start: it shrank while being sent.
    changed_ = true;
    setErrorString(QStringLiteral("文件在上传过程中发生变化"));
    return -1;
  }
  // The check runs as the last byte goes out, so a change can still fail the upload.
  if (position + n == size_ && !stillTheSame()) {
    changed_ = true;
    setErrorString(QStringLiteral("文件在上传过程中发生变化"));
    return -1;
  }
  return n;
}

}  // namespace velmora
