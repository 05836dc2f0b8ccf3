#pragma once
// Dynamic subtitle tracks: cue stores the host fills while the medium plays (speech recognition,
// translation), one per track id, rendered as generated ASS scripts.

#include <cstdint>
#include <map>
#include <memory>

#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"

namespace zandrel::player_core {

enum class SubtitleDisplayMode : uint8_t { OriginalFirst, TranslationFirst, TranslationOnly, OriginalOnly };

struct DynamicSubtitleTrack {
  std::map<uint64_t, SubtitleCue> cues;  // by stable id
  SubtitleDisplayMode display_mode = SubtitleDisplayMode::OriginalFirst;
};

using DynamicTrackTable = std::map<int64_t, DynamicSubtitleTrack>;

// True when the table changed. A final cue is never replaced by an interim one.
bool upsert_dynamic_cue(DynamicTrackTable& table, int64_t track_id, SubtitleCue cue);
bool set_dynamic_track_display_mode(DynamicTrackTable& table, int64_t track_id, SubtitleDisplayMode mode);
bool clear_dynamic_track_cues(DynamicTrackTable& table, int64_t track_id);
// A fresh generated script of the track, or none when it does not exist.
std::shared_ptr<const SubtitleRenderSource> build_dynamic_track_ass(const DynamicTrackTable& table, int64_t track_id);

}  // namespace zandrel::player_core
