#pragma once
// The road by which the library hands HTTP requests to a host that performs them itself: the
// record of one request (read by the host, answered once, with a signal for when the library
// stops waiting) and the bounded queue the library's exchanges put records into and the host's
// calls take them from, one caller at a time, in arrival order on both sides.
//
// Every wait here is an Asio operation: it completes once on its handler's executor (which
// counts as busy meanwhile), and a cancellation on its handler's slot ends it with
// operation_aborted, taking nothing and losing nothing.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zandrel/shared/cancel_token.h"

namespace zandrel {

namespace host_detail {

// The completion of one waiting operation. The arguments travel with the posted call, so a call
// that never runs (its executor torn down first) still releases what it carries.
template <class... Args>
using Completion = std::function<void(Args...)>;

template <class... Args, class Handler>
Completion<Args...> completion_of(Handler handler) {
  auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::outstanding_work.tracked);
  auto held = std::make_shared<Handler>(std::move(handler));
  return [held, ex](Args... args) {
    asio::post(ex, [held, ... args = std::move(args)]() mutable { std::move (*held)(std::move(args)...); });
  };
}

struct SignalState;
struct ReplyState;

}  // namespace host_detail

// A one-way signal: set once, never reset; a wait completes at once when it is set.
class OneWaySignal {
 public:
  OneWaySignal();
  void set() const;
  bool is_set() const;

  // Completes with no error once the signal is set.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [s = s_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          start_wait(s, slot, host_detail::completion_of<std::error_code>(std::move(handler)));
        },
        token);
  }

 private:
  static void start_wait(const std::shared_ptr<host_detail::SignalState>& s, asio::cancellation_slot slot,
                         host_detail::Completion<std::error_code> done);
  std::shared_ptr<host_detail::SignalState> s_;
};

// Ends one wait from another thread: bind `slot()` to the wait before it starts, then `stop()`
// from any thread, any number of times (the first emits a terminal cancellation). It must
// outlive the wait's start, so holders share it.
class WaitStop {
 public:
  asio::cancellation_slot slot() { return signal_.slot(); }
  void stop() {
    std::lock_guard lock(m_);
    if (std::exchange(stopped_, true)) return;
    signal_.emit(asio::cancellation_type::terminal);
  }

 private:
  std::mutex m_;
  asio::cancellation_signal signal_;
  bool stopped_ = false;
};

// What the host answers: status 0 stands for a request it could not perform.
struct HostReply {
  uint16_t status = 0;
  std::string body;
};

// The host's end of the one-shot reply channel. Destroyed unsent, it tells the waiting library
// that no answer will come.
class HostReplySender {
 public:
  explicit HostReplySender(std::shared_ptr<host_detail::ReplyState> s) : s_(std::move(s)) {}
  HostReplySender(HostReplySender&&) noexcept = default;
  HostReplySender& operator=(HostReplySender&& o) noexcept;
  HostReplySender(const HostReplySender&) = delete;
  HostReplySender& operator=(const HostReplySender&) = delete;
  ~HostReplySender() { reset(); }

  // False when the library no longer waits; the reply is dropped then.
  bool send(HostReply reply);

 private:
  void reset();
  std::shared_ptr<host_detail::ReplyState> s_;
};

// The library's side of one host request: it waits for the reply, and leaving it (finish or
// destruction) sets the request's end signal and refuses any later reply.
class HostReplyWait {
 public:
  HostReplyWait(OneWaySignal end, std::shared_ptr<host_detail::ReplyState> s)
      : end_(std::move(end)), s_(std::move(s)) {}
  HostReplyWait(HostReplyWait&&) noexcept = default;
  HostReplyWait& operator=(HostReplyWait&& o) noexcept;
  HostReplyWait(const HostReplyWait&) = delete;
  HostReplyWait& operator=(const HostReplyWait&) = delete;
  ~HostReplyWait() { finish(); }

  // Completes with the reply, or with none once the host let the request go unanswered. One
  // wait at a time.
  template <class CompletionToken>
  auto async_reply(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<HostReply>)>(
        [s = s_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          start_reply_wait(s, slot,
                           host_detail::completion_of<std::error_code, std::optional<HostReply>>(std::move(handler)));
        },
        token);
  }
  void finish();
  const OneWaySignal& end_signal() const { return end_; }

 private:
  static void start_reply_wait(const std::shared_ptr<host_detail::ReplyState>& s, asio::cancellation_slot slot,
                               host_detail::Completion<std::error_code, std::optional<HostReply>> done);
  OneWaySignal end_;
  std::shared_ptr<host_detail::ReplyState> s_;
};

