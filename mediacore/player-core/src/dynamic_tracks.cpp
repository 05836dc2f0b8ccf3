#include "zandrel/player_core/subtitles/dynamic_tracks.h"

namespace zandrel::player_core {

bool upsert_dynamic_cue(DynamicTrackTable& table, int64_t track_id, SubtitleCue cue) {
  const auto track = table.find(track_id);
  if (track == table.end() || cue.start_ms >= cue.end_ms) return false;
  auto& cues = track->second.cues;
  const auto old = cues.find(cue.id);
  if (old != cues.end() && old->second.is_final && !cue.is_final) return false;
  const uint64_t id = cue.id;
  cues.insert_or_assign(id, std::move(cue));
  return true;
}

bool set_dynamic_track_display_mode(DynamicTrackTable& table, int64_t track_id, SubtitleDisplayMode mode) {
  const auto track = table.find(track_id);
  if (track == table.end() || track->second.display_mode == mode) return false;
  track->second.display_mode = mode;
  return true;
}

bool clear_dynamic_track_cues(DynamicTrackTable& table, int64_t track_id) {
  const auto track = table.find(track_id);
  if (track == table.end()) return false;
  track->second.cues.clear();
  return true;
}

std::shared_ptr<const SubtitleRenderSource> build_dynamic_track_ass(const DynamicTrackTable& table, int64_t track_id) {
  const auto track = table.find(track_id);
  if (track == table.end()) return nullptr;
  std::string script(kBuiltinAssHeader);
  for (const auto& [id, cue] : track->second.cues) {
    const std::string original = escape_ass_text(cue.text);
    const bool translated = cue.translated_text && has_visible_text(*cue.translated_text);
    std::string text;
    if (!translated) {
      text = original;
    } else {
      const std::string translation = escape_ass_text(*cue.translated_text);
      switch (track->second.display_mode) {
        case SubtitleDisplayMode::OriginalFirst:
          text = original + std::string(kSecondLineOverride) + translation;
          break;
        case SubtitleDisplayMode::TranslationFirst:
          text = translation + std::string(kSecondLineOverride) + original;
          break;
        case SubtitleDisplayMode::TranslationOnly:
          text = translation;
          break;
        case SubtitleDisplayMode::OriginalOnly:
          text = original;
          break;
      }
    }
    append_dialogue_line(script, cue.start_ms, cue.end_ms, text);
  }
  return std::make_shared<const SubtitleRenderSource>(GeneratedScript{std::move(script)});
}

}  // namespace zandrel::player_core
