// Placeholder until audio window extraction lands.
#include "zandrel/player/audio_window_extraction.h"

#include "controller.h"
#include "zandrel/player/headless_media.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"

namespace zandrel::player {

ffi::Ref<AudioExtraction> AudioExtraction::ctor_new() { return ffi::Ref<AudioExtraction>::make(); }
ExtractedAudioChunk AudioExtraction::extract(ffi::Ref<Player>, int64_t, int64_t) { throw source_error("unavailable"); }
void AudioExtraction::cancel() { token_.cancel(); }
ExtractedAudioChunk HeadlessMedia::extract_audio(std::optional<int32_t>, int64_t, int64_t) {
  throw source_error("unavailable");
}
ExtractedAudioChunk Player::extract_audio_window(int64_t, int64_t) { throw source_error("unavailable"); }

namespace control_impl {
void Controller::on(command::QueryAudioSource&) {}
}  // namespace control_impl

}  // namespace zandrel::player
