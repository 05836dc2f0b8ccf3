#pragma once
// The host's HTTP road of a sources client: every request of its backends is queued for the host
// as a SourcesHostRequest, which the host takes with its next-request call, performs, and answers
// once. An exchange starts when first run; from then on its deadline (12 s) bounds the wait for
// one of 8 permits, for room in the queue (8 entries) and for the answer. However it ends, the
// request's end signal is set and the permit given back; a request still queued stays there and
// reaches the host already ended.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zandrel/remote_sources/http.h"
#include "zandrel/shared/host_request_queue.h"

namespace zandrel::remote {

using SourcesHostRequest = HostRequest<SourceRequest>;

struct HostTransportOptions {
  std::chrono::milliseconds deadline{12000};
  // Where exchanges run, each on a strand of its own; a worker of the shared I/O runtime when
  // empty.
  asio::any_io_executor executor;
};

class SourcesHostTransport final : public HostTransport {
 public:
  static constexpr size_t kPermits = 8;

  explicit SourcesHostTransport(HostTransportOptions options = {});
  // Closes the transport and discards the requests still queued: every pending exchange ends.
  ~SourcesHostTransport() override;
  SourcesHostTransport(const SourcesHostTransport&) = delete;
  SourcesHostTransport& operator=(const SourcesHostTransport&) = delete;

  void send(SourceRequest request, SendCompletion complete) override;
  HostAbandon start(SourceRequest request, SendCompletion complete) override;
  // As start, but a transport without an executor of its own runs the exchange on a strand of
  // `near`: a caller on a context of the shared runtime keeps the exchange and its completion on
  // its own thread instead of waking the other worker for both.
  HostAbandon start_near(const asio::any_io_executor& near, SourceRequest request, SendCompletion complete);
  // Whether every exchange ends within `limit` of its start by itself: the deadline is no longer
  // and the shared runtime runs it.
  bool ends_within(std::chrono::milliseconds limit) const;

  // The oldest queued request, or none once closed; one caller at a time, in arrival order.
  // Completes with (error_code, optional<shared_ptr<SourcesHostRequest>>); a cancelled call
  // takes nothing.
  template <class CompletionToken>
  auto async_next_request(CompletionToken&& token) {
    return queue_.async_take(std::forward<CompletionToken>(token));
  }
  // As async_next_request, with `done` run on the thread that hands the request over (see
  // HostRequestQueue::take_direct): a take for the host, which passes it on at once.
  void next_request_direct(
      asio::cancellation_slot slot,
      std::function<void(std::error_code, std::optional<std::shared_ptr<SourcesHostRequest>>)> done) {
    queue_.take_direct(slot, std::move(done));
  }
  // A request taken but never handed to the host goes back ahead of every other.
  void put_back_front(std::shared_ptr<SourcesHostRequest> request) { queue_.put_back_front(std::move(request)); }

  // One-way: pending and later exchanges end Unavailable, next-request calls yield none; the
  // queued requests stay until the transport goes.
  void close() { queue_.close(); }
  bool closed() const { return queue_.closed(); }

  struct Counts {
    size_t queued = 0;
    size_t permits_held = 0;
    size_t waiting_for_permit = 0;
  };
  Counts counts() const;
  // The queued requests, oldest first, left in the queue.
  std::vector<std::shared_ptr<SourcesHostRequest>> queued() const { return queue_.queued(); }

  struct Core;

 private:
  HostRequestQueue<std::shared_ptr<SourcesHostRequest>> queue_;
  std::shared_ptr<Core> core_;
};

std::shared_ptr<SourcesHostTransport> new_host_transport(HostTransportOptions options = {});

}  // namespace zandrel::remote
