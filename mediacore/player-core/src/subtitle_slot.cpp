#include "zandrel/player_core/subtitles/subtitle_slot.h"

#include <algorithm>
#include <limits>

namespace zandrel::player_core {

namespace sa = subtitle_ass;

SharedOverlay find_bitmap_overlay(const std::vector<BitmapCue>& cues, int64_t t) {
  auto it = std::upper_bound(cues.begin(), cues.end(), t, [](int64_t v, const BitmapCue& c) { return v < c.start_ms; });
  if (it == cues.begin()) return nullptr;
  --it;
  if (!it->overlay || (it->end_ms && t >= *it->end_ms)) return nullptr;
  return it->overlay;
}

namespace {

SharedOverlay streaming_bitmap(const StreamingTrackSnapshot& s, int64_t t) {
  auto it = std::upper_bound(s.cues.begin(), s.cues.end(), t,
                             [](int64_t v, const auto& c) { return v < subtitle_event_start(*c); });
  if (it == s.cues.begin()) return nullptr;
  --it;
  const auto* b = std::get_if<BitmapEvent>(it->get());
  if (!b || !b->overlay || (b->has_end && t >= b->end_ms)) return nullptr;
  return b->overlay;
}

std::vector<sa::FontAttachment> libass_fonts(const std::vector<media::FontAttachment>& fonts) {
  std::vector<sa::FontAttachment> out;
  out.reserve(fonts.size());
  for (const auto& f : fonts) out.push_back({f.file_name, std::vector<uint8_t>(f.data.begin(), f.data.end())});
  return out;
}

SharedOverlay render_streaming(SubtitleRenderState& state, const std::shared_ptr<const SubtitleRenderSource>& source,
                               const StreamingSubtitleTrack& track, int64_t t, int32_t w, int32_t h,
                               const SlotParams& p) {
  const auto snapshot = track.snapshot();
  if (!snapshot || snapshot->generation != track.generation()) return nullptr;
  if (track.is_bitmap()) return streaming_bitmap(*snapshot, t);
  if (state.source != source || state.language != p.language) {
    const StreamingAssSetup* setup = track.ass_setup();
    if (!setup) return nullptr;
    auto renderer = sa::create_ass_renderer_with_fonts(libass_fonts(setup->attachments));
    if (!renderer || !sa::load_ass_track(*renderer, setup->header, {})) return nullptr;
    if (!p.language.empty()) sa::set_ass_track_language(*renderer, p.language);
    state.language = p.language;
    state.renderer = std::move(renderer);
    state.has_fonts = !setup->attachments.empty();
    state.source = source;
    state.synced = false;
  }
  if (!state.renderer) return nullptr;
  const std::pair<uint64_t, uint64_t> identity{snapshot->generation, snapshot->revision};
  uint64_t start = 0;
  if (state.synced && state.fed_identity == identity && state.override_style == p.override_ass_style) {
    start = state.fed_count;
  } else {
    sa::flush_ass_events(*state.renderer);
  }
  state.override_style = p.override_ass_style;
  for (uint64_t i = start; i < snapshot->cues.size(); ++i) {
    const SubtitleEvent& e = *snapshot->cues[i];
    if (const auto* line = std::get_if<AssLineEvent>(&e)) {
      sa::push_ass_chunk(*state.renderer,
                         p.override_ass_style ? sa::strip_positioning_tags_from_chunk(line->line) : line->line,
                         line->start_ms, line->duration_ms);
    } else if (const auto* text = std::get_if<TextEvent>(&e)) {
      const std::string chunk = std::to_string(i) + ",0,Default,,0,0,0,," + escape_ass_text(text->text);
      sa::push_ass_chunk(*state.renderer, chunk, text->start_ms, text->duration_ms);
    }
  }
  state.synced = true;
  state.fed_identity = identity;
  state.fed_count = snapshot->cues.size();
  return sa::render_ass_overlay(*state.renderer, t, w, h, p.scale, p.vertical_position, p.override_ass_style);
}

void rebuild(SubtitleRenderState& state, const std::shared_ptr<const SubtitleRenderSource>& source,
             const SlotParams& p) {
  state.source = source;
  state.synced = false;
  state.override_style = p.override_ass_style;
  std::unique_ptr<sa::AssRenderer> next;
  bool fonts = false;
  if (const auto* script = std::get_if<GeneratedScript>(source.get());
      script || std::holds_alternative<ExternalDocument>(*source)) {
    const std::string& text = script ? script->script : std::get<ExternalDocument>(*source).document.ass_text;
    next = std::move(state.renderer);
    if (next && state.has_fonts) next.reset();  // attached fonts belong to the track that brought them
    if (!next) next = sa::create_ass_renderer();
    if (next) sa::load_ass_script(*next, p.override_ass_style ? sa::strip_positioning_tags_from_script(text) : text);
  } else if (const auto* track = std::get_if<EmbeddedAssTrack>(source.get())) {
    next = sa::create_ass_renderer_with_fonts(track->attachments);
    if (next && !sa::load_ass_track(
                    *next, track->header,
                    p.override_ass_style ? sa::strip_positioning_tags_from_chunks(track->chunks) : track->chunks))
      next.reset();
    fonts = next && !track->attachments.empty();
  }
  if (next && !p.language.empty()) sa::set_ass_track_language(*next, p.language);
  state.language = p.language;
  state.renderer = std::move(next);
  state.has_fonts = fonts;
}

}  // namespace

SharedOverlay render_subtitle_slot(SubtitleRenderState& state,
                                   const std::shared_ptr<const SubtitleRenderSource>& source, int64_t time_ms,
                                   int32_t w, int32_t h, const SlotParams& p) {
  if (!source) {
    state.source.reset();
    state.renderer.reset();
    state.synced = false;
    return nullptr;
  }
  int64_t t;
  if (__builtin_sub_overflow(time_ms, p.delay_ms, &t))
    t = p.delay_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  if (const auto* streaming = std::get_if<StreamingTrack>(source.get())) {
    if (!streaming->track) return nullptr;
    return render_streaming(state, source, *streaming->track, t, w, h, p);
  }
  if (p.override_ass_style != state.override_style || state.source != source || p.language != state.language)
    rebuild(state, source, p);
  if (const auto* bitmaps = std::get_if<BitmapCues>(source.get())) return find_bitmap_overlay(bitmaps->cues, t);
  if (!state.renderer) return nullptr;
  return sa::render_ass_overlay(*state.renderer, t, w, h, p.scale, p.vertical_position, p.override_ass_style);
}

}  // namespace zandrel::player_core
