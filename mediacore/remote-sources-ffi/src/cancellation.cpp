#include "zandrel/remote_sources_ffi/surface.h"

namespace zandrel::remote_sources_ffi {

ffi::Ref<SourcesCancellation> SourcesCancellation::ctor_new() { return ffi::Ref<SourcesCancellation>::make(); }

void SourcesCancellation::cancel() { token_.cancel(); }

}  // namespace zandrel::remote_sources_ffi
