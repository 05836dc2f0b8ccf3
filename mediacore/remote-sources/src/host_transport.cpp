#include "zandrel/remote_sources/host_transport.h"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <mutex>

namespace zandrel::remote {

namespace {

using HostResult = Outcome<SourceResponse>;

SourcesBridgeError host_unavailable(std::string cause) {
  return SourcesBridgeError::of(SourcesErrorKind::Unavailable, std::move(cause));
}

// A counting semaphore whose waiters are served in arrival order. A permit is a value: one that
// is dropped anywhere, also inside a completion that never ran, goes back.
class HostPermits {
 public:
  class Permit;

 private:
  struct State {
    std::mutex m;
    size_t free = 0;
    size_t held = 0;
    uint64_t next_id = 1;
    struct Waiter {
      uint64_t id;
      host_detail::Completion<std::error_code, Permit> done;
    };
    std::deque<Waiter> waiters;
  };

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (!s_) return;
      auto s = std::move(s_);
      host_detail::Completion<std::error_code, Permit> next;
      {
        std::lock_guard lock(s->m);
        if (s->waiters.empty()) {
          --s->held;
          ++s->free;
          return;
        }
        next = std::move(s->waiters.front().done);
        s->waiters.pop_front();
      }
      next({}, Permit(s));  // passes straight to the oldest waiter
    }

   private:
    friend class HostPermits;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  explicit HostPermits(size_t count) : s_(std::make_shared<State>()) { s_->free = count; }

  // Completes with a permit, or with operation_aborted and none when cancelled.
  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, Permit)>(
        [s = s_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          acquire(s, slot, host_detail::completion_of<std::error_code, Permit>(std::move(handler)));
        },
        token);
  }

  size_t held() const {
    std::lock_guard lock(s_->m);
    return s_->held;
  }
  size_t waiting() const {
    std::lock_guard lock(s_->m);
    return s_->waiters.size();
  }

 private:
  static void acquire(const std::shared_ptr<State>& s, asio::cancellation_slot slot,
                      host_detail::Completion<std::error_code, Permit> done) {
    uint64_t id = 0;
    {
      std::lock_guard lock(s->m);
      if (s->free > 0 && s->waiters.empty()) {
        --s->free;
        ++s->held;
      } else {
        id = s->next_id++;
        s->waiters.push_back({id, std::move(done)});
      }
    }
    if (id == 0) {
      done({}, Permit(s));
      return;
    }
    if (!slot.is_connected()) return;
    std::weak_ptr<State> weak = s;
    slot.assign([weak, id](asio::cancellation_type) {
      auto state = weak.lock();
      if (!state) return;
      host_detail::Completion<std::error_code, Permit> left;
      {
        std::lock_guard lock(state->m);
        for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
          if (it->id == id) {
            left = std::move(it->done);
            state->waiters.erase(it);
            break;
          }
        }
      }
      if (left) left(asio::error::operation_aborted, Permit());
    });
  }

  mutable std::shared_ptr<State> s_;
};

// One exchange's own state, touched on its strand only. Its waits listen to `signal`, which the
// close signal, the deadline and the caller giving up emit; the flags say which.
struct HostExchange {
  explicit HostExchange(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

  void interrupt() {
    if (!finished) signal.emit(asio::cancellation_type::terminal);
  }
  auto wait() { return asio::bind_cancellation_slot(signal.slot(), asio::experimental::as_tuple(asio::use_awaitable)); }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  bool finished = false;
  bool abandoned = false;
  bool timed_out = false;
};

}  // namespace

struct SourcesHostTransport::Core {
  HostRequestQueue<std::shared_ptr<SourcesHostRequest>>::Sender sender;
  CancelToken close;
  HostPermits permits{kPermits};
  std::chrono::milliseconds deadline;
  asio::any_io_executor executor;
};

