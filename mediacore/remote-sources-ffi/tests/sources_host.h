#pragma once
// The host's side of the remote-sources exports for tests, over the shared host helpers. Each test
// program defines `api()` for the library it loads.

#include "remote_sources_ffi_harness.h"
#include "zandrel/ffi/harness_host.h"

namespace sources_host {

using namespace zandrel::harness::host;

zandrel::harness::RemoteSourcesFfiApi& api();

}  // namespace sources_host

inline zandrel::harness::host::BufferExports zandrel::harness::host::buffer_exports() {
  return {sources_host::api().ffi_remote_sources_ffi_hostbind_buffer_from_bytes,
          sources_host::api().ffi_remote_sources_ffi_hostbind_buffer_free};
}
