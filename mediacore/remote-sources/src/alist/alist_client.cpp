// The AList client: requests and their envelopes, the session's sign-in, folder listings and
// file resolution.

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "zandrel/remote_sources/alist.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/source/http_client.h"

namespace zandrel::remote {

namespace alist_client_detail {

SourcesBridgeError error_of(SourcesErrorKind kind, std::string cause) {
  return SourcesBridgeError::of(kind, std::move(cause));
}

Outcome<AlistEnvelope<AlistListing>> parse_envelope(std::string_view body, AlistListing*) {
  return parse_alist_listing_reply(body);
}
Outcome<AlistEnvelope<AlistFile>> parse_envelope(std::string_view body, AlistFile*) {
  return parse_alist_file_reply(body);
}
Outcome<AlistEnvelope<AlistLogin>> parse_envelope(std::string_view body, AlistLogin*) {
  return parse_alist_login_reply(body);
}

bool same_origin_as_session(const AlistBackend& backend, const RemoteCredentials& c) {
  return backend.session_origin && c.username && c.password && backend.session_origin->username == *c.username &&
         backend.session_origin->password == *c.password;
}

json::Value password_value(const RemoteCredentials& c, const std::string& path) {
  auto it = c.folderPasswords.find(path);
  return it == c.folderPasswords.end() ? json::Value::null() : json::Value::string(it->second);
}

// The token a listing or file request goes with: the session's when it was made from the
// call's own user name and password, else the call's token. The lock is not held while sending.
asio::awaitable<Outcome<std::optional<std::string>>> request_token(std::shared_ptr<AlistBackend> backend,
                                                                   const RemoteCredentials& c) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, guard] =
      co_await backend->session_lock.async_acquire(ex, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return error_of(SourcesErrorKind::Cancelled, "dropped while waiting for the session");
  if (backend->session && same_origin_as_session(*backend, c)) co_return std::optional<std::string>(backend->session);
  co_return c.token;
}

// A request with the re-sign-in rule: one sign-in after a refusal, and one repeat whose outcome
// stands.
template <class Payload>
asio::awaitable<Outcome<Payload>> with_relogin(std::shared_ptr<AlistBackend> backend, const RemoteCredentials& c,
                                               const Url& url, const json::Value& body) {
  auto token = co_await request_token(backend, c);
  if (!token) co_return token.error();
  auto first = co_await alist_request<Payload>(backend->transport, url, body, *token);
  if (first || first.error().kind != SourcesErrorKind::Unauthorized) co_return first;
  auto renewed = co_await alist_login(backend, c, *token);
  if (!renewed) co_return renewed.error();
  co_return co_await alist_request<Payload>(backend->transport, url, body, std::move(*renewed));
}

bool usable_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && path_is_safe(name);
}

// The names taken so far, as places in the listing: no name is copied to be remembered.
struct NameAt {
  const std::vector<RemoteMediaEntry>* entries;
  size_t operator()(size_t at) const { return std::hash<std::string_view>{}((*entries)[at].name); }
  bool operator()(size_t a, size_t b) const { return (*entries)[a].name == (*entries)[b].name; }
};
using TakenNames = std::unordered_set<size_t, NameAt, NameAt>;

}  // namespace alist_client_detail

template <class Payload>
asio::awaitable<Outcome<Payload>> alist_request(RequestTransport transport, Url url, json::Value body,
                                                std::optional<std::string> token) {
  using namespace alist_client_detail;
  HeaderMap headers;
  // The token as the server issued it, with no scheme word.
  if (token) headers.set("authorization", std::move(*token), true);
  const std::string where = url.loggable();
  auto request = build_request(std::move(url), "POST", std::move(headers), &body);
  if (!request) co_return request.error();
  auto response = co_await send_request(std::move(*request), transport, asio::use_awaitable);
  if (!response) co_return response.error();
  auto reply = check_status(std::move(*response));
  if (!reply) co_return reply.error();
  auto envelope = parse_envelope(*reply, static_cast<Payload*>(nullptr));
  if (!envelope) co_return error_of(SourcesErrorKind::InvalidResponse, "unreadable reply from " + where);
  if (envelope->code == 200) {
    if (!envelope->data) co_return error_of(SourcesErrorKind::InvalidResponse, "no data from " + where);
    co_return std::move(*envelope->data);
  }
  if (envelope->code == 401 || envelope->code == 403)
    co_return error_of(SourcesErrorKind::Unauthorized, "refused by " + where);
  co_return SourcesBridgeError::http(envelope->code);
}

template asio::awaitable<Outcome<AlistListing>> alist_request<AlistListing>(RequestTransport, Url, json::Value,
                                                                            std::optional<std::string>);
template asio::awaitable<Outcome<AlistFile>> alist_request<AlistFile>(RequestTransport, Url, json::Value,
                                                                      std::optional<std::string>);
template asio::awaitable<Outcome<AlistLogin>> alist_request<AlistLogin>(RequestTransport, Url, json::Value,
                                                                        std::optional<std::string>);

