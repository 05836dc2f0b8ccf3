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

}  // namespace zandrel::sources_probe
