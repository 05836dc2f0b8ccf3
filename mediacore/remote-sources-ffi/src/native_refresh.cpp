// The exported renewal of a resolve's links: the player's refresh over its context, and the
// host's own blocking call, bounded in time and always on the library's own HTTP client.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "zandrel/player/url_refresh.h"
#include "zandrel/remote_sources_ffi/surface.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote_sources_ffi {

namespace native_refresh_ffi_detail {

using Renewed = std::optional<remote::ResolvedSource>;

constexpr std::chrono::milliseconds kBlockingLimit{12000};
std::atomic<int64_t> blocking_limit_ms{kBlockingLimit.count()};

// Set while this thread waits in refresh_blocking: what runs on its context meanwhile must not
// block on the runtime in turn, or it would wait for itself.
thread_local bool parked_on_runtime = false;

struct Parked {
  Parked() { parked_on_runtime = true; }
  ~Parked() { parked_on_runtime = false; }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
};

// A token cancelled once `limit` has passed, on a timer of the runtime; cancelling the timer
// early (after the call) lets it go without touching the token.
class Deadline {
 public:
  Deadline(IoRuntime& rt, std::chrono::steady_clock::duration limit)
      : io_(rt.context()), timer_(std::make_shared<asio::steady_timer>(io_, limit)) {
    timer_->async_wait([token = token_, timer = timer_](const std::error_code& ec) {
      if (!ec) token.cancel();
    });
  }
  ~Deadline() {
    // The timer belongs to its worker's thread: it is cancelled there.
    asio::post(io_, [timer = timer_] { timer->cancel(); });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const CancelToken& token() const { return token_; }

 private:
  asio::io_context& io_;
  CancelToken token_;
  std::shared_ptr<asio::steady_timer> timer_;
};

player::MediaSource media_source_of(remote::ResolvedSource s) {
  return player::MediaSource{std::move(s.uri), std::move(s.headers), std::move(s.cacheKey)};
}

}  // namespace native_refresh_ffi_detail

void SourcesNativeRefresh::set_blocking_limit(std::chrono::milliseconds limit) {
  native_refresh_ffi_detail::blocking_limit_ms.store(limit.count());
}

ffi::Ref<player::NativeUrlRefresh> SourcesNativeRefresh::handle() {
  // The player's network source awaits the renewal with its own time limits; the client's own
  // road is taken, the host's too when it performs requests.
  return ffi::Ref<player::NativeUrlRefresh>::make(std::make_shared<remote::NativeUrlRefresher>(context_));
}

std::optional<player::MediaSource> SourcesNativeRefresh::refresh_blocking(std::string key, std::string uri,
                                                                          std::string reason) {
  using namespace native_refresh_ffi_detail;
  if (parked_on_runtime) return std::nullopt;
  auto runtime = shared_io_runtime();
  auto* rt = std::get_if<IoRuntime*>(&runtime);
  if (!rt || !*rt || (*rt)->on_worker_thread()) return std::nullopt;
  Deadline deadline(**rt, std::chrono::milliseconds(blocking_limit_ms.load()));
  CancelToken never;
  Parked parked;
  auto context = context_;
  // Off the host's road always: a host thread blocked here must never be asked to serve it.
  auto r = cancellable_call<Renewed>(
      **rt, deadline.token(), never,
      [context = std::move(context), key = std::move(key), uri = std::move(uri), reason = std::move(reason)](
          const CallContext& call, std::function<void(Renewed)> done) {
        // The renewal runs on a strand of the runtime, not on this thread's own context: its
        // lock hands over to the next waiter by posting to the waiter's executor, and a post into
        // a context its owner may destroy as soon as it has what it waited for is not safe.
        auto strand = asio::make_strand(call.io);
        // Cancelled on the strand, where the renewal's own cancellation state lives.
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::cancellation_slot forward = call.slot;
        forward.assign([signal, strand](asio::cancellation_type type) {
          asio::post(strand, [signal, type] { signal->emit(type); });
        });
        // The result enters the caller's context from the strand: the poster holds `done`, which
        // keeps that context alive through the post, and the tracked work keeps it running until
        // the result is in, also after a cancelled call has handed it to its clean-up.
        auto deliver = [done = std::move(done), signal, work = asio::make_work_guard(call.executor)](
                           std::exception_ptr e, Renewed s) mutable {
          Renewed renewed = e ? std::nullopt : std::move(s);
          asio::post(work.get_executor(), [done, work = std::move(work), renewed = std::move(renewed)]() mutable {
            done(std::move(renewed));
            work.reset();
          });
        };
        asio::co_spawn(strand, remote::renew_source(context, key, uri, reason, false),
                       asio::bind_cancellation_slot(signal->slot(), std::move(deliver)));
      });
  // Past the limit the renewal was cancelled where it waited; its lock goes with it.
  auto* renewed = std::get_if<Renewed>(&r);
  if (!renewed || !*renewed) return std::nullopt;
  return media_source_of(std::move(**renewed));
}

}  // namespace zandrel::remote_sources_ffi