asio::awaitable<Outcome<std::string>> alist_login(std::shared_ptr<AlistBackend> backend, RemoteCredentials credentials,
                                                  std::optional<std::string> stale_token) {
  using namespace alist_client_detail;
  auto ex = co_await asio::this_coro::executor;
  // Held across the sign-in, so a burst of refusals with one token signs in once; a dropped
  // call leaves the queue or lets the guard go with its frame.
  auto [ec, guard] =
      co_await backend->session_lock.async_acquire(ex, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return error_of(SourcesErrorKind::Cancelled, "sign-in dropped while waiting");

  // A token refused while another sign-in of the same user replaced it: take the new one.
  if (backend->session && same_origin_as_session(*backend, credentials) &&
      (!stale_token || *stale_token != *backend->session))
    co_return *backend->session;
  if (!credentials.username || !credentials.password)
    co_return error_of(SourcesErrorKind::Unauthorized, "no user name and password to sign in with");

  auto url = push_url_segments(backend->base_url, {"api", "auth", "login"});
  if (!url) co_return url.error();
  auto body = json::Value::object({{"password", json::Value::string(*credentials.password)},
                                   {"username", json::Value::string(*credentials.username)}});
  auto login = co_await alist_request<AlistLogin>(backend->transport, std::move(*url), std::move(body), std::nullopt);
  if (!login) co_return login.error();
  if (login->token.empty()) co_return error_of(SourcesErrorKind::InvalidResponse, "sign-in gave an empty token");
  backend->session = login->token;
  backend->session_origin = AlistBackend::SessionOrigin{*credentials.username, *credentials.password};
  co_return std::move(login->token);
}

asio::awaitable<Outcome<std::vector<RemoteMediaEntry>>> alist_list(std::shared_ptr<AlistBackend> backend,
                                                                   std::string path, RemoteCredentials credentials) {
  using namespace alist_client_detail;
  if (!path_is_safe(path)) co_return error_of(SourcesErrorKind::InvalidPath, "unsafe folder path");
  const std::string folder = normalize_path(path);
  auto url = push_url_segments(backend->base_url, {"api", "fs", "list"});
  if (!url) co_return url.error();

  std::vector<RemoteMediaEntry> entries;
  const NameAt name_at{&entries};
  TakenNames taken(0, name_at, name_at);
  uint64_t received = 0;
  for (uint64_t page = 1; page <= kAlistMaxPages; ++page) {
    const json::Value body = json::Value::object({
        {"page", json::Value::number(std::to_string(page))},
        {"password", password_value(credentials, folder)},
        {"path", json::Value::string(folder)},
        {"per_page", json::Value::number(std::to_string(kAlistPageSize))},
        {"refresh", json::Value::boolean(false)},
    });
    auto listing = co_await with_relogin<AlistListing>(backend, credentials, *url, body);
    if (!listing) co_return listing.error();
    const size_t count = listing->content.size();
    received += count;
    size_t added = 0;
    for (AlistEntry& item : listing->content) {
      if (!usable_name(item.name)) continue;
      std::string entry_path = append_path(folder, item.name);
      entries.push_back(
          file_entry(backend->config.id, std::move(item.name), std::move(entry_path), item.is_dir, item.size));
      // A name met before keeps its first entry.
      if (!taken.insert(entries.size() - 1).second) {
        entries.pop_back();
        continue;
      }
      ++added;
    }
    // A page that adds nothing ends it too: a server that ignores the page number would
    // otherwise be asked all 10000 times.
    const bool last = count == 0 || added == 0 || (listing->total && received >= *listing->total) ||
                      (!listing->total && count < kAlistPageSize);
    if (last) break;
  }
  sort_entries(entries);
  co_return entries;
}

asio::awaitable<Outcome<ResolvedSource>> resolve_file_source(std::shared_ptr<AlistBackend> backend,
                                                             RemoteMediaEntry entry, RemoteCredentials credentials,
                                                             bool refresh) {
  using namespace alist_client_detail;
  if (!path_is_safe(entry.path)) co_return error_of(SourcesErrorKind::InvalidPath, "unsafe file path");
  const std::string path = normalize_path(entry.path);
  auto url = push_url_segments(backend->base_url, {"api", "fs", "get"});
  if (!url) co_return url.error();
  const json::Value body = json::Value::object({
      {"password", password_value(credentials, path)},
      {"path", json::Value::string(path)},
      {"refresh", json::Value::boolean(refresh)},
  });
  auto file = co_await with_relogin<AlistFile>(backend, credentials, *url, body);
  if (!file) co_return file.error();

  const std::optional<std::string>& link = file->raw_url ? file->raw_url : file->url;
  Url target;
  if (link && !link->empty()) {
    auto parsed = parse_url(*link);
    if (!parsed) co_return error_of(SourcesErrorKind::InvalidResponse, "the file link is no URL");
    target = std::move(*parsed);
  } else {
    if (!file->sign) co_return error_of(SourcesErrorKind::InvalidResponse, "no link and no sign for the file");
    auto signed_url = url_with_segments(backend->base_url, {"d"}, entry.path);
    if (!signed_url) co_return signed_url.error();
    append_form_query(*signed_url, {{"sign", *file->sign}});
    target = std::move(*signed_url);
  }
  // Never a downgrade from an https server, and never credentials inside the link.
  if (!is_acceptable_server_url(target, backend->base_url.scheme == "http"))
    co_return error_of(SourcesErrorKind::InvalidResponse, "unacceptable file link " + target.loggable());

  HeaderPairs headers = file->header.value_or(HeaderPairs{});
  remove_authorization_headers(headers);
  // The player refuses a source whose headers it cannot send; the server's fault is told here.
  for (const auto& [name, value] : headers) {
    if (!is_header_token(name) || !is_header_value(value))
      co_return error_of(SourcesErrorKind::InvalidResponse, "a header of the file reply cannot be sent");
  }
  co_return ResolvedSource{target.href(), std::move(headers), std::move(entry.stableCacheKey)};
}

}  // namespace zandrel::remote
