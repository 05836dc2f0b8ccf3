#pragma once
// Reads of a file on a network path go through one dedicated reader thread, so that a
// stalled read can be abandoned by cancellation while the thread finishes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/byte_source.h"

namespace zandrel {

inline constexpr size_t kMountedReadChunk = 524288;
inline constexpr const char* kMountThreadName = "zandrel-mount-io";

// A file read by absolute offset. The reader thread owns its own one.
class PositionalFile {
 public:
  virtual ~PositionalFile() = default;
  // One read of at most len bytes: the count (0 at or past the end) or the system error.
  virtual SourceResult<size_t> pread(uint64_t offset, uint8_t* dst, size_t len) = 0;
};

// A file descriptor, closed with the object.
class FdFile final : public PositionalFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;
  SourceResult<size_t> pread(uint64_t offset, uint8_t* dst, size_t len) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct MountedAnswer {
  std::vector<uint8_t> bytes;
  std::optional<std::error_code> error;
};

struct MountedReadRequest {
  Sender<MountedAnswer> reply;
  CancelToken token;
  uint64_t offset = 0;
  size_t length = 0;
};

// The sending end of the reader thread's request channel; the thread ends with the last copy.
class MountedFileReader {
 public:
  explicit MountedFileReader(Sender<MountedReadRequest> s) : requests_(std::move(s)) {}
  const Sender<MountedReadRequest>& requests() const { return requests_; }

 private:
  Sender<MountedReadRequest> requests_;
};

// Starts the detached reader thread, which takes over the file.
SourceResult<std::shared_ptr<MountedFileReader>> start_mounted_reader(std::unique_ptr<PositionalFile> file);

SourceResult<size_t> mounted_read(const MountedFileReader& reader, uint64_t offset, uint8_t* dst, size_t len,
                                  const CancelToken& token);

}  // namespace zandrel
