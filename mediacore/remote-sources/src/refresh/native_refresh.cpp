// The native renewal of a resolve's playable links: the targets of a reply, and the rules by
// which each server kind renews a refused link on the route the caller asks for.

#include "zandrel/remote_sources/native_refresh.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {

namespace native_refresh_detail {

using Target = NativeRefreshContext::Target;
using Context = std::shared_ptr<NativeRefreshContext>;
using asio::experimental::as_tuple;

// The same route without the host: the library's own client alone.
RequestTransport without_host(const RequestTransport& transport) { return RequestTransport{transport.client, nullptr}; }

// The client's stored session into a renewal's own copy of its backend, under the client's lock.
template <class Backend>
Task<bool> copy_session(Backend& client, Backend& own) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, guard] = co_await client.session_lock.async_acquire(ex, as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  own.session = client.session;
  own.session_origin = client.session_origin;
  co_return true;
}

// A session the renewal made, handed back to the client unless someone changed its own meanwhile.
template <class Backend>
Task<void> hand_session_back(Backend& client, const Backend& own, const decltype(Backend::session)& session_before,
                             const decltype(Backend::session_origin)& origin_before) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, guard] = co_await client.session_lock.async_acquire(ex, as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (client.session != session_before || client.session_origin != origin_before) co_return;
  client.session = own.session;
  client.session_origin = own.session_origin;
}

// Runs `step` on the client's backend, or, off the host road of a client whose host performs
// its requests, on a private copy of it over the library's own client that starts from the
// client's stored session and hands a new one back.
template <class Backend, class Make, class Step>
auto on_route(std::shared_ptr<Backend> backend, bool use_host_road, Make make, Step step) -> decltype(step(backend)) {
  if (use_host_road || !backend->transport.host) co_return co_await step(backend);
  std::shared_ptr<Backend> own = make(*backend, without_host(backend->transport));
  const bool copied = co_await copy_session(*backend, *own);
  if (!copied) co_return SourcesBridgeError::of(SourcesErrorKind::Cancelled, "dropped while waiting for the session");
  const auto session_before = own->session;
  const auto origin_before = own->session_origin;
  auto result = co_await step(own);
  // The copy is this renewal's alone, and its operation has ended.
  const bool changed = own->session != session_before || own->session_origin != origin_before;
  if (changed) co_await hand_session_back(*backend, *own, session_before, origin_before);
  co_return result;
}

std::shared_ptr<AlistBackend> alist_copy(const AlistBackend& b, RequestTransport transport) {
  return new_alist_backend(b.config, b.base_url, std::move(transport));
}

std::shared_ptr<MediaServerBackend> media_server_copy(const MediaServerBackend& b, RequestTransport transport) {
  return new_media_server_backend(b.config, b.server_url, std::move(transport), b.device_id);
}

Task<std::optional<ResolvedSource>> renew_alist(std::shared_ptr<AlistBackend> backend, const Context& context,
                                                Target& target, const std::string& uri, bool use_host_road) {
  // Another renewal already replaced this link while this one waited for the lock.
  if (target.previous_uri == uri && target.current.uri != uri) co_return target.current;
  if (target.current.uri != uri || !path_is_safe(target.entry.path)) co_return std::nullopt;
  const RemoteMediaEntry entry = target.entry;
  const RemoteCredentials credentials = context->credentials;
  auto source =
      co_await on_route(std::move(backend), use_host_road, alist_copy,
                        [&entry, &credentials](std::shared_ptr<AlistBackend> b) -> Task<Outcome<ResolvedSource>> {
                          return resolve_file_source(std::move(b), entry, credentials, true);
                        });
  if (!source) co_return std::nullopt;
  target.previous_uri = target.current.uri;
  target.current = *source;
  co_return std::move(*source);
}

Task<std::optional<ResolvedSource>> renew_media_server(std::shared_ptr<MediaServerBackend> backend,
                                                       const Context& context, Target& target, const std::string& uri,
                                                       bool use_host_road) {
  const auto given = parse_url(uri);
  // The new token goes to the configured server only, and never over a downgrade.
  if (!given || !same_origin(*given, backend->server_url) ||
      !is_acceptable_server_url(*given, backend->server_url.scheme == "http"))
    co_return std::nullopt;
  const RemoteCredentials credentials = context->credentials;
  const std::optional<std::string> stale = target.issued_token;
  auto session = co_await on_route(
      backend, use_host_road, media_server_copy,
      [&credentials, &stale](std::shared_ptr<MediaServerBackend> b) -> Task<Outcome<MediaServerSession>> {
        return media_server_sign_in(std::move(b), credentials, stale);
      });
  if (!session) co_return std::nullopt;
  auto headers = media_server_auth_headers(*backend, session->token);
  if (!headers) co_return std::nullopt;
  target.issued_token = session->token;
  co_return ResolvedSource{uri, media_server_source_headers(*headers), target.current.cacheKey};
}

