#pragma once
// The host's HTTP road of a translation: every attempt's request is queued for the host as an
// AiHostRequest, which the host takes with next_request, performs, and answers once. The queue
// holds 8 requests; a further exchange waits for a place. The transport has no timer: the
// attempt's own deadline drops an exchange, and however an exchange ends, its request's end
// signal is set. A request still queued then stays queued and reaches the host already ended.

#include <cstddef>
#include <memory>

#include "zandrel/ai_subtitles/translator.h"
#include "zandrel/shared/host_request_queue.h"

namespace zandrel::ai_subtitles_ffi {

using AiHostRequest = HostRequest<PreparedRequest>;

class AiQueuedHostTransport final : public AiHostTransport {
 public:
  AiQueuedHostTransport();
  // Queued requests go with the queue and their exchanges end Unavailable; a request the host
  // holds can still be answered.
  ~AiQueuedHostTransport() override;
  AiQueuedHostTransport(const AiQueuedHostTransport&) = delete;
  AiQueuedHostTransport& operator=(const AiQueuedHostTransport&) = delete;

  // Queued before it returns (or waiting for a place), so requests leave in the order of calls.
  AiSendAbandon send(PreparedRequest request, AiSendCompletion complete) override;

  // The oldest queued request, or none once closed; one caller at a time, in arrival order.
  // Completes with (error_code, optional<shared_ptr<AiHostRequest>>); a cancelled call takes
  // nothing.
  template <class CompletionToken>
  auto async_next_request(CompletionToken&& token) {
    return queue_.async_take(std::forward<CompletionToken>(token));
  }
  // A request taken but never handed to the host goes back ahead of every other.
  void put_back_front(std::shared_ptr<AiHostRequest> request) { queue_.put_back_front(std::move(request)); }

  // One-way: pending and later exchanges end Unavailable, next_request yields none.
  void close() { queue_.close(); }
  bool closed() const { return queue_.closed(); }
  size_t queued() const { return queue_.size(); }

 private:
  HostRequestQueue<std::shared_ptr<AiHostRequest>> queue_;
};

}  // namespace zandrel::ai_subtitles_ffi
