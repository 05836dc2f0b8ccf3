#include "zandrel/ai_subtitles_ffi/translation.h"

#include <algorithm>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/text.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/source/http_client.h"

namespace zandrel::ai_subtitles_ffi {

namespace {

// The engine's kinds; the exported family has a wire type of the same name.
using EngineError = ::zandrel::AiBridgeError;

EngineError error_of(EngineError::Kind kind, uint16_t status = 0) { return EngineError{kind, status}; }

// Whole milliseconds, rounded up so that no attempt gets less than its time-out, saturated.
std::chrono::milliseconds total_of(const RequestTimeout& t) {
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t frac = (uint64_t{t.nanoseconds} + 999999) / 1000000;
  if (t.seconds > (kMaxMs - frac) / 1000) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(t.seconds * 1000 + frac));
}

// One attempt: completes once on its executor, whoever comes first (the road or a
// cancellation), and a cancellation drops what is still running.
struct AttemptOp : std::enable_shared_from_this<AttemptOp> {
  // Tracks work on the handler's executor until the completion is posted there.
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  AiSendCompletion done;
  std::atomic<bool> finished{false};

  std::mutex m;
  std::optional<HttpExchange> exchange;  // guarded by m
  AiSendAbandon abandon;                 // guarded by m
  bool over = false;                     // guarded by m
  bool gave_up = false;                  // guarded by m

  // False when the attempt had already ended. With `give_up`, the road in flight is dropped.
  bool finish(AttemptResult r, bool give_up) {
    if (finished.exchange(true)) return false;
    std::optional<HttpExchange> left;
    AiSendAbandon host_left;
    {
      std::lock_guard lock(m);
      over = true;
      gave_up = give_up;
      left = std::move(exchange);
      exchange.reset();
      host_left = std::move(abandon);
      abandon = nullptr;
    }
    // What the road holds goes now: a host's exchange may hold this attempt through its
    // completion until it is let go.
    if (give_up) {
      if (left) left->cancel();
      if (host_left) host_left();
    }
    left.reset();
    host_left = nullptr;
    auto self = shared_from_this();
    const auto work = std::exchange(ex, asio::any_io_executor());
    asio::post(work, [self, r = std::move(r)]() mutable {
      // The slot belongs to the handler's executor: a spent handler must not be emitted later.
      if (self->slot.is_connected()) self->slot.clear();
      auto d = std::move(self->done);
      d(std::move(r));
    });
    return true;
  }

  void hold(HttpExchange e) {
    std::unique_lock lock(m);
    if (!over) {
      exchange.emplace(std::move(e));
      return;
    }
    const bool cancel = gave_up;
    lock.unlock();
    if (cancel) e.cancel();
  }

  void hold(AiSendAbandon a) {
    if (!a) return;
    std::unique_lock lock(m);
    if (!over) {
      abandon = std::move(a);
      return;
    }
    const bool cancel = gave_up;
    lock.unlock();
    if (cancel) a();
  }

  void listen() {
    if (!slot.is_connected()) return;
    std::weak_ptr<AttemptOp> weak = shared_from_this();
    slot.assign([weak](asio::cancellation_type) {
      if (auto op = weak.lock()) op->finish(error_of(EngineError::Kind::Cancelled), true);
    });
  }
};

AttemptResult result_of(HttpExchangeResult res) {
  if (res.too_large) return error_of(EngineError::Kind::InvalidResponse);
  if (res.error) {
    // No answer at all: a time-out reads as the server's own; a broken body is no answer.
    if (!res.answered && res.error->timeout) return error_of(EngineError::Kind::Http, 408);
    return error_of(EngineError::Kind::Unavailable);
  }
  const auto status = static_cast<uint16_t>(res.status);
  if (status < 200 || status > 299) return AttemptAnswer{status, {}};
  return AttemptAnswer{status, std::move(res.body)};
}

void attempt_library(const std::shared_ptr<AttemptOp>& op, PreparedRequest request,
                     const std::shared_ptr<HttpClient>& client) {
  if (!client) {
    op->finish(error_of(EngineError::Kind::Unavailable), false);
    return;
  }
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(request.url);
  r.headers = std::move(request.headers);
  r.body = std::move(request.body);
  r.total_timeout = total_of(request.timeout);
  // An error answer's body is never wanted: it must not be read, nor count against the limit.
  r.body_only_on_success = true;
  op->hold(client->start(std::move(r), kMaxAttemptBody,
                         [op](HttpExchangeResult res) { op->finish(result_of(std::move(res)), false); }));
}

void attempt_host(const std::shared_ptr<AttemptOp>& op, PreparedRequest request,
                  const std::shared_ptr<AiHostTransport>& host) {
  // The host may complete at any time from any thread, also after the attempt ended.
  op->hold(host->send(std::move(request), [op](AttemptResult r) { op->finish(std::move(r), false); }));
}

}  // namespace

std::string request_uri(const PreparedRequest& request) { return request.url.href(); }

std::map<std::string, std::string> request_headers(const PreparedRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& h : request.headers.entries()) {
    if (text::isVisibleAsciiOrTab(h.value)) out[text::asciiLower(h.name)] = h.value;
  }
  return out;
}

std::vector<uint8_t> request_body(const PreparedRequest& request) {
  return std::vector<uint8_t>(request.body.begin(), request.body.end());
}

double timeout_seconds(const RequestTimeout& timeout) {
  return static_cast<double>(timeout.seconds) + static_cast<double>(timeout.nanoseconds) / 1e9;
}

asio::any_io_executor default_attempt_executor() {
  auto rt = shared_io_runtime();
  if (std::holds_alternative<IoRuntime*>(rt)) return std::get<IoRuntime*>(rt)->executor();
  return asio::system_executor();
}

void start_attempt(AttemptRoads roads, PreparedRequest request, asio::any_io_executor ex, asio::cancellation_slot slot,
                   AiSendCompletion done) {
  auto op = std::make_shared<AttemptOp>();
  op->ex = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
  op->slot = slot;
  op->done = std::move(done);
  op->listen();
  if (roads.host) {
    attempt_host(op, std::move(request), roads.host);
  } else {
    attempt_library(op, std::move(request), roads.client);
  }
}

}  // namespace zandrel::ai_subtitles_ffi
