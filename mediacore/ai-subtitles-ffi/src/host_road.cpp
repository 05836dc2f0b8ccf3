#include "zandrel/ai_subtitles_ffi/host_road.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <mutex>
#include <utility>

#include "zandrel/ai_subtitles_ffi/surface.h"
#include "zandrel/ai_subtitles_ffi/translation.h"

namespace zandrel::ai_subtitles_ffi {

namespace {
namespace host_road_detail {

using EngineError = ::zandrel::AiBridgeError;

EngineError engine_error(EngineError::Kind kind) { return EngineError{kind, 0}; }

// One exchange with the host: a put into the queue, then the wait for the answer. Whatever ends
// it first (the close, the answer, the queue refusing, the caller giving up) gives the one
// result; finishing sets the end signal and refuses a later answer.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(HostReplyWait w, CancelToken c, AiSendCompletion d, asio::any_io_executor e)
      : ex(std::move(e)), close(std::move(c)), wait(std::move(w)), done(std::move(d)) {}

  const asio::any_io_executor ex;
  const CancelToken close;
  CancelToken::Registration on_close;

  std::mutex m;
  HostReplyWait wait;                  // guarded by m
  asio::cancellation_signal put_stop;  // assigned and emitted under m
  AiSendCompletion done;               // guarded by m
  bool over = false;                   // guarded by m

  void finish(AttemptResult r) {
    AiSendCompletion d;
    {
      std::lock_guard lock(m);
      if (over) return;
      over = true;
      d = std::move(done);
      // Both wake their waiters by posting, so nothing runs back into this lock.
      put_stop.emit(asio::cancellation_type::terminal);
      wait.finish();
    }
    if (d) d(std::move(r));
  }

  void put(const HostRequestQueue<std::shared_ptr<AiHostRequest>>::Sender& sender,
           std::shared_ptr<AiHostRequest> request) {
    std::lock_guard lock(m);
    if (over) return;
    sender.async_put(std::move(request),
                     asio::bind_cancellation_slot(
                         put_stop.slot(), asio::bind_executor(ex, [self = shared_from_this()](std::error_code ec) {
                           self->on_put(ec);
                         })));
  }

  // The close is looked at first after every wait, whatever the wait yielded.
  void on_put(std::error_code ec) {
    if (close.is_cancelled() || ec) {
      finish(engine_error(EngineError::Kind::Unavailable));
      return;
    }
    std::lock_guard lock(m);
    if (over) return;
    wait.async_reply(
        asio::bind_executor(ex, [self = shared_from_this()](std::error_code, std::optional<HostReply> reply) {
          self->on_reply(std::move(reply));
        }));
  }

  void on_reply(std::optional<HostReply> reply) {
    // No answer, or status 0: the host could not perform the request; its body is dropped.
    if (close.is_cancelled() || !reply || reply->status == 0) {
      finish(engine_error(EngineError::Kind::Unavailable));
      return;
    }
    finish(AttemptAnswer{reply->status, std::move(reply->body)});
  }
};

// Emitted at most once, and only after the take that listens to it was started.

}  // namespace host_road_detail
}  // namespace

AiQueuedHostTransport::AiQueuedHostTransport() = default;

// Not a close: what the host already holds can still be answered.
AiQueuedHostTransport::~AiQueuedHostTransport() = default;

AiSendAbandon AiQueuedHostTransport::send(PreparedRequest request, AiSendCompletion complete) {
  using host_road_detail::engine_error;
  using host_road_detail::EngineError;
  const CancelToken close = queue_.close_signal();
  if (close.is_cancelled()) {
    complete(engine_error(EngineError::Kind::Unavailable));
    return [] {};
  }
  auto made = make_host_request(std::move(request));
  const OneWaySignal end = made.wait.end_signal();
  auto x = std::make_shared<host_road_detail::Exchange>(std::move(made.wait), close, std::move(complete),
                                                        default_attempt_executor());
  std::weak_ptr<host_road_detail::Exchange> weak = x;
  x->on_close = close.on_cancel([weak] {
    if (auto x = weak.lock()) x->finish(engine_error(EngineError::Kind::Unavailable));
  });
  x->put(queue_.sender(), std::move(made.request));
  // The end is set before the call returns, so the host never sees a given-up request as waited
  // for.
  return [weak, end] {
    end.set();
    if (auto x = weak.lock()) x->finish(engine_error(EngineError::Kind::Cancelled));
  };
}

std::string AiHttpRequest::uri() { return request_uri(r_->request()); }

std::map<std::string, std::string> AiHttpRequest::headers() { return request_headers(r_->request()); }

ffi::Bytes AiHttpRequest::body() { return request_body(r_->request()); }

double AiHttpRequest::timeout_seconds() { return request_timeout_seconds(r_->request()); }

void AiHttpRequest::complete(uint16_t status, ffi::Bytes bytes) {
  r_->complete(status, std::string(bytes.begin(), bytes.end()));
}

void AiHttpRequest::ended(ffi::Promise<void, ffi::NoError> promise) {
  r_->end_signal().async_wait(
      asio::bind_executor(default_attempt_executor(), [promise](std::error_code) mutable { promise.resolve(); }));
}

void AiTranslation::next_request(ffi::Promise<std::optional<ffi::Ref<AiHttpRequest>>, ffi::NoError> promise) {
  if (!host_) {
    promise.resolve(std::optional<ffi::Ref<AiHttpRequest>>());
    return;
  }
  // A request the host does not take goes back ahead of every other.
  std::weak_ptr<AiQueuedHostTransport> weak = host_;
  promise.on_unsettled([weak](std::optional<ffi::Ref<AiHttpRequest>> given) {
    auto host = weak.lock();
    if (host && given && *given) host->put_back_front((*given)->shared_record());
  });
  // A take the host gives up while it waits leaves the line at once, so that it takes nothing:
  // a request handed to it would come back only after later ones were handed out. The take
  // holds the transport, so the host's last handle of the translation going is no close.
  auto stop = std::make_shared<WaitStop>();
  host_->async_next_request(asio::bind_cancellation_slot(
      stop->slot(),
      asio::bind_executor(
          default_attempt_executor(),
          [promise, stop, held = host_](std::error_code, std::optional<std::shared_ptr<AiHostRequest>> taken) mutable {
            std::optional<ffi::Ref<AiHttpRequest>> out;
            if (taken && *taken) out = ffi::Ref<AiHttpRequest>::make(std::move(*taken));
            promise.resolve(std::move(out));
          })));
  promise.on_abandon([stop] { stop->stop(); });
}

void AiTranslation::close_transport() {
  if (host_) host_->close();
}

AiBridgeError bridge_error(const ::zandrel::AiBridgeError& e) {
  using Kind = ::zandrel::AiBridgeError::Kind;
  switch (e.kind) {
    case Kind::InvalidConfiguration:
      return AiBridgeError{AiBridgeError::InvalidConfiguration{}};
    case Kind::InvalidResponse:
      return AiBridgeError{AiBridgeError::InvalidResponse{}};
    case Kind::Http:
      return AiBridgeError{AiBridgeError::Http{e.status}};
    case Kind::Unavailable:
      return AiBridgeError{AiBridgeError::Unavailable{}};
    case Kind::Cancelled:
      break;
  }
  return AiBridgeError{AiBridgeError::Cancelled{}};
}

}  // namespace zandrel::ai_subtitles_ffi
