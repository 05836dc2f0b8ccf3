#pragma once
// HTTP/1.1 clients of the media sources: libcurl transfers driven by the shared I/O runtime,
// our own redirect loop, time-outs, proxies from the environment and TLS against the system's
// public roots. `get` blocks the calling thread (never a worker of the runtime) and races
// tokens; `start` runs an exchange of any method whose body is read whole under a cap and
// completes on a worker of the runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_policy.h"

namespace asio {
class io_context;
}

namespace zandrel {

// Time-outs of every client, and how long the senders really sleep for a wanted delay. Tests
// shorten them; production code never changes them.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{6000};
  // Given the delay a sender wants (a back-off or Retry-After), the delay it sleeps.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> sleep_filter;
};
// A copy of the settings in force; setting them affects requests started afterwards.
HttpSettings http_settings();
void set_http_settings(HttpSettings settings);

// Test-only: trusts this PEM certificate in addition to the system bundle.
void http_trust_test_certificate(const std::string& pem);

struct TransportError {
  bool timeout = false;
  std::string text;
  // A refusal that no retry can change (a redirect the policy refuses).
  bool final = false;
};

// A reply head read line by line from the server's bytes. A status line starts a new head (its
// code must be three digits, else 0) until a final head (200 and up) has ended with a blank
// line; other lines add a header (after the head, a trailer), blanks around its value trimmed.
struct HttpHeadLines {
  int status = 0;
  HeaderMap headers;
  bool done = false;
};
// One line as libcurl hands it over, its line end included or not.
void read_http_head_line(HttpHeadLines& head, std::string_view line);

enum class RedirectDecision { Follow, Stop, Fail };
struct RedirectCheck {
  RedirectDecision decision = RedirectDecision::Follow;
  std::string error;
};
RedirectCheck check_redirect(bool authenticated, const std::vector<Url>& previous, const Url& next);

// One request as it goes on the wire: the method may be an extension token (PROPFIND), the
// headers go out in their order, and a body is sent with its length.
struct HttpRequest {
  std::string method = "GET";
  Url url;
  HeaderMap headers;
  std::optional<std::string> body;
  // An exchange's own limit from its start until its body has been read, in place of the
  // client's total time-out.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // An exchange reads the body of a final answer of 200..299 only: any other comes back with its
  // status and headers, no body and no error, and its connection is closed unread.
  bool body_only_on_success = false;
  // Given the final head: read its body? False comes back as for `body_only_on_success`.
  std::function<bool(int status, const HeaderMap& headers)> body_wanted = nullptr;
  // Sends no Accept header at all (libcurl's own "*/*" left out too).
  bool no_accept = false;
};

// Settings a client keeps for its whole life. A time-out left out takes the value in force in
// `http_settings()`; no total time-out means none.
struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest silence while the head or the body is awaited.
  std::optional<std::chrono::milliseconds> read_timeout;
  // From the start of a request until its body has been read, redirects included.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Given the URLs visited so far (the first request URL first) and a redirect's target:
  // follow it? Empty: no redirect is followed. One not followed comes back as the answer.
  std::function<bool(const std::vector<Url>& visited, const Url& target)> redirect_rule;
  // Whether a followed redirect sends the previous URL as Referer.
  bool referer = false;
  // False: no proxy at all, whatever the environment says (clients of loopback test servers).
  bool use_proxy = true;
};

// The whole answer of an exchange, or why there is none.
struct HttpExchangeResult {
  int status = 0;
  HeaderMap headers;
  Url url;  // the URL that gave the answer
  std::string body;
  std::optional<TransportError> error;  // no answer: the connection, a time-out, a refusal
  bool answered = false;                // the final head arrived (an error came with the body)
  // The body would have passed the cap (its declared length, or what arrived): dropped.
  bool too_large = false;
  bool ok() const { return !error && !too_large; }
};

// A running exchange. `cancel` removes its transfer from the engine and frees its partial body;
// true when the exchange's completion had not been taken yet (it then never runs).
class HttpExchange {
 public:
  struct State;
  explicit HttpExchange(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool cancel();

 private:
  std::shared_ptr<State> state_;
};

// Whether a header name is an RFC 9110 token and a value holds no control byte but tab.
bool is_header_token(std::string_view name);
bool is_header_value(std::string_view value);

class HttpClient;
struct Transfer;

// An answer whose head has arrived; its body is read piece by piece.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }
  // The URL that gave this answer (after the redirects the client followed).
  const Url& url() const { return url_; }
  std::optional<uint64_t> content_length() const;

  struct Piece {
    size_t bytes = 0;  // 0: the body ended
    std::optional<TransportError> error;
    bool cancelled = false;
  };
  // Places the next body bytes into dst (at most cap); blocks until some arrive.
  Piece read(uint8_t* dst, size_t cap, const CancelToken& a, const CancelToken& b);
  // Bytes already received beyond what the reads took.
  bool has_surplus() const;

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<Transfer> t, Url url);
  std::shared_ptr<Transfer> t_;
  int status_ = 0;
  HeaderMap headers_;
  Url url_;
};
using ResponsePtr = std::unique_ptr<HttpResponse>;

struct SendResult {
  ResponsePtr response;
  std::optional<TransportError> error;
  bool cancelled = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Nothing when libcurl or TLS cannot be set up. Without `follow_redirects` a redirect
  // answer is returned as it is.
  static std::shared_ptr<HttpClient> create(bool authenticated, bool follow_redirects = true);
  // A client whose time-outs, redirect rule and Referer are its own (not authenticated).
  static std::shared_ptr<HttpClient> create(HttpClientOptions options);
  ~HttpClient();
  bool authenticated() const { return authenticated_; }
  bool follows_redirects() const { return follow_redirects_; }

  // One GET with the redirect loop, waiting for the head of the final answer. Body bytes of
  // the answer are added to `received` as they arrive.
  SendResult get(const Url& url, const HeaderMap& headers, const CancelToken& a, const CancelToken& b,
                 std::shared_ptr<std::atomic<uint64_t>> received = nullptr);

  // One exchange: the request, its redirects as the client's rule allows (303, and 301/302 of
  // a POST, go on as GET without the body; 307/308 keep both), and the body read whole while
  // it stays within `body_limit`. `done` runs once on a worker of the shared I/O runtime,
  // unless the exchange is cancelled first. A header name that is not a token, a value with a
  // control byte, or a URL that is not http(s) with a host fails it before anything is sent.
  // The exchange holds what it needs: the client may go away meanwhile.
  HttpExchange start(HttpRequest request, uint64_t body_limit, std::function<void(HttpExchangeResult)> done);

  struct Share;

 private:
  HttpClient(bool authenticated, bool follow_redirects, HttpClientOptions options);
  bool authenticated_;
  bool follow_redirects_;
  bool own_rules_ = false;  // built from options: their rule and Referer apply to `get` too
  std::shared_ptr<const HttpClientOptions> options_;
  std::shared_ptr<Share> share_;
};

// The worker context the HTTP engine runs on (none without an engine): a caller whose steps run
// there spares each exchange two crossings between the runtime's threads.
asio::io_context* http_engine_context();

inline constexpr const char* kCannotInitClient = "cannot initialize HTTP client";
// The process-wide authenticated client; nothing when building it failed (never retried).
std::shared_ptr<HttpClient> authenticated_http_client();
std::shared_ptr<HttpClient> new_http_client(bool authenticated);

}  // namespace zandrel
