// Placeholder until headless media lands.
#include "zandrel/player/headless_media.h"

#include "zandrel/player/player_error.h"

namespace zandrel::player {

ffi::Ref<HeadlessMediaOpen> HeadlessMediaOpen::ctor_new() { return ffi::Ref<HeadlessMediaOpen>::make(); }
ffi::Ref<HeadlessMedia> HeadlessMediaOpen::open(std::string) { throw source_error("unavailable"); }
void HeadlessMediaOpen::cancel() { token_.cancel(); }
HeadlessMediaInfo HeadlessMedia::info() { return HeadlessMediaInfo{duration_ms, audio, text}; }
std::vector<SubtitleCue> HeadlessMedia::read_text(int64_t) { throw source_error("unavailable"); }
ExtractedAudioChunk HeadlessMedia::extract_audio(std::optional<int32_t>, int64_t, int64_t) {
  throw source_error("unavailable");
}
void HeadlessMedia::cancel() { token.cancel(); }

}  // namespace zandrel::player
