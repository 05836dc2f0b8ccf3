#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "transport/p2p/p2p_wire_format.h"

namespace velmora {

class RemoteFileCancellation;

// Bytes a source hands to the channel; pieces of it go out as views, so it must stay unchanged.
using P2PBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The three operations an answering transfer gives its source. Both sends fail with
// "传输已结束" once the transfer has ended; binary sends are cut into frames and paced.
struct P2PSendOperations {
  std::function<QCoro::Task<void>(P2PJson)> sendControl;
  std::function<QCoro::Task<void>(P2PBytes)> sendBinary;
  std::function<void(std::int64_t files, std::int64_t bytes)> progress;
};

// What one answering session sends: its first control message and payload through the
// operations, never directly; its final control message is returned for the transfer to send.
class P2PTransferSource {
 public:
  enum class Kind { singleFile, directoryArchive, thumbnailBatch, range };
  virtual ~P2PTransferSource() = default;
  virtual Kind kind() const = 0;
  virtual QString name() const = 0;
  // Fails with RemoteFileCancelled once the token is cancelled.
  virtual QCoro::Task<P2PJson> stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                                      P2PSendOperations operations) = 0;
  // A control message of the receiver meant for the source ("thumbnail_request", "range_read",
  // "range_cancel"); false when the source takes no such message. Throws on an invalid one.
  virtual bool accept(const std::string& type, const P2PJson& message) {
    (void)type;
    (void)message;
    return false;
  }
};

}  // namespace velmora
