#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "sources_probe_impl.h"
#include "zandrel/remote_sources/host_transport.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources_ffi/cancellable.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_client.h"
#include "zandrel/source/http_source.h"

namespace zandrel::sources_probe {

ffi::Ref<remote_sources_ffi::SourcesClient> probe_client(bool custom_transport) {
  return ffi::Ref<remote_sources_ffi::SourcesClient>::make(custom_transport ? remote::new_host_transport() : nullptr);
}

namespace {

// One native client for every probe request, as a sources client keeps one, so that its
// connections are reused. Never destroyed: requests may still run while the process exits.
const decltype(remote::RequestTransport::client)& native_client() {
  static const auto* held = [] {
    auto native = remote::build_sources_http_client();
    if (!native) throw std::runtime_error("no HTTP client");
    return new decltype(remote::RequestTransport::client)(native->client);
  }();
  return *held;
}

}  // namespace

// Tests of the host's exchanges that do not wait out the real 12 s.
ffi::Ref<remote_sources_ffi::SourcesClient> probe_host_client(uint32_t deadline_ms) {
  return ffi::Ref<remote_sources_ffi::SourcesClient>::make(
      remote::new_host_transport(remote::HostTransportOptions{std::chrono::milliseconds(deadline_ms), {}}));
}

void probe_exchange(ffi::Ref<remote_sources_ffi::SourcesClient> client, std::string uri,
                    ffi::Promise<ProbeReply, remote_sources_ffi::SourcesBridgeError> promise) {
  const auto& host = client->host_transport();
  if (!host) throw std::invalid_argument("a client without a host transport");
  auto url = parse_url(uri);
  if (!url) throw std::invalid_argument("not a URL");
  remote::SourceRequest request;
  request.url = *url;
  // The abandon handle is let go: nothing but the host, the close and the deadline ends it.
  host->start(std::move(request), [promise](remote::Outcome<remote::SourceResponse> r) mutable {
    if (!r) {
      promise.reject(remote_sources_ffi::bridge_error(r.error()));
      return;
    }
    promise.resolve(ProbeReply{r->status, ffi::Bytes(r->body.begin(), r->body.end())});
  });
}

void probe_send(ffi::Ref<remote_sources_ffi::SourcesClient> client, std::string method, std::string uri,
                std::map<std::string, std::string> headers, std::optional<ffi::Bytes> body,
                ffi::Ref<remote_sources_ffi::SourcesCancellation> cancellation,
                ffi::Promise<ProbeReply, remote_sources_ffi::SourcesBridgeError> promise) {
  auto url = parse_url(uri);
  if (!url) throw std::invalid_argument("not a URL");
  remote::RequestTransport transport{native_client(), client->host_transport()};
  remote::SourceRequest request;
  request.url = *url;
  request.method = std::move(method);
  for (auto& [name, value] : headers) request.headers.set(name, value);
  if (body) request.body = std::string(body->begin(), body->end());
  remote_sources_ffi::run_cancellable<remote::SourceResponse>(
      cancellation->token(),
      [request, transport]() { return remote::send_request(request, transport, asio::use_awaitable); },
      [promise](remote::Outcome<remote::SourceResponse> r) mutable {
        if (!r) {
          promise.reject(remote_sources_ffi::bridge_error(r.error()));
          return;
        }
        // In one piece: a copy from chars to bytes element by element costs more than the read.
        ffi::Bytes body(r->body.size());
        if (!body.empty()) std::memcpy(body.data(), r->body.data(), body.size());
        promise.resolve(ProbeReply{r->status, std::move(body)});
      },
      // A native exchange's steps stay on the HTTP engine's worker.
      client->host_transport() ? nullptr : http_engine_context());
}

// The player's network source over the refresh's provider; reading backwards makes every read
// a request of its own, so that a sign with few uses runs out in the middle.
ffi::Bytes probe_read_refreshed(ffi::Ref<player::NativeUrlRefresh> refresh, player::MediaSource source,
                                uint32_t chunk) {
  auto unavailable = [] {
    return remote_sources_ffi::bridge_error(remote::SourcesBridgeError::of(remote::SourcesErrorKind::Unavailable));
  };
  if (chunk == 0) throw std::invalid_argument("a read of no bytes");
  auto opened = open_http_source(source.uri, source.headers,
                                 UrlRefreshHandle{source.cache_key.value_or(""), refresh->refresher()}, CancelToken());
  if (!opened.ok()) throw unavailable();
  auto& http = *opened.value();
  const auto size = http.size();
  if (!size) throw unavailable();
  ffi::Bytes out(*size);
  uint64_t end = *size;
  while (end > 0) {
    const uint64_t start = end > chunk ? end - chunk : 0;
    uint64_t at = start;
    while (at < end) {
      auto n = http.read_at(at, out.data() + at, end - at);
      if (!n.ok() || n.value() == 0) throw unavailable();
      at += n.value();
    }
    end = start;
  }
  return out;
}

void probe_set_refresh_limit(uint32_t ms) {
  remote_sources_ffi::SourcesNativeRefresh::set_blocking_limit(std::chrono::milliseconds(ms));
}

}  // namespace zandrel::sources_probe
