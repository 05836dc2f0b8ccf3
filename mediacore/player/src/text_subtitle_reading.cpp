// Placeholder until text-track reading lands.
#include "zandrel/player/text_subtitle_reading.h"

#include "controller.h"
#include "zandrel/player/headless_media.h"
#include "zandrel/player/player_error.h"

namespace zandrel::player {

ffi::Ref<TextSubtitleExtraction> TextSubtitleExtraction::ctor_new() { return ffi::Ref<TextSubtitleExtraction>::make(); }
std::vector<SubtitleCue> TextSubtitleExtraction::read(ffi::Ref<Player>, int64_t, std::optional<int64_t>,
                                                      std::optional<int64_t>) {
  throw source_error("unavailable");
}
void TextSubtitleExtraction::cancel() { token_.cancel(); }
std::vector<SubtitleCue> HeadlessMedia::read_text(int64_t) { throw source_error("unavailable"); }

namespace control_impl {
void Controller::on(command::QueryTextTrackSource&) {}
}  // namespace control_impl

}  // namespace zandrel::player
