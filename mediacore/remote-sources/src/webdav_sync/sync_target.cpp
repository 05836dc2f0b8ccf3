// The sync folder's target and requests, the entity tags it accepts, and the folder check's reply.

#include <string>
#include <utility>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/webdav.h"
#include "zandrel/remote_sources/webdav_sync.h"
#include "zandrel/remote_sources/xml.h"

namespace zandrel::remote {

namespace sync_target_detail {

constexpr std::string_view kDavNamespace = "DAV:";

bool is_dav_element(const XmlDocument& doc, XmlNodeId id, std::string_view local) {
  const XmlNode& n = doc.node(id);
  return n.kind == XmlNodeKind::Element && n.ns == kDavNamespace && n.local == local;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The second white-space separated word ("HTTP/1.1 200 OK" gives "200").
std::string_view second_word(std::string_view line) {
  size_t i = 0;
  for (int word = 1;; ++word) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return {};
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (word == 2) return line.substr(start, i - start);
  }
}

// The text directly inside an element, its runs joined (a comment may split them).
std::string own_text(const XmlDocument& doc, XmlNodeId id) {
  std::string out;
  for (XmlNodeId c = doc.node(id).first_child; c != kNoXmlNode; c = doc.node(c).next_sibling) {
    if (doc.node(c).kind == XmlNodeKind::Text) out += doc.node(c).text;
  }
  return out;
}

bool propstat_says_200(const XmlDocument& doc, XmlNodeId propstat) {
  for (XmlNodeId c = doc.node(propstat).first_child; c != kNoXmlNode; c = doc.node(c).next_sibling) {
    if (is_dav_element(doc, c, "status") && second_word(own_text(doc, c)) == "200") return true;
  }
  return false;
}

SourcesBridgeError invalid(std::string cause) {
  return SourcesBridgeError::of(SourcesErrorKind::InvalidResponse, std::move(cause));
}

}  // namespace sync_target_detail

Outcome<WebDavSyncTarget> webdav_sync_target(std::string_view address, bool allow_http) {
  auto folder = parse_server_address(address, allow_http);
  if (!folder) return folder.error();
  if (folder->opaque_path)
    return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "sync address without a path");
  if (folder->path.empty() || folder->path.back() != '/') folder->path += '/';
  HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(5000);
  options.read_timeout = std::chrono::milliseconds(8000);
  options.total_timeout = std::chrono::milliseconds(15000);
  options.referer = false;  // no redirect rule: none is followed
  auto client = HttpClient::create(std::move(options));
  if (!client) return SourcesBridgeError::of(SourcesErrorKind::Unavailable, kCannotInitClient);
  auto file = push_url_segments(*folder, {kWebDavSyncFileName});
  if (!file) return file.error();
  return WebDavSyncTarget{std::move(*folder), std::move(*file), std::move(client)};
}

HttpRequest webdav_sync_request(std::string method, Url url, std::string_view username, std::string_view password) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!username.empty() || !password.empty()) {
    std::string pair;
    pair.reserve(username.size() + 1 + password.size());
    pair.append(username).append(":").append(password);
    r.headers.set("Authorization", "Basic " + base64_encode(pair), true);
  }
  return r;
}

bool is_strong_etag(std::string_view value) {
  if (value.size() < 2 || value.size() > 256 || value.front() != '"' || value.back() != '"') return false;
  for (const char ch : value.substr(1, value.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return true;
}

Outcome<std::monostate> check_sync_folder_reply(std::string_view body) {
  using namespace sync_target_detail;
  const XmlParse parsed = parse_xml(body, kWebDavSyncFolderReplyMaxNodes);
  if (!parsed.ok()) return invalid(std::string("folder reply is ") + to_text(parsed.failure));
  const XmlDocument& doc = parsed.document;
  if (doc.root() == kNoXmlNode || !is_dav_element(doc, doc.root(), "multistatus"))
    return invalid("folder reply is no DAV: multistatus");
  const auto& nodes = doc.nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto id = static_cast<XmlNodeId>(i);
    if (!is_dav_element(doc, id, "collection")) continue;
    const XmlNodeId type = nodes[i].parent;
    if (type == kNoXmlNode || !is_dav_element(doc, type, "resourcetype")) continue;
    for (XmlNodeId up = nodes[type].parent; up != kNoXmlNode; up = nodes[up].parent) {
      if (is_dav_element(doc, up, "propstat") && propstat_says_200(doc, up)) return std::monostate{};
    }
  }
  return invalid("folder reply shows no collection with status 200");
}

}  // namespace zandrel::remote
