#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "files/remote_file_cancellation.h"

namespace velmora {

// Random access to the bytes of one remote media file, as the loopback stream proxy reads it:
// the LAN road first, else the peer-to-peer road. Each call ends soon after its cancellation
// fires, with RemoteFileCancelled.
class RemoteMediaSource {
 public:
  virtual ~RemoteMediaSource() = default;
  // Completes once a road can read; fails with RemoteFileCancelled, RemoteFileIntegrityFailure
  // (the file is no longer the listed one) or another failure (no road).
  virtual QCoro::Task<void> prepare(std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  // Exactly `length` bytes at `offset`, after prepare succeeded; 0 < length <= 524,288 and
  // offset + length <= the file's size.
  virtual QCoro::Task<QByteArray> read(std::int64_t offset, std::int64_t length,
                                       std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  // Cancels everything and releases the roads.
  virtual QCoro::Task<void> close() = 0;
};

}  // namespace velmora
