#include "zandrel/player_core/subtitles/render_source.h"

namespace zandrel::player_core {

int64_t subtitle_event_start(const SubtitleEvent& e) {
  return std::visit([](const auto& v) { return v.start_ms; }, e);
}

uint64_t subtitle_event_size(const SubtitleEvent& e) {
  if (const auto* line = std::get_if<AssLineEvent>(&e)) return line->line.size();
  if (const auto* text = std::get_if<TextEvent>(&e)) return text->text.size();
  const auto& bitmap = std::get<BitmapEvent>(e);
  uint64_t n = 0;
  if (bitmap.overlay)
    for (const auto& rect : bitmap.overlay->rects) n += rect.rgba.size();
  return n;
}

bool StreamingSubtitleTrack::set_ass_setup(StreamingAssSetup setup) {
  auto* fresh = new StreamingAssSetup(std::move(setup));
  const StreamingAssSetup* expected = nullptr;
  if (setup_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

void StreamingSubtitleTrack::publish(std::shared_ptr<const StreamingTrackSnapshot> s) {
  {
    std::lock_guard lock(m_);
    std::swap(snapshot_, s);
  }
  published_.notify_all();
  s.reset();  // the replaced one, outside the lock
}

bool StreamingSubtitleTrack::publish_current(std::shared_ptr<const StreamingTrackSnapshot> s) {
  {
    std::lock_guard lock(m_);
    if (s->generation != generation_.load(std::memory_order_acquire)) return false;
    std::swap(snapshot_, s);
  }
  published_.notify_all();
  s.reset();  // the replaced one, outside the lock
  return true;
}

uint64_t StreamingSubtitleTrack::reset() {
  auto empty = std::make_shared<const StreamingTrackSnapshot>();
  uint64_t g = 0;
  {
    // The generation moves under the lock so that no list of the old one is published after it.
    std::lock_guard lock(m_);
    g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::swap(snapshot_, empty);
  }
  published_.notify_all();
  empty.reset();
  return g;
}

TextResult<std::vector<SubtitleCue>> read_external_subtitle_cues(const SubtitleRenderSource& source) {
  const auto* doc = std::get_if<ExternalDocument>(&source);
  if (!doc) return TextError{"not an external text subtitle track"};
  return parse_document_cues(doc->document.source_text, doc->document.format);
}

}  // namespace zandrel::player_core
