#include "zandrel/ai_subtitles_ffi/cues.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <utility>

#include "zandrel/ai_subtitles/cache_keys.h"
#include "zandrel/ai_subtitles/glossary.h"
#include "zandrel/ai_subtitles/records.h"
#include "zandrel/ai_subtitles/subtitle_export.h"
#include "zandrel/ai_subtitles/translation_records.h"
#include "zandrel/ai_subtitles_ffi/chat.h"
#include "zandrel/ai_subtitles_ffi/surface.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::ai_subtitles_ffi {

namespace {
namespace cue_tools {

constexpr size_t kMaxFound = 200;

// The reader's own message stays here: the host learns only that its document did not read.
template <class F>
auto read_host_document(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const json::JsonError&) {
    throw AiBridgeError{AiBridgeError::InvalidConfiguration{}};
  }
}

std::vector<Cue> host_cues(const ffi::Bytes& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return read_host_document([&] { return read_cues(text); });
}

ffi::Bytes bytes_of(const std::string& s) { return ffi::Bytes(s.begin(), s.end()); }

ffi::Bytes cue_list(const std::vector<Cue>& cues) {
  std::string out;
  write_cues(out, cues);
  return bytes_of(out);
}

void write_count(std::string& out, size_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace cue_tools
}  // namespace

ffi::Ref<AiCoverage> AiCoverage::ctor_new() { return ffi::Ref<AiCoverage>::make(); }

void AiCoverage::insert(int64_t start, int64_t end) {
  std::lock_guard lock(mutex_);
  coverage_.insert(start, end);
}

int64_t AiCoverage::length() {
  std::lock_guard lock(mutex_);
  return coverage_.length();
}

std::optional<AiRange> AiCoverage::next_window(int64_t anchor, int64_t limit, int64_t duration, int64_t window,
                                               int64_t overlap) {
  // Lookahead and silence play no part in a window's place.
  const WindowConfig config = normalize_window_config(window, overlap, 1, 0.002f);
  std::lock_guard lock(mutex_);
  const auto next = coverage_.next_window(anchor, limit, duration, config);
  if (!next) return std::nullopt;
  return AiRange{next->start, next->end};
}

std::vector<AiRange> AiCoverage::ranges() {
  std::lock_guard lock(mutex_);
  std::vector<AiRange> out;
  out.reserve(coverage_.ranges().size());
  for (const auto& r : coverage_.ranges()) out.push_back(AiRange{r.start, r.end});
  return out;
}

ffi::Ref<AiCueIndex> AiCueIndex::ctor_new() { return ffi::Ref<AiCueIndex>::make(); }

ffi::Bytes AiCueIndex::ingest(ffi::Bytes segments, int64_t start, int64_t end, bool finalized) {
  const std::string_view text(reinterpret_cast<const char*>(segments.data()), segments.size());
  std::vector<Segment> read = cue_tools::read_host_document([&] { return read_segments(text); });
  std::lock_guard lock(mutex_);
  return cue_tools::cue_list(index_.ingest(std::move(read), start, end, finalized));
}

ffi::Bytes AiCueIndex::finish(std::vector<uint64_t> ids, ffi::Bytes translations) {
  const std::string_view text(reinterpret_cast<const char*>(translations.data()), translations.size());
  std::lock_guard lock(mutex_);
  TranslationMap map = cue_tools::read_host_document([&] { return decode_translation_map(text); });
  std::unordered_map<int64_t, std::string> by_id;
  by_id.reserve(map.size());
  for (auto& [id, t] : map) by_id.emplace(id, std::move(t));
  return cue_tools::cue_list(index_.finish(ids, by_id));
}

ffi::Ref<AiTranscript> AiTranscript::ctor_new(ffi::Bytes cues) {
  std::vector<Cue> read = cue_tools::host_cues(cues);
  std::stable_sort(read.begin(), read.end(), [](const Cue& a, const Cue& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.id < b.id;
  });
  std::vector<Entry> entries;
  entries.reserve(read.size());
  for (Cue& c : read) {
    Entry e;
    e.text = unicode::lower_text(c.text);
    if (c.translated_text) e.translation = unicode::lower_text(*c.translated_text);
    e.cue = std::move(c);
    entries.push_back(std::move(e));
  }
  return ffi::Ref<AiTranscript>::make(std::move(entries));
}

ffi::Bytes AiTranscript::find(std::string query, std::optional<int64_t> position_ms) {
  std::string out = "{\"count\":";
  if (position_ms) {
    const int64_t at = *position_ms;
    // Entries starting after the position cannot hold it; of the rest the latest one that
    // still runs past the position wins.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), at,
                               [](int64_t p, const Entry& e) { return p < e.cue.start_ms; });
    const Entry* hit = nullptr;
    while (it != entries_.begin()) {
      --it;
      if (it->cue.end_ms > at) {
        hit = &*it;
        break;
      }
    }
    if (!hit) return cue_tools::bytes_of("{\"count\":0,\"cues\":[]}");
    out += "1,\"cues\":[";
    write_cue(out, hit->cue);
    out += "]}";
    return cue_tools::bytes_of(out);
  }
  const std::string needle = unicode::lower_text(unicode::trim(query));
  size_t count = 0;
  std::string listed = "[";
  for (const Entry& e : entries_) {
    if (e.text.find(needle) == std::string::npos && e.translation.find(needle) == std::string::npos) continue;
    if (count < cue_tools::kMaxFound) {
      if (count) listed += ',';
      write_cue(listed, e.cue);
    }
    ++count;
  }
  listed += ']';
  cue_tools::write_count(out, count);
  out += ",\"cues\":";
  out += listed;
  out += '}';
  return cue_tools::bytes_of(out);
}

ffi::Bytes ai_decode_translation(ffi::Bytes bytes, std::vector<int64_t> allowed) {
  const std::set<int64_t> ids(allowed.begin(), allowed.end());
  const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  TranslationOutcome outcome = decode_chat_reply(body, ids);
  if (const auto* e = std::get_if<::zandrel::AiBridgeError>(&outcome)) throw bridge_error(*e);
  return cue_tools::bytes_of(encode_translation_map(std::get<TranslationMap>(outcome)));
}

std::string ai_export(ffi::Bytes cues, std::optional<std::string> title, bool bilingual) {
  return export_subtitles(cue_tools::host_cues(cues), title, bilingual);
}

std::vector<std::string> ai_glossary_candidates(std::vector<std::string> lines) { return glossary_candidates(lines); }

std::string ai_text_cache_key(std::string base, ffi::Bytes cues) {
  return track_cache_key(base, cue_tools::host_cues(cues));
}

std::string ai_variant(std::optional<std::string> source, std::optional<std::string> target) {
  return variant_key(source, target);
}

}  // namespace zandrel::ai_subtitles_ffi
