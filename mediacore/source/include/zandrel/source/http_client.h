#pragma once
// HTTP/1.1 clients of the media sources: libcurl transfers driven by the shared I/O runtime,
// our own redirect loop, time-outs, proxies from the environment and TLS against the system's
// public roots. Calls block the calling thread (never a worker of the runtime) and race tokens.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_policy.h"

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
  ~HttpClient();
  bool authenticated() const { return authenticated_; }
  bool follows_redirects() const { return follow_redirects_; }

  // One GET with the redirect loop, waiting for the head of the final answer. Body bytes of
  // the answer are added to `received` as they arrive.
  SendResult get(const Url& url, const HeaderMap& headers, const CancelToken& a, const CancelToken& b,
                 std::shared_ptr<std::atomic<uint64_t>> received = nullptr);

  struct Share;

 private:
  HttpClient(bool authenticated, bool follow_redirects)
      : authenticated_(authenticated), follow_redirects_(follow_redirects) {}
  bool authenticated_;
  bool follow_redirects_;
  std::shared_ptr<Share> share_;
};

inline constexpr const char* kCannotInitClient = "cannot initialize HTTP client";
// The process-wide authenticated client; nothing when building it failed (never retried).
std::shared_ptr<HttpClient> authenticated_http_client();
std::shared_ptr<HttpClient> new_http_client(bool authenticated);

}  // namespace zandrel
