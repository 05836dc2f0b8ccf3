#pragma once
// The one way the source backends talk HTTP: `send_request` takes a prepared request and gives
// the status and the whole body (at most MAX_RESPONSE_BYTES), through the library's own client
// or, when the host performs HTTP for the library, through the client's host transport.
// `build_request` and `check_status` do the common work before and after.
//
// `send_request` is an Asio asynchronous operation: it completes once with
// Outcome<SourceResponse> on the handler's executor (by default a worker of the shared I/O
// runtime), and a cancellation emitted on the handler's slot drops the exchange in flight.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/remote_sources/error.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_client.h"
#include "zandrel/source/http_policy.h"

namespace zandrel::remote {

inline constexpr size_t MAX_RESPONSE_BYTES = 33554432;

struct SourceRequest {
  Url url;
  std::optional<std::string> body;
  std::string method = "GET";  // a standard method or an extension token (PROPFIND)
  // Sent in this order. Tokens, passwords and Authorization values are sensitive entries.
  HeaderMap headers;
};

struct SourceResponse {
  std::string body;
  uint16_t status = 0;
};

using SendCompletion = std::function<void(Outcome<SourceResponse>)>;

// Gives up a host exchange: the host learns at once that nobody waits for it any more. Callable
// from any thread, more than once, also after the exchange ended; empty for a route that cannot.
using HostAbandon = std::function<void()>;

// The host's side of HTTP: it performs the request and completes it once, from any thread.
// A completion with status 0, or the closing of the transport, is Unavailable.
class HostTransport {
 public:
  virtual ~HostTransport() = default;
  virtual void send(SourceRequest request, SendCompletion complete) = 0;
  // As send, for a caller that may give up before the answer (the request helper does, when
  // its call is cancelled or its own deadline passes).
  virtual HostAbandon start(SourceRequest request, SendCompletion complete) {
    send(std::move(request), std::move(complete));
    return {};
  }
};

// The route of one client, shared by all its requests.
struct RequestTransport {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HostTransport> host;  // when set, every request goes to the host
};

// The native client of a sources client (8 s to connect, 8 s of silence, 12 s a request,
// same-origin redirects up to 9, no Referer), with the host transport when one is given;
// Unavailable when the native client cannot be built.
Outcome<RequestTransport> build_sources_http_client(std::shared_ptr<HostTransport> host = nullptr);

// Starts one exchange; `done` runs once on `ex`. Use `send_request`.
void start_send_request(SourceRequest request, const RequestTransport& transport, asio::any_io_executor ex,
                        asio::cancellation_slot slot, SendCompletion done);
// The executor handlers run on when theirs names none: a worker of the shared I/O runtime.
asio::any_io_executor default_sources_executor();

template <class CompletionToken>
auto send_request(SourceRequest request, const RequestTransport& transport, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Outcome<SourceResponse>)>(
      [](auto handler, SourceRequest request, RequestTransport transport) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, default_sources_executor());
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        start_send_request(std::move(request), transport, ex, slot,
                           [held](Outcome<SourceResponse> r) { (*held)(std::move(r)); });
      },
      token, std::move(request), transport);
}

// The exchange from a thread that is not a worker of the runtime; `cancel` drops it.
Outcome<SourceResponse> send_request_blocking(SourceRequest request, const RequestTransport& transport,
                                              const CancelToken& cancel = {});

// A request with an optional JSON body (compact, object members by ascending key, and
// "content-type: application/json" in place of any earlier one).
Outcome<SourceRequest> build_request(Url url, std::string method, HeaderMap headers,
                                     const json::Value* json_body = nullptr);

// 2xx: the body; 401, 403: Unauthorized; anything else: Http with the status.
Outcome<std::string> check_status(SourceResponse response);

// A body read within a caller's own ceiling (the online-subtitle service, the WebDAV sync):
// a declared Content-Length over `limit` fails before a byte of the body is read, a body that
// would pass it fails as soon as it would, and one of exactly `limit` bytes is whole. Callers
// map the failures to their own error kinds.
enum class BodyFailure : uint8_t {
  None,
  Send,  // no answer: connection, time-out, a refused URL or header
  TooLarge,
  Read,  // the body broke off (reset, silence, bad transfer coding)
  Cancelled,
};
struct LimitedResponse {
  BodyFailure failure = BodyFailure::None;
  uint16_t status = 0;
  HeaderMap headers;
  std::string body;  // empty unless the read succeeded
  Url url = {};      // the address that gave the answer (after the redirects followed)
};
using LimitedCompletion = std::function<void(LimitedResponse)>;

// Starts one read; `done` runs once on `ex`. Use `read_body_limited`.
void start_read_body_limited(std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t limit,
                             asio::any_io_executor ex, asio::cancellation_slot slot, LimitedCompletion done);

template <class CompletionToken>
auto read_body_limited(std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t limit,
                       CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(LimitedResponse)>(
      [](auto handler, std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t limit) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, default_sources_executor());
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        start_read_body_limited(std::move(client), std::move(request), limit, ex, slot,
                                [held](LimitedResponse r) { (*held)(std::move(r)); });
      },
      token, std::move(client), std::move(request), limit);
}

// The read from a thread that is not a worker of the runtime; `cancel` drops it.
LimitedResponse read_body_limited_blocking(std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t limit,
                                           const CancelToken& cancel = {});

}  // namespace zandrel::remote
