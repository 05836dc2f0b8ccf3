#include "zandrel/ai_subtitles/cue_index.h"

#include <algorithm>
#include <limits>

#include "zandrel/ai_subtitles/coverage.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel {

namespace {

struct Recent {
  int64_t start;
  int64_t end;
  std::string key;
  size_t chars;
};

bool is_repeat(const Recent& r, int64_t s, int64_t e, const std::string& key, size_t key_chars) {
  const int64_t overlap = saturating_sub(std::min(e, r.end), std::max(s, r.start));
  if (overlap <= 0) return false;
  if (key == r.key) return true;
  if (key_chars < 6 || r.chars < 6) return false;
  const int64_t shorter = std::min(saturating_sub(e, s), saturating_sub(r.end, r.start));
  if (overlap < shorter / 2) return false;
  return r.key.find(key) != std::string::npos || key.find(r.key) != std::string::npos;
}

uint64_t saturating_next(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

}  // namespace

std::string compact_text_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  std::string lowered;
  for (size_t i = 0; i < text.size();) {
    const UChar32 c = unicode::next_char(text, i);
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
        key += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z')
        key += static_cast<char>(c + 0x20);
      continue;
    }
    lowered.clear();
    unicode::append_lower_char(lowered, c);
    for (size_t j = 0; j < lowered.size();) {
      const size_t from = j;
      const UChar32 l = unicode::next_char(lowered, j);
      if (unicode::is_alphanumeric(l)) key.append(lowered, from, j - from);
    }
  }
  return key;
}

std::vector<Cue> CueIndex::ingest(std::vector<Segment> segments, int64_t w0, int64_t w1, bool finalized) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; });
  std::vector<Recent> recent;
  for (const Cue& c : cues_) {
    if (c.end_ms > w0 && c.start_ms < w1) {
      std::string key = compact_text_key(c.text);
      const size_t chars = unicode::char_count(key);
      recent.push_back({c.start_ms, c.end_ms, std::move(key), chars});
    }
  }
  std::vector<Cue> created;
  for (Segment& seg : segments) {
    const int64_t s = std::max(seg.start_ms, w0);
    const int64_t e = std::min(seg.end_ms, w1);
    const std::string_view trimmed = unicode::trim(seg.text);
    if (s >= e || trimmed.empty()) continue;
    std::string key = compact_text_key(trimmed);
    const size_t chars = unicode::char_count(key);
    bool repeat = false;
    for (const Recent& r : recent) {
      if (is_repeat(r, s, e, key, chars)) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    // Only once the counter has stopped at its largest value.
    if (positions_.count(next_id_)) break;
    Cue cue;
    cue.id = next_id_;
    cue.start_ms = s;
    cue.end_ms = e;
    cue.text = std::string(trimmed);
    cue.is_final = finalized;
    next_id_ = saturating_next(next_id_);
    positions_.emplace(cue.id, cues_.size());
    cues_.push_back(cue);
    created.push_back(std::move(cue));
    recent.push_back({s, e, std::move(key), chars});
  }
  return created;
}

std::vector<Cue> CueIndex::finish(const std::vector<uint64_t>& ids,
                                  const std::unordered_map<int64_t, std::string>& translations) {
  std::vector<Cue> updated;
  updated.reserve(ids.size());
  for (uint64_t id : ids) {
    auto at = positions_.find(id);
    if (at == positions_.end()) continue;
    Cue& cue = cues_[at->second];
    cue.translated_text.reset();
    if (id <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      auto t = translations.find(static_cast<int64_t>(id));
      if (t != translations.end()) {
        const std::string_view trimmed = unicode::trim(t->second);
        if (!trimmed.empty()) cue.translated_text = std::string(trimmed);
      }
    }
    cue.is_final = true;
    updated.push_back(cue);
  }
  return updated;
}

std::vector<Cue> CueIndex::snapshot() const {
  std::vector<Cue> out = cues_;
  std::sort(out.begin(), out.end(), [](const Cue& a, const Cue& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.id < b.id;
  });
  return out;
}

void CueIndex::replace(std::vector<Cue> cues) {
  cues_.clear();
  positions_.clear();
  next_id_ = 1;
  merge(std::move(cues));
}

std::vector<Cue> CueIndex::merge(std::vector<Cue> cues) {
  std::vector<Cue> added;
  for (Cue& cue : cues) {
    if (cue.start_ms < 0 || cue.start_ms >= cue.end_ms || positions_.count(cue.id)) continue;
    next_id_ = std::max(next_id_, saturating_next(cue.id));
    positions_.emplace(cue.id, cues_.size());
    cues_.push_back(cue);
    added.push_back(std::move(cue));
  }
  return added;
}

const Cue* CueIndex::find(uint64_t id) const {
  auto at = positions_.find(id);
  return at == positions_.end() ? nullptr : &cues_[at->second];
}

}  // namespace zandrel
