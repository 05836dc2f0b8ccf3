#pragma once
// One configured chat-completions endpoint of the translation service: its validation, the
// headers of every request sent to it, the request of one attempt with its time-out, and the
// seam of a host that performs requests itself. Building request bodies, retries and reading
// replies belong to the exported translation object.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zandrel/ai_subtitles/ai_error.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_policy.h"

namespace zandrel {

class HttpClient;

// How long one attempt of a request may take.
struct RequestTimeout {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below 1e9
  bool operator==(const RequestTimeout&) const = default;
};
// An attempt gets the configured time-out, but never less than 50 ms.
RequestTimeout attempt_timeout(uint64_t timeout_ms);

// One attempt's HTTP request as the translator built it: always a POST. Immutable once built.
struct PreparedRequest {
  HeaderMap headers;  // lower-case names; a name may repeat
  Url url;            // absolute http(s) with a host, as the parser normalised it
  std::string body;
  RequestTimeout timeout;
};

// The answer of one attempt: the status and the whole body.
struct AttemptAnswer {
  uint16_t status = 0;
  std::string body;
  bool operator==(const AttemptAnswer&) const = default;
};
using AttemptResult = std::variant<AttemptAnswer, AiBridgeError>;
using AiSendCompletion = std::function<void(AttemptResult)>;
// Stops waiting for an exchange with the host, so the host learns nobody waits any more.
// Callable from any thread, more than once, also after the exchange ended.
using AiSendAbandon = std::function<void()>;

// The channel through which the host performs requests itself; the exported interface
// implements it.
class AiHostTransport {
 public:
  virtual ~AiHostTransport() = default;
  // Hands the request to the host. `complete` runs once, from any thread, with the host's
  // status and body, or Unavailable when no answer can come; after an abandon it may or may not.
  virtual AiSendAbandon send(PreparedRequest request, AiSendCompletion complete) = 0;
};

struct TranslationEndpointConfig {
  std::string endpoint;
  std::string model;
  std::vector<std::pair<std::string, std::string>> headers;  // in the configuration's order
  uint64_t timeout_ms = 0;
  uint64_t retries = 0;
  uint64_t backoff_ms = 0;
};

struct Translator {
  TranslationEndpointConfig config;
  Url url;
  std::shared_ptr<HttpClient> client;  // redirects are returned, never followed
  std::shared_ptr<AiHostTransport> host_transport;
};

// InvalidConfiguration for an endpoint that is not an absolute http(s) URL with a host and no
// userinfo, or a blank model; Unavailable when no HTTP client can be built.
std::variant<Translator, AiBridgeError> new_translator(TranslationEndpointConfig config,
                                                       std::shared_ptr<AiHostTransport> host_transport = nullptr);
// content-type, the configured headers, then the bearer key (sensitive) when one is given.
std::variant<HeaderMap, AiBridgeError> translation_request_headers(const Translator& translator,
                                                                   const std::optional<std::string>& api_key);

}  // namespace zandrel
