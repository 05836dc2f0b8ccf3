// WebDAV folder listings: one PROPFIND with Depth 1, its multistatus reply read into entries.

#include <asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/webdav.h"
#include "zandrel/shared/unicode_text.h"
#include "zandrel/source/http_policy.h"

namespace zandrel::remote {

namespace webdav_client_detail {

SourcesBridgeError error_of(SourcesErrorKind kind, std::string cause) {
  return SourcesBridgeError::of(kind, std::move(cause));
}

// The path text of a reference, or nothing when the reference is of no use: an absolute URL
// must be of the base's own origin and carry no user information.
std::optional<std::string_view> reference_path(std::string_view reference, const Url& base) {
  const size_t scheme_end = reference.find("://");
  if (scheme_end == std::string_view::npos) {
    if (!reference.starts_with('/')) return std::nullopt;
    return reference;
  }
  const auto url = parse_url(reference);
  if (!url || url->opaque_path || url->has_credentials() || !url->host || url->scheme != base.scheme ||
      url->host != base.host || url->port_or_default() != base.port_or_default())
    return std::nullopt;
  const size_t slash = reference.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  return reference.substr(slash);
}

// The path below the base, beginning with "/"; nothing outside it.
std::optional<std::string> below_base(const std::string& decoded, std::string_view base_path) {
  if (base_path == "/") return decoded;
  if (decoded == base_path) return std::string("/");
  if (decoded.size() > base_path.size() && decoded.starts_with(base_path) && decoded[base_path.size()] == '/')
    return decoded.substr(base_path.size());
  return std::nullopt;
}

// The second word of a status line ("HTTP/1.1 200 OK" gives "200"), split at Unicode white space.
std::string_view second_word(std::string_view line) {
  size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    size_t at = i;
    while (at < line.size()) {
      size_t next = at;
      if (!unicode::is_white_space(unicode::next_char(line, next))) break;
      at = next;
    }
    if (at >= line.size()) break;
    size_t end = at;
    while (end < line.size()) {
      size_t next = end;
      if (unicode::is_white_space(unicode::next_char(line, next))) break;
      end = next;
    }
    if (++word == 2) return line.substr(at, end - at);
    i = end;
  }
  return {};
}

bool propstat_used(const XmlDocument& doc, XmlNodeId propstat) {
  const XmlNodeId status = doc.child_element(propstat, "status");
  if (status == kNoXmlNode) return true;
  const std::string* line = doc.first_text(status);
  if (!line) return true;
  return second_word(*line).starts_with('2');
}

// The first property of this local name in the response's successful propstats.
XmlNodeId find_property(const XmlDocument& doc, XmlNodeId response, std::string_view name) {
  for (XmlNodeId ps = doc.child_element(response, "propstat"); ps != kNoXmlNode;
       ps = doc.next_element(ps, "propstat")) {
    if (!propstat_used(doc, ps)) continue;
    for (XmlNodeId prop = doc.child_element(ps, "prop"); prop != kNoXmlNode; prop = doc.next_element(prop, "prop")) {
      const XmlNodeId found = doc.child_element(prop, name);
      if (found != kNoXmlNode) return found;
    }
  }
  return kNoXmlNode;
}

std::optional<std::string_view> property_text(const XmlDocument& doc, XmlNodeId response, std::string_view name) {
  const XmlNodeId property = find_property(doc, response, name);
  if (property == kNoXmlNode) return std::nullopt;
  const std::string* text = doc.first_text(property);
  if (!text) return std::nullopt;
  return unicode::trim(*text);
}

// A signed decimal (optional sign, digits only, no overflow) that is not negative.
std::optional<int64_t> content_length(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace webdav_client_detail

std::optional<RemoteMediaEntry> webdav_response_entry(const XmlDocument& doc, XmlNodeId response,
                                                      const WebDavBackend& backend, std::string_view base_path,
                                                      std::string_view folder) {
  using namespace webdav_client_detail;
  const XmlNodeId href = doc.child_element(response, "href");
  if (href == kNoXmlNode) return std::nullopt;
  const std::string* raw = doc.first_text(href);
  if (!raw) return std::nullopt;
  const std::string_view reference = unicode::trim(*raw);
  if (reference.empty()) return std::nullopt;

  const auto path_text = reference_path(reference, backend.base_url);
  if (!path_text || path_text->find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto decoded = decode_url_path(*path_text);
  if (!decoded) return std::nullopt;
  auto relative = below_base(*decoded, base_path);
  if (!relative || *relative == folder) return std::nullopt;

  const size_t cut = relative->rfind('/');
  if (normalize_path(std::string_view(*relative).substr(0, cut)) != folder) return std::nullopt;
  std::string name = relative->substr(cut + 1);
  if (name.empty()) return std::nullopt;

  bool collection = false;
  const XmlNodeId type = find_property(doc, response, "resourcetype");
  if (type != kNoXmlNode) collection = doc.child_element(type, "collection") != kNoXmlNode;
  std::optional<int64_t> size;
  if (const auto text = property_text(doc, response, "getcontentlength")) size = content_length(*text);
  std::optional<int64_t> modified;
  if (const auto text = property_text(doc, response, "getlastmodified")) modified = parse_http_date_ms(*text);

  RemoteMediaEntry entry = file_entry(backend.id, std::move(name), std::move(*relative), collection, size);
  entry.modifiedAt = modified;
  return entry;
}

std::vector<RemoteMediaEntry> webdav_parse_multistatus(const XmlDocument& doc, const WebDavBackend& backend,
                                                       std::string_view base_path, std::string_view folder) {
  std::vector<RemoteMediaEntry> entries;
  const auto& nodes = doc.nodes();
  // Nodes are held in document order, so one pass over them visits every depth in order.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto id = static_cast<XmlNodeId>(i);
    if (!doc.is_element(id, "response")) continue;
    if (auto entry = webdav_response_entry(doc, id, backend, base_path, folder)) entries.push_back(std::move(*entry));
  }
  return entries;
}

asio::awaitable<Outcome<std::vector<RemoteMediaEntry>>> webdav_list(std::shared_ptr<const WebDavBackend> backend,
                                                                    std::string folder, RemoteCredentials credentials) {
  using namespace webdav_client_detail;
  HeaderMap headers;
  for (auto& [name, value] : webdav_authorization(credentials)) headers.set(name, value, true);
  headers.set("Depth", "1");
  auto url = url_with_segments(backend->base_url, {}, folder);
  if (!url) co_return url.error();
  const std::string where = url->loggable();

  SourceRequest request;
  request.url = std::move(*url);
  request.method = "PROPFIND";
  request.headers = std::move(headers);
  auto response = co_await send_request(std::move(request), backend->transport, asio::use_awaitable);
  if (!response) co_return response.error();
  auto body = check_status(std::move(*response));
  if (!body) co_return body.error();

  const XmlParse parsed = parse_xml(*body, kWebDavListingMaxNodes);
  if (!parsed.ok())
    co_return error_of(SourcesErrorKind::InvalidResponse,
                       std::string("listing of ") + where + " is " + to_text(parsed.failure));
  auto base_path = decode_url_path(backend->base_url.path);
  if (!base_path) co_return base_path.error();
  auto entries = webdav_parse_multistatus(parsed.document, *backend, *base_path, normalize_path(folder));
  sort_entries(entries);
  co_return entries;
}

}  // namespace zandrel::remote
