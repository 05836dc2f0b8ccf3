#pragma once
// The host's side of the AI subtitles exports for tests, over the shared host helpers. Each test
// program defines `api()` for the library it loads.

#include "ai_subtitles_ffi_harness.h"
#include "zandrel/ffi/harness_host.h"

namespace ai_host {

using namespace zandrel::harness::host;

zandrel::harness::AiSubtitlesFfiApi& api();

}  // namespace ai_host

inline zandrel::harness::host::BufferExports zandrel::harness::host::buffer_exports() {
  return {ai_host::api().ffi_ai_subtitles_ffi_hostbind_buffer_from_bytes,
          ai_host::api().ffi_ai_subtitles_ffi_hostbind_buffer_free};
}
