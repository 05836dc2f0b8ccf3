#pragma once
// One configured chat-completions endpoint of the translation service: its validation, and the
// headers of every request sent to it. Building request bodies, time-outs, retries and reading
// replies belong to the exported translation object.

#include <cstdint>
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

// The channel through which the host performs requests itself; the exported interface
// implements it.
class AiHostTransport {
 public:
  virtual ~AiHostTransport() = default;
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
