#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace velmora {

class Clock;
class RemoteFileCancellation;

// Paces a sender's binary frames by the receiver's acknowledgements and by what the data
// channel still holds. Its one caller is the transfer's sending task, so it has one waiter at
// most; acknowledgements and buffer-low notices wake it early, and it re-checks every 50 ms.
class P2PSendWindow {
 public:
  static constexpr std::int64_t kUnacknowledgedLimit = 786432;
  static constexpr std::int64_t kWideUnacknowledgedLimit = 6291456;
  static constexpr std::int64_t kBufferLimit = 393216;
  static constexpr std::int64_t kWideBufferLimit = 4194304;
  static constexpr std::int64_t kLowThreshold = 196608;
  static constexpr std::int64_t kWideLowThreshold = 1048576;
  static constexpr int kRecheckMs = 50;

  // `bufferedAmount` asks the channel what it holds; the token ends every wait.
  P2PSendWindow(std::function<std::int64_t()> bufferedAmount, std::shared_ptr<RemoteFileCancellation> cancellation,
                Clock& clock);
  ~P2PSendWindow();

  // Returns when n more bytes (1 to one frame) may be sent; fails with RemoteFileCancelled.
  QCoro::Task<void> take(std::int64_t n);
  // True when the acknowledged count advanced (bytes within what was sent and above the last).
  bool acknowledge(std::int64_t bytes);
  void negotiateWideWindow();
  void wake();

  std::int64_t sent() const { return sent_; }
  std::int64_t acknowledged() const { return acknowledged_; }
  std::int64_t bufferedEstimate() const { return bufferedEstimate_; }
  bool wide() const { return wide_; }

 private:
  QCoro::Task<void> wait();

  std::function<std::int64_t()> bufferedAmount_;
  std::shared_ptr<RemoteFileCancellation> cancellation_;
  Clock& clock_;
  std::optional<Completer<>> waiter_;
  std::int64_t sent_ = 0;
  std::int64_t acknowledged_ = 0;
  std::int64_t bufferedEstimate_ = 0;
  bool wide_ = false;
  // Cleared on destruction so that a late timer finds nothing to wake.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