// One request handed to the host. The host reads it at any time, answers it once, and may wait
// for its end: the moment the library stops waiting for it.
template <class Request>
class HostRequest {
 public:
  HostRequest(Request request, OneWaySignal end, HostReplySender reply)
      : request_(std::move(request)), end_(std::move(end)), reply_(std::move(reply)) {}
  HostRequest(const HostRequest&) = delete;
  HostRequest& operator=(const HostRequest&) = delete;

  const Request& request() const { return request_; }

  // The first call delivers; later calls, and calls once the library stopped waiting, do nothing.
  void complete(uint16_t status, std::string body) {
    std::optional<HostReplySender> sender;
    {
      std::lock_guard lock(m_);
      sender.swap(reply_);
    }
    if (sender) sender->send(HostReply{status, std::move(body)});
  }

  bool ended() const { return end_.is_set(); }
  // A copy waits without keeping the request alive, so a host that frees the request
  // unanswered while it waits for the end still lets the exchange learn it at once.
  const OneWaySignal& end_signal() const { return end_; }
  template <class CompletionToken>
  auto async_wait_end(CompletionToken&& token) const {
    return end_.async_wait(std::forward<CompletionToken>(token));
  }

 private:
  const Request request_;
  const OneWaySignal end_;
  std::mutex m_;
  std::optional<HostReplySender> reply_;
};

template <class Request>
struct NewHostRequest {
  std::shared_ptr<HostRequest<Request>> request;
  HostReplyWait wait;
};

std::pair<HostReplySender, HostReplyWait> make_host_reply_channel(const OneWaySignal& end);

// The record for the host, and the library's wait for its reply.
template <class Request>
NewHostRequest<Request> make_host_request(Request request) {
  OneWaySignal end;
  auto [sender, wait] = make_host_reply_channel(end);
  auto record = std::make_shared<HostRequest<Request>>(std::move(request), end, std::move(sender));
  return {std::move(record), std::move(wait)};
}

// A first-in, first-out queue with room for `capacity` entries. Putters wait for room in arrival
// order; takers are served one at a time in arrival order (a taker waiting first gets the next
// entry). Closing is one-way: every waiter wakes, a put fails, a take yields none even with
// entries queued, and the entries stay until the queue goes. Destroying the queue is the end of
// its receiving side: entries go with it, and waiting and later puts fail.
template <class T>
class HostRequestQueue {
  struct State;

 public:
  static constexpr size_t kCapacity = 8;

  // The putting side, for exchanges: it does not keep the receiving side alive.
  class Sender {
   public:
    Sender() = default;
    // Completes with no error once queued; shut_down when the queue is closed, broken_pipe when
    // its receiving side is gone, operation_aborted when cancelled (the entry is dropped then).
    template <class CompletionToken>
    auto async_put(T item, CompletionToken&& token) const {
      return asio::async_initiate<CompletionToken, void(std::error_code)>(
          [s = s_](auto handler, T item) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            put(s, std::move(item), slot, host_detail::completion_of<std::error_code>(std::move(handler)));
          },
          token, std::move(item));
    }
    bool closed() const {
      std::lock_guard lock(s_->m);
      return s_->closed;
    }

