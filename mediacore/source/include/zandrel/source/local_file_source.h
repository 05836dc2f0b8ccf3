#pragma once
// The byte source of a local file: one positional read per request, or reads through the
// mounted-file reader thread when the file lies on a network file system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/source/byte_source.h"
#include "zandrel/source/mounted_file_reader.h"

namespace zandrel {

// Decides whether an open file lies on a network path. The default asks the file system
// type of the descriptor (NFS, SMB/CIFS, AFS, 9P, Ceph, FUSE network mounts) and treats
// paths beginning with two slashes as network paths.
using NetworkPathProbe = std::function<bool(const std::string& path, int fd)>;
bool is_network_path(const std::string& path, int fd);

class LocalFileSource final : public ByteSource {
 public:
  LocalFileSource(std::shared_ptr<MountedFileReader> reader, std::string path, CancelToken token, int fd,
                  uint64_t size);
  ~LocalFileSource() override;

  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) override;
  std::optional<CancelToken> cancel_token() override { return token_.clone(); }
  std::optional<uint64_t> size() override { return size_; }
  bool is_seekable() override { return true; }
  void cancel() override { token_.cancel(); }

  const std::string& path() const { return path_; }
  bool has_reader() const { return reader_ != nullptr; }

 private:
  SourceResult<size_t> positional_read(uint64_t offset, uint8_t* dst, size_t len);

  std::shared_ptr<MountedFileReader> reader_;
  std::string path_;
  CancelToken token_;
  int fd_;
  uint64_t size_;
};

// Regular files only: a FIFO, socket or device is refused with "Illegal seek" without waiting
// for a writer.
SourceResult<std::shared_ptr<LocalFileSource>> open_local_file(std::string path, CancelToken token,
                                                               const NetworkPathProbe& probe = is_network_path);

}  // namespace zandrel