std::optional<ResolvedSource> renew_plex(const PlexBackend& backend, const Context& context, const Target& target) {
  std::optional<std::string_view> issued;
  if (target.issued_token) issued = *target.issued_token;
  return plex_headers_for_url(backend, target.current, issued, context->credentials);
}

// The table of renewals, under the target's lock.
Task<std::optional<ResolvedSource>> renew_locked(Context context, Target& target, const std::string& uri,
                                                 std::string_view reason, bool use_host_road) {
  const SourceBackend& backend = *context->backend;
  const bool file = target.kind == Target::Kind::file;
  if (const auto* dav = std::get_if<std::shared_ptr<WebDavBackend>>(&backend)) {
    if (!file || target.current.uri != uri) co_return std::nullopt;
    auto source = build_media_source(**dav, target.entry, context->credentials);
    if (!source) co_return std::nullopt;
    co_return std::move(*source);
  }
  if (const auto* alist = std::get_if<std::shared_ptr<AlistBackend>>(&backend)) {
    if (!file) co_return std::nullopt;
    co_return co_await renew_alist(*alist, context, target, uri, use_host_road);
  }
  if (file || target.current.uri != uri) co_return std::nullopt;
  const bool unauthorised = reason.starts_with("HTTP 401");
  if (const auto* server = std::get_if<std::shared_ptr<MediaServerBackend>>(&backend)) {
    if (!unauthorised) co_return std::nullopt;
    co_return co_await renew_media_server(*server, context, target, uri, use_host_road);
  }
  const auto& plex = std::get<std::shared_ptr<PlexBackend>>(backend);
  if (!unauthorised && !reason.starts_with("HTTP 403")) co_return std::nullopt;
  co_return renew_plex(*plex, context, target);
}

}  // namespace native_refresh_detail

std::shared_ptr<NativeRefreshContext> build_native_refresh(std::shared_ptr<const SourceBackend> backend,
                                                           const RemoteCredentials& credentials,
                                                           const std::vector<RefreshTarget>& targets) {
  using Target = NativeRefreshContext::Target;
  if (targets.empty() || !backend) return nullptr;
  auto context = std::make_shared<NativeRefreshContext>();
  context->credentials = credentials;
  context->backend = std::move(backend);
  for (const RefreshTarget& t : targets) {
    auto target = std::make_unique<Target>();
    if (const auto* f = std::get_if<RefreshTarget::FileServer>(&t.target)) {
      target->current = f->source;
      target->kind = Target::Kind::file;
      target->entry = f->entry;
    } else {
      const auto& m = std::get<RefreshTarget::MediaServer>(t.target);
      target->current = m.source;
      target->kind = Target::Kind::stream;
      target->issued_token = m.token;
    }
    const std::string key = target->current.cacheKey;
    context->targets.insert_or_assign(key, std::move(target));
  }
  return context;
}

Task<std::optional<ResolvedSource>> renew_source(std::shared_ptr<NativeRefreshContext> context, std::string key,
                                                 std::string uri, std::string reason, bool use_host_road) {
  using namespace native_refresh_detail;
  if (!context) co_return std::nullopt;
  const auto found = context->targets.find(key);
  if (found == context->targets.end()) co_return std::nullopt;
  Target& target = *found->second;
  auto ex = co_await asio::this_coro::executor;
  // Held to the end of the renewal; a dropped renewal leaves the queue or lets it go.
  auto [ec, guard] = co_await target.lock.async_acquire(ex, as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return co_await renew_locked(context, target, uri, reason, use_host_road);
}

void NativeUrlRefresher::refresh_url(const std::string& cache_key, const std::string& expired_uri,
                                     const std::string& reason,
                                     std::function<void(std::optional<RefreshedSource>)> done) {
  auto runtime = shared_io_runtime();
  auto* rt = std::get_if<IoRuntime*>(&runtime);
  if (!rt || !*rt) {
    done(std::nullopt);
    return;
  }
  asio::co_spawn((*rt)->executor(), renew_source(context_, cache_key, expired_uri, reason, true),
                 [done = std::move(done)](std::exception_ptr e, std::optional<ResolvedSource> s) {
                   if (e || !s) return done(std::nullopt);
                   done(RefreshedSource{std::move(s->uri), std::move(s->headers), std::move(s->cacheKey)});
                 });
}

}  // namespace zandrel::remote
