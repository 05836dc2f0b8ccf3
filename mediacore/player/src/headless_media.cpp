// Placeholder until headless media lands.
#include "zandrel/player/headless_media.h"

#include "zandrel/player/player_error.h"

namespace zandrel::player {

ffi::Ref<HeadlessMediaOpen> HeadlessMediaOpen::ctor_new() { return ffi::Ref<HeadlessMediaOpen>::make(); }
ffi::Ref<HeadlessMedia> HeadlessMediaOpen::open(std::string) { throw source_error("unavailable"); }
void HeadlessMediaOpen::cancel() { token_.cancel(); }
HeadlessMediaInfo HeadlessMedia::info() { return HeadlessMediaInfo{duration_ms, audio, text}; }
void HeadlessMedia::cancel() { token.cancel(); }

}  // namespace zandrel::player
