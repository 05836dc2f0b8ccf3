#pragma once
// Test-only exports over the AI subtitles' family: translations for an endpoint nobody serves,
// and one attempt of a request through a translation's road, under the attempt's deadline.

#include <cstdint>

#include "ai_probe_types.h"
#include "ai_subtitles_ffi_types.h"
#include "zandrel/ai_subtitles_ffi/surface.h"
#include "zandrel/ffi/future.h"

namespace zandrel::ai_probe {

inline constexpr const char* kProbeEndpoint = "http://127.0.0.1:9/v1";

ffi::Ref<ai_subtitles_ffi::AiTranslation> probe_translation(bool custom);
void probe_attempt(ffi::Ref<ai_subtitles_ffi::AiTranslation> translation, ffi::Bytes body, uint64_t timeout_ms,
                   ffi::Ref<ai_subtitles_ffi::AiCancellation> cancel,
                   ffi::Promise<ProbeAnswer, ai_subtitles_ffi::AiBridgeError> promise);

}  // namespace zandrel::ai_probe
