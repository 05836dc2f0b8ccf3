#include "transport/p2p/p2p_send_window.h"

#include <stdexcept>

#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "transport/p2p/p2p_wire_format.h"

namespace velmora {

P2PSendWindow::P2PSendWindow(std::function<std::int64_t()> bufferedAmount,
                             std::shared_ptr<RemoteFileCancellation> cancellation, Clock& clock)
    : bufferedAmount_(std::move(bufferedAmount)), cancellation_(std::move(cancellation)), clock_(clock) {}

P2PSendWindow::~P2PSendWindow() {
  *alive_ = false;
  wake();
}

QCoro::Task<void> P2PSendWindow::wait() {
  Completer<> woken = *waiter_;
  auto timer = clock_.createTimer([woken]() mutable { woken.complete(); });
  timer->start(std::chrono::milliseconds(kRecheckMs), false);
  co_await woken;
  timer->stop();
}

QCoro::Task<void> P2PSendWindow::take(std::int64_t n) {
  if (n < 1 || n > static_cast<std::int64_t>(p2p::kFrameLimit)) throw std::invalid_argument("frame size");
  auto alive = alive_;
  const auto token = cancellation_;  // the token outlives a window destroyed mid-wait
  CancellationListenerScope listener(*token, [this, alive] {
    if (*alive) wake();
  });
  std::exception_ptr failure;
  try {
    for (;;) {
      token->throwIfCancelled();
      waiter_.emplace();
      const std::int64_t unacknowledgedLimit = wide_ ? kWideUnacknowledgedLimit : kUnacknowledgedLimit;
      const std::int64_t bufferLimit = wide_ ? kWideBufferLimit : kBufferLimit;
      if (sent_ - acknowledged_ + n > unacknowledgedLimit) {
        co_await wait();
        if (!*alive) throw RemoteFileCancelled();
        continue;
      }
      if (bufferedEstimate_ + n <= bufferLimit) break;
      // The estimate only grows between queries: ask the channel only when it says full.
      bufferedEstimate_ = bufferedAmount_();
      if (bufferedEstimate_ + n <= bufferLimit) break;
      co_await wait();
      if (!*alive) throw RemoteFileCancelled();
    }
    sent_ += n;
    bufferedEstimate_ += n;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) waiter_.reset();
  if (failure) std::rethrow_exception(failure);
}

bool P2PSendWindow::acknowledge(std::int64_t bytes) {
  if (bytes <= acknowledged_ || bytes > sent_) return false;
  acknowledged_ = bytes;
  wake();
  return true;
}

void P2PSendWindow::negotiateWideWindow() {
  wide_ = true;
  wake();
}

void P2PSendWindow::wake() {
  if (waiter_ && !waiter_->isCompleted()) waiter_->complete();
}

}  // namespace velmora
