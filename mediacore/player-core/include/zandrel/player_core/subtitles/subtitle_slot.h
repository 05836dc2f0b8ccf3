#pragma once
// Rendering one subtitle slot for one playback time: text sources through libass, bitmap cues
// by lookup, streaming tracks from their latest snapshot. An unchanged picture comes back as
// the same overlay object, so callers skip the upload by comparing identities.

#include <cstdint>
#include <memory>
#include <string>

#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/subtitle_ass/raster.h"

namespace zandrel::player_core {

struct SlotParams {
  int64_t delay_ms = 0;
  double scale = 1.0;
  double vertical_position = 0.92;
  bool override_ass_style = false;
  std::string language;  // the track's, for the glyph forms of its script; empty: none
};

// One per slot per caller, used by one thread.
struct SubtitleRenderState {
  bool synced = false;
  std::pair<uint64_t, uint64_t> fed_identity{0, 0};
  uint64_t fed_count = 0;
  std::unique_ptr<subtitle_ass::AssRenderer> renderer;
  bool has_fonts = false;
  std::shared_ptr<const SubtitleRenderSource> source;
  bool override_style = false;
  std::string language;
};

SharedOverlay render_subtitle_slot(SubtitleRenderState& state,
                                   const std::shared_ptr<const SubtitleRenderSource>& source, int64_t time_ms,
                                   int32_t width, int32_t height, const SlotParams& params);

// The last cue starting at or before t, when it shows a picture at t.
SharedOverlay find_bitmap_overlay(const std::vector<BitmapCue>& cues, int64_t t);

}  // namespace zandrel::player_core
