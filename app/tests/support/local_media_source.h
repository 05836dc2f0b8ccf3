#pragma once

// Another device's media file as a playback's sources deliver it, read from a local copy; what
// the playback did with them is kept in a log the test reads.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "application/remote_files/remote_media_source.h"

namespace velmora::test_support {

struct LocalMediaLog {
  std::function<bool()> isCurrent;  // the playback's, when the test keeps it
  int reads = 0;
  bool closed = false;
};

class LocalMediaSource : public RemoteMediaSource {
 public:
  // `failure`: what finding a road fails with, when it does.
  LocalMediaSource(std::filesystem::path file, std::shared_ptr<LocalMediaLog> log, std::exception_ptr failure = nullptr)
      : file_(std::move(file)), log_(std::move(log)), failure_(std::move(failure)) {}
  QCoro::Task<void> prepare(std::shared_ptr<RemoteFileCancellation> cancellation) override {
    cancellation->throwIfCancelled();
    if (failure_) std::rethrow_exception(failure_);
    co_return;
  }
  QCoro::Task<QByteArray> read(std::int64_t offset, std::int64_t length,
                               std::shared_ptr<RemoteFileCancellation> cancellation) override {
    cancellation->throwIfCancelled();
    ++log_->reads;
    std::ifstream in(file_, std::ios::binary);
    in.seekg(offset);
    QByteArray bytes(static_cast<qsizetype>(length), '\0');
    in.read(bytes.data(), length);
    co_return bytes;
  }
  QCoro::Task<void> close() override {
    log_->closed = true;
    co_return;
  }

 private:
  std::filesystem::path file_;
  std::shared_ptr<LocalMediaLog> log_;
  std::exception_ptr failure_;
};

}  // namespace velmora::test_support
