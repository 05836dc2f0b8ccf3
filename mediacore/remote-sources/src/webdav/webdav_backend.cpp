// The WebDAV backend's state and the authorization its requests and playable sources carry.

#include <utility>

#include "zandrel/remote_sources/webdav.h"

namespace zandrel::remote {

std::shared_ptr<WebDavBackend> new_webdav_backend(std::string id, Url base_url, RequestTransport transport) {
  return std::make_shared<WebDavBackend>(WebDavBackend{std::move(id), std::move(base_url), std::move(transport)});
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

HeaderPairs webdav_authorization(const RemoteCredentials& credentials) {
  HeaderPairs headers;
  if (credentials.token && !credentials.token->empty()) {
    headers.emplace("Authorization", "Bearer " + *credentials.token);
  } else if (credentials.username && credentials.password) {
    headers.emplace("Authorization", "Basic " + base64_encode(*credentials.username + ":" + *credentials.password));
  }
  return headers;
}

}  // namespace zandrel::remote
