#pragma once
// Test-only exports over the remote sources' family: clients without a server, and one request
// through a client's road as a cancellable operation, and a source read through a native refresh.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "remote_sources_ffi_types.h"
#include "sources_probe_types.h"
#include "zandrel/ffi/future.h"
#include "zandrel/player/url_refresh.h"
#include "zandrel/remote_sources_ffi/surface.h"

namespace zandrel::sources_probe {

ffi::Ref<remote_sources_ffi::SourcesClient> probe_client(bool custom_transport);
ffi::Ref<remote_sources_ffi::SourcesClient> probe_host_client(uint32_t deadline_ms);
void probe_exchange(ffi::Ref<remote_sources_ffi::SourcesClient> client, std::string uri,
                    ffi::Promise<ProbeReply, remote_sources_ffi::SourcesBridgeError> promise);
void probe_send(ffi::Ref<remote_sources_ffi::SourcesClient> client, std::string method, std::string uri,
                std::map<std::string, std::string> headers, std::optional<ffi::Bytes> body,
                ffi::Ref<remote_sources_ffi::SourcesCancellation> cancellation,
                ffi::Promise<ProbeReply, remote_sources_ffi::SourcesBridgeError> promise);
ffi::Bytes probe_read_refreshed(ffi::Ref<player::NativeUrlRefresh> refresh, player::MediaSource source, uint32_t chunk);
void probe_set_refresh_limit(uint32_t ms);

}  // namespace zandrel::sources_probe
