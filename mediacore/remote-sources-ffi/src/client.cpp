// A sources client as the host makes it, and one operation of the host run as a cancellable task.

#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "zandrel/remote_sources_ffi/cancellable.h"
#include "zandrel/remote_sources_ffi/surface.h"
#include "zandrel/source/http_client.h"

namespace zandrel::remote_sources_ffi {

namespace client_detail {

std::string_view text_of(const ffi::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// In one piece: a listing's payload runs to megabytes, and a copy from chars to bytes element by
// element costs more than its reading. From byte pointers, so that the room is not cleared first.
ffi::Bytes bytes_of(const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return ffi::Bytes(p, p + s.size());
}

}  // namespace client_detail

ffi::Ref<SourcesClient> SourcesClient::ctor_new(ffi::Bytes config, std::string device, bool custom_transport) {
  auto parts = remote::build_sources_client(client_detail::text_of(config), device, custom_transport);
  if (!parts) throw bridge_error(parts.error());
  return ffi::Ref<SourcesClient>::make(std::move(parts->host), std::move(parts->backend));
}

void SourcesClient::execute(ffi::Bytes input, ffi::Bytes credentials, ffi::Ref<SourcesCancellation> cancellation,
                            ffi::Promise<SourcesReply, SourcesBridgeError> promise) {
  using remote::SourcesErrorKind;
  // Both documents are read before any task starts and before the token is looked at; the
  // readers' own words never reach the host.
  remote::Operation operation;
  remote::RemoteCredentials creds;
  try {
    operation = remote::deserialize_operation(client_detail::text_of(input));
    creds = remote::deserialize_remote_credentials(client_detail::text_of(credentials));
  } catch (const std::exception&) {
    promise.reject(bridge_error(remote::SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration)));
    return;
  }
  auto backend = backend_;
  if (!backend) {
    promise.reject(bridge_error(remote::SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration)));
    return;
  }
  run_cancellable<remote::DispatchReply>(
      cancellation->token(),
      [operation = std::move(operation), creds = std::move(creds), backend = std::move(backend)]() mutable {
        return remote::dispatch_operation(std::move(operation), backend, std::move(creds));
      },
      [promise](remote::Outcome<remote::DispatchReply> r) mutable {
        if (!r) {
          promise.reject(bridge_error(r.error()));
          return;
        }
        SourcesReply reply;
        reply.payload = client_detail::bytes_of(r->payload);
        if (r->credentials) reply.credentials = client_detail::bytes_of(*r->credentials);
        // A resolve that handed out renewable sources; the host gets one reference with the reply.
        if (r->refresh) reply.refresh = ffi::Ref<SourcesNativeRefresh>::make(std::move(r->refresh));
        promise.resolve(std::move(reply));
      },
      // A native client's exchanges run on the HTTP engine's worker: the operation's steps too.
      host_ ? nullptr : http_engine_context());
}

}  // namespace zandrel::remote_sources_ffi