namespace {

asio::awaitable<HostResult> run_exchange(std::shared_ptr<SourcesHostTransport::Core> core,
                                         std::shared_ptr<HostExchange> x, std::shared_ptr<SourcesHostRequest> request,
                                         HostReplyWait reply) {
  // However the exchange is left: the end signal is set, a later answer goes nowhere, the
  // deadline goes, and nothing interrupts any more. The permit goes back with its value.
  struct Leave {
    HostExchange& x;
    HostReplyWait& reply;
    ~Leave() {
      x.finished = true;
      x.timer.cancel();
      reply.finish();
    }
  } leave{*x, reply};
  if (core->close.is_cancelled()) co_return host_unavailable("the host transport is closed");
  if (x->abandoned) co_return SourcesBridgeError::of(SourcesErrorKind::Cancelled);

  x->timer.expires_after(core->deadline);
  x->timer.async_wait([x](std::error_code ec) {
    if (ec) return;
    x->timed_out = true;
    x->interrupt();
  });
  auto on_close = core->close.on_cancel([x] { asio::post(x->strand, [x] { x->interrupt(); }); });
  // Looked at after every wait, whatever it yielded: the close first, then the caller giving up,
  // then the deadline.
  auto stopped = [&]() -> std::optional<HostResult> {
    if (core->close.is_cancelled()) return host_unavailable("the host transport is closed");
    if (x->abandoned) return SourcesBridgeError::of(SourcesErrorKind::Cancelled);
    if (x->timed_out) return host_unavailable("the host did not answer in time");
    return std::nullopt;
  };

  auto [permit_ec, permit] = co_await core->permits.async_acquire(x->wait());
  if (auto s = stopped()) co_return *s;
  auto [put_ec] = co_await core->sender.async_put(std::move(request), x->wait());
  if (auto s = stopped()) co_return *s;
  if (put_ec) co_return host_unavailable("the host transport takes no more requests");
  auto [reply_ec, answer] = co_await reply.async_reply(x->wait());
  permit.release();
  if (auto s = stopped()) co_return *s;
  if (reply_ec || !answer) co_return host_unavailable("the host let the request go unanswered");
  if (answer->status == 0) co_return host_unavailable("the host could not perform the request");
  co_return SourceResponse{std::move(answer->body), answer->status};
}

}  // namespace

SourcesHostTransport::SourcesHostTransport(HostTransportOptions options) : core_(std::make_shared<Core>()) {
  core_->sender = queue_.sender();
  core_->close = queue_.close_signal();
  core_->deadline = options.deadline;
  core_->executor = std::move(options.executor);
}

SourcesHostTransport::~SourcesHostTransport() { queue_.close(); }

void SourcesHostTransport::send(SourceRequest request, SendCompletion complete) {
  start(std::move(request), std::move(complete));
}

HostAbandon SourcesHostTransport::start(SourceRequest request, SendCompletion complete) {
  return start_near({}, std::move(request), std::move(complete));
}

bool SourcesHostTransport::ends_within(std::chrono::milliseconds limit) const {
  return !core_->executor && core_->deadline <= limit;
}

HostAbandon SourcesHostTransport::start_near(const asio::any_io_executor& near, SourceRequest request,
                                             SendCompletion complete) {
  const asio::any_io_executor ex = core_->executor ? core_->executor : near ? near : default_sources_executor();
  auto x = std::make_shared<HostExchange>(ex);
  auto made = make_host_request(std::move(request));
  // Nothing is queued before the exchange first runs on its strand.
  asio::co_spawn(x->strand, run_exchange(core_, x, std::move(made.request), std::move(made.wait)),
                 [complete = std::move(complete)](std::exception_ptr e, HostResult r) {
                   complete(e ? HostResult(host_unavailable("the host exchange failed")) : std::move(r));
                 });
  std::weak_ptr<HostExchange> weak = x;
  return [weak] {
    if (auto x = weak.lock()) {
      asio::post(x->strand, [x] {
        x->abandoned = true;
        x->interrupt();
      });
    }
  };
}

SourcesHostTransport::Counts SourcesHostTransport::counts() const {
  return Counts{queue_.size(), core_->permits.held(), core_->permits.waiting()};
}

std::shared_ptr<SourcesHostTransport> new_host_transport(HostTransportOptions options) {
  return std::make_shared<SourcesHostTransport>(std::move(options));
}

}  // namespace zandrel::remote
