// The Jellyfin/Emby backend's state, the authorization every request carries, request URLs and
// the one request operation that judges a reply's status.
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

namespace backend_detail {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A token goes between quotation marks of a header parameter: nothing that would end the
// value, split the list or leave the visible ASCII range.
bool token_fits_header(std::string_view token) {
  if (token.empty()) return false;
  for (const unsigned char c : token) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == '\\') return false;
  }
  return true;
}

}  // namespace backend_detail

std::shared_ptr<MediaServerBackend> new_media_server_backend(RemoteServerConfig config, Url server_url,
                                                             RequestTransport transport, std::string_view device) {
  auto b = std::make_shared<MediaServerBackend>();
  b->kind = config.kind;
  b->config = std::move(config);
  b->server_url = std::move(server_url);
  b->transport = std::move(transport);
  b->device_id.reserve(device.size());
  for (const unsigned char c : device) {
    if (backend_detail::is_ascii_alnum(c) || c == '-') b->device_id += static_cast<char>(c);
  }
  return b;
}

Outcome<HeaderMap> media_server_auth_headers(const MediaServerBackend& backend,
                                             const std::optional<std::string>& token) {
  if (token && !backend_detail::token_fits_header(*token))
    return SourcesBridgeError::of(SourcesErrorKind::Unauthorized, "token unfit for the authorization header");
  std::string value = backend.jellyfin() ? "MediaBrowser " : "Emby ";
  value += R"(Client="Zandrel", Device="Zandrel", DeviceId=")";
  value += backend.device_id;
  value += R"(", Version="0.2")";
  HeaderMap headers;
  if (token && backend.jellyfin()) {
    value += R"(, Token=")";
    value += *token;
    value += '"';
  } else if (token) {
    headers.set("x-emby-token", *token, true);
  }
  headers.set("authorization", std::move(value), true);
  return headers;
}

Outcome<Url> build_url_with_query(const MediaServerBackend& backend, const std::vector<std::string>& segments,
                                  const QueryPairs& query) {
  auto url = push_url_segments(backend.server_url, segments);
  if (url) append_form_query(*url, query);
  return url;
}

Task<Outcome<std::string>> media_server_send(Url url, std::string method, std::shared_ptr<MediaServerBackend> backend,
                                             std::optional<std::string> token, std::optional<json::Value> body) {
  auto headers = media_server_auth_headers(*backend, token);
  if (!headers) co_return headers.error();
  auto request = build_request(std::move(url), std::move(method), std::move(*headers), body ? &*body : nullptr);
  if (!request) co_return request.error();
  auto reply = co_await send_request(std::move(*request), backend->transport, asio::use_awaitable);
  if (!reply) co_return reply.error();
  const uint16_t status = reply->status;
  if (status >= 200 && status <= 299) co_return std::move(reply->body);
  // Unlike the generic check, a media server's 403 is a refusal of this request, not of the
  // token: signing in again would not help.
  if (status == 401) co_return SourcesBridgeError::of(SourcesErrorKind::Unauthorized, "server answered 401");
  co_return SourcesBridgeError::http(status);
}

}  // namespace zandrel::remote
