#include "zandrel/ai_subtitles/translator.h"

#include <algorithm>

#include "platform/text.h"
#include "zandrel/shared/unicode_text.h"
#include "zandrel/source/http_client.h"

namespace zandrel {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

AiBridgeError invalid() { return AiBridgeError{AiBridgeError::Kind::InvalidConfiguration}; }

}  // namespace

RequestTimeout attempt_timeout(uint64_t timeout_ms) {
  const uint64_t ms = std::max<uint64_t>(timeout_ms, 50);
  return RequestTimeout{ms / 1000, static_cast<uint32_t>(ms % 1000 * 1000000)};
}

std::variant<Translator, AiBridgeError> new_translator(TranslationEndpointConfig config,
                                                       std::shared_ptr<AiHostTransport> host_transport) {
  auto url = parse_url(config.endpoint);
  if (!url) return invalid();
  if (url->scheme != "http" && url->scheme != "https") return invalid();
  if (!url->host || url->host->empty()) return invalid();
  if (url->has_credentials()) return invalid();
  if (unicode::is_blank(config.model)) return invalid();
  auto client = HttpClient::create(false, false);
  if (!client) return AiBridgeError{AiBridgeError::Kind::Unavailable};
  return Translator{std::move(config), std::move(*url), std::move(client), std::move(host_transport)};
}

std::variant<HeaderMap, AiBridgeError> translation_request_headers(const Translator& translator,
                                                                   const std::optional<std::string>& api_key) {
  HeaderMap headers;
  headers.set("content-type", "application/json");
  for (const auto& [name, value] : translator.config.headers) {
    if (!valid_name(name) || !text::isFieldValue(value)) return invalid();
    headers.set(text::asciiLower(name), value);
  }
  if (api_key && !api_key->empty()) {
    std::string value = "Bearer " + *api_key;
    if (!text::isFieldValue(value)) return invalid();
    headers.set("authorization", std::move(value), true);
  }
  return headers;
}

}  // namespace zandrel
