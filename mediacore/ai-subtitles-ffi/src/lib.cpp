#include "zandrel/ai_subtitles_ffi/surface.h"

namespace zandrel::ai_subtitles_ffi {

ffi::Ref<AiCancellation> AiCancellation::ctor_new() { return ffi::Ref<AiCancellation>::make(); }

void AiCancellation::cancel() { token_.cancel(); }

}  // namespace zandrel::ai_subtitles_ffi
