#include "zandrel/source/mounted_file_reader.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "zandrel/shared/thread_names.h"

namespace zandrel {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(5);

SourceError reader_exited() {
  return SourceError::io_error(std::make_error_code(std::errc::broken_pipe), "mounted-file reader exited");
}

}  // namespace

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceResult<size_t> FdFile::pread(uint64_t offset, uint8_t* dst, size_t len) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
  for (;;) {
    ssize_t n = ::pread(fd_, dst, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return SourceError::io_error(std::error_code(errno, std::system_category()));
  }
}

SourceResult<std::shared_ptr<MountedFileReader>> start_mounted_reader(std::unique_ptr<PositionalFile> file) {
  auto [tx, rx] = bounded_channel<MountedReadRequest>(1);
  try {
    std::thread t = start_named_thread(kMountThreadName, [rx = std::move(rx), file = std::move(file)]() mutable {
      for (;;) {
        auto req = rx.recv();
        if (!req) break;                          // every sender is gone
        if (req->token.is_cancelled()) continue;  // the caller notices the cancellation itself
        MountedAnswer answer;
        answer.bytes.assign(req->length, 0);
        auto r = file->pread(req->offset, answer.bytes.data(), req->length);
        if (r.ok()) {
          answer.bytes.resize(std::min(req->length, r.value()));
        } else {
          answer.bytes.clear();
          answer.error = r.error().io;
        }
        req->reply.try_send(answer);  // a caller that went away drops the answer
      }
      rx.reset();
      file.reset();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return SourceError::io_error(e.code());
  }
  return std::make_shared<MountedFileReader>(std::move(tx));
}

SourceResult<size_t> mounted_read(const MountedFileReader& reader, uint64_t offset, uint8_t* dst, size_t len,
                                  const CancelToken& token) {
  size_t chunk = std::min(len, kMountedReadChunk);
  auto [reply_tx, reply_rx] = bounded_channel<MountedAnswer>(1);
  MountedReadRequest req{std::move(reply_tx), token.clone(), offset, chunk};
  for (;;) {
    if (token.is_cancelled()) return SourceError::cancelled();
    auto err = reader.requests().try_send(req);
    if (!err) break;
    if (*err == SendError::Disconnected) return reader_exited();
    std::this_thread::sleep_for(kSlice);
  }
  for (;;) {
    if (token.is_cancelled()) return SourceError::cancelled();
    RecvError rerr{};
    auto answer = reply_rx.recv_timeout(kSlice, &rerr);
    if (!answer) {
      if (rerr == RecvError::Timeout) continue;
      if (token.is_cancelled()) return SourceError::cancelled();
      return reader_exited();
    }
    if (token.is_cancelled()) return SourceError::cancelled();
    if (answer->error) return SourceError::io_error(*answer->error);
    size_t n = std::min(answer->bytes.size(), len);
    if (n) std::memcpy(dst, answer->bytes.data(), n);
    return n;
  }
}

}  // namespace zandrel