   private:
    friend class HostRequestQueue;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  explicit HostRequestQueue(size_t capacity = kCapacity) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }
  HostRequestQueue(const HostRequestQueue&) = delete;
  HostRequestQueue& operator=(const HostRequestQueue&) = delete;
  ~HostRequestQueue() { shut(true); }

  Sender sender() const { return Sender(s_); }

  // Completes with the oldest entry, or with none once closed; operation_aborted when cancelled,
  // and then the entry stays queued.
  template <class CompletionToken>
  auto async_take(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
        [s = s_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          take(s, slot, host_detail::completion_of<std::error_code, std::optional<T>>(std::move(handler)));
        },
        token);
  }

  // As async_take, for a taker that only passes the entry on and may do so on any thread: `done`
  // runs on the thread that hands the entry over (a put, a put back, the close, a cancellation
  // through `slot`), or at once on this one, without a post to an executor in between. It must
  // not block nor call back into the queue.
  void take_direct(asio::cancellation_slot slot, host_detail::Completion<std::error_code, std::optional<T>> done) {
    take(s_, slot, std::move(done));
  }

  void close() { shut(false); }
  bool closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }
  // Set by close(): exchanges race it against their waits.
  const CancelToken& close_signal() const { return s_->close_signal; }

  // An entry that was taken but never reached the host goes back ahead of every other; the
  // queue may then hold one more than its capacity for a while.
  void put_back_front(T item) {
    std::optional<T> dropped;
    host_detail::Completion<std::error_code, std::optional<T>> taker;
    {
      std::lock_guard lock(s_->m);
      if (s_->gone) {
        dropped.emplace(std::move(item));
      } else if (!s_->closed && !s_->takers.empty()) {
        taker = std::move(s_->takers.front().done);
        s_->takers.pop_front();
      } else {
        s_->items.push_front(std::move(item));
      }
    }
    if (taker) taker({}, std::move(item));
  }

  size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->items.size();
  }
  // Copies of the queued entries, oldest first, for diagnostics; the queue keeps them.
  std::vector<T> queued() const {
    std::lock_guard lock(s_->m);
    return std::vector<T>(s_->items.begin(), s_->items.end());
  }

 private:
  struct Put {
    uint64_t id = 0;
    T item;
    host_detail::Completion<std::error_code> done;
  };
  struct Take {
    uint64_t id = 0;
    host_detail::Completion<std::error_code, std::optional<T>> done;
  };
  struct State {
    mutable std::mutex m;
    size_t capacity = kCapacity;
    bool closed = false;
    bool gone = false;  // the receiving side was destroyed
    uint64_t next_id = 1;
    // Entries wait only while no taker does, and takers only while no entry is queued.
    std::deque<T> items;
    std::deque<Put> putters;
    std::deque<Take> takers;
    CancelToken close_signal;
  };

  static std::error_code refusal(const State& s) {
    return s.gone ? std::error_code(asio::error::broken_pipe) : std::error_code(asio::error::shut_down);
  }

  static void put(const std::shared_ptr<State>& s, T item, asio::cancellation_slot slot,
                  host_detail::Completion<std::error_code> done) {
    host_detail::Completion<std::error_code, std::optional<T>> taker;
    std::error_code refused;
    uint64_t id = 0;
    {
      std::lock_guard lock(s->m);
      if (s->closed) {
        refused = refusal(*s);
      } else if (!s->takers.empty()) {
        taker = std::move(s->takers.front().done);
        s->takers.pop_front();
      } else if (s->putters.empty() && s->items.size() < s->capacity) {
        s->items.push_back(std::move(item));
      } else {
        id = s->next_id++;
        s->putters.push_back(Put{id, std::move(item), std::move(done)});
      }
    }
    if (id != 0) {
      listen(s, slot, id);
      return;
    }
    if (taker) taker({}, std::move(item));
    done(refused);
  }

  static void take(const std::shared_ptr<State>& s, asio::cancellation_slot slot,
                   host_detail::Completion<std::error_code, std::optional<T>> done) {
    std::optional<T> item;
    host_detail::Completion<std::error_code> admitted;
    uint64_t id = 0;
    {
      std::lock_guard lock(s->m);
      if (s->closed) {
        // none, even with entries queued
      } else if (!s->items.empty()) {
        item.emplace(std::move(s->items.front()));
        s->items.pop_front();
        if (!s->putters.empty() && s->items.size() < s->capacity) {
          s->items.push_back(std::move(s->putters.front().item));
          admitted = std::move(s->putters.front().done);
          s->putters.pop_front();
        }
      } else {
        id = s->next_id++;
        s->takers.push_back(Take{id, std::move(done)});
      }
    }
    if (id != 0) {
      listen(s, slot, id);
      return;
    }
    if (admitted) admitted({});
    done({}, std::move(item));
  }

  // A cancellation takes the waiter out unless it was served first.
  static void listen(const std::shared_ptr<State>& s, asio::cancellation_slot slot, uint64_t id) {
    if (!slot.is_connected()) return;
    std::weak_ptr<State> weak = s;
    slot.assign([weak, id](asio::cancellation_type) {
      auto state = weak.lock();
      if (!state) return;
      std::optional<Put> put;
      std::optional<Take> take;
      {
        std::lock_guard lock(state->m);
        for (auto it = state->putters.begin(); it != state->putters.end(); ++it) {
          if (it->id == id) {
            put.emplace(std::move(*it));
            state->putters.erase(it);
            break;
          }
        }
        for (auto it = state->takers.begin(); !put && it != state->takers.end(); ++it) {
          if (it->id == id) {
            take.emplace(std::move(*it));
            state->takers.erase(it);
            break;
          }
        }
      }
      if (put) put->done(asio::error::operation_aborted);
      if (take) take->done(asio::error::operation_aborted, std::nullopt);
    });
  }

  void shut(bool gone) {
    std::deque<T> dropped;
    std::deque<Put> putters;
    std::deque<Take> takers;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
      if (gone) {
        s_->gone = true;
        dropped.swap(s_->items);
      }
      putters.swap(s_->putters);
      takers.swap(s_->takers);
    }
    // The signal first: an exchange woken by its refused put already finds the queue closed.
    if (!gone) s_->close_signal.cancel();
    const std::error_code refused = gone ? asio::error::broken_pipe : asio::error::shut_down;
    for (auto& p : putters) p.done(refused);
    for (auto& t : takers) t.done({}, std::nullopt);
  }

  std::shared_ptr<State> s_;
};

}  // namespace zandrel
