#pragma once

#include <memory>
#include <stdexcept>

#include <QFile>
#include <QIODevice>
#include <QString>

namespace velmora {

// The file changed (size or modification time) while it was being uploaded.
class FileChangedDuringUpload : public std::runtime_error {
 public:
  FileChangedDuringUpload() : std::runtime_error("文件在上传过程中发生变化") {}
};

// A file's bytes, read as they are sent. After the last byte the file's status is read again;
// when its size or modification time differs from the reference taken at open, the stream
// fails instead of ending, so the receiver never gets a complete file that was not the one
// checked.
class VerifiedUploadStream : public QIODevice {
 public:
  // Opens the file (without following a final link) and takes the reference status. Throws
  // std::system_error when it cannot be opened.
  static std::shared_ptr<VerifiedUploadStream> open(const QString& path);
  // Opens `relative` beneath the folder `root` as one descriptor that serves from the check to
  // the last byte: no component of `relative` may be a symbolic link or lead out of `root`
  // (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), `root` itself must be a folder and
  // not a link, and the target must be a regular file (a FIFO is refused without blocking). Its
  // fstat at open is the reference status. Throws std::system_error when any of that fails.
  static std::shared_ptr<VerifiedUploadStream> openBeneath(const std::string& root, const std::string& relative);

  bool isSequential() const override { return false; }
  qint64 size() const override { return size_; }
  bool seek(qint64 pos) override;
  bool changed() const { return changed_; }
  // The reference status taken at open: the modification time in nanoseconds and in whole
  // microseconds since the epoch (as the manifest publishes it).
  qint64 modifiedNanos() const { return mtimeNs_; }
  qint64 modifiedMicros() const;

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  VerifiedUploadStream(int fd, qint64 size, qint64 mtimeNs);
  // Takes the descriptor: checks it is a regular file, drops O_NONBLOCK, takes the reference.
  static std::shared_ptr<VerifiedUploadStream> adopt(int fd);
  bool stillTheSame() const;

  std::unique_ptr<QFile> file_;
  qint64 size_;
  qint64 mtimeNs_;
  bool changed_ = false;
};

}  // namespace velmora
