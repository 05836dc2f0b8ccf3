#pragma once
// The host's tools around a finished or growing AI subtitle track: which media time is covered,
// the cue index that numbers recognised speech, a searchable transcript, and the functions that
// export, key and read cues. Documents the host passes that do not read fail the call with
// InvalidConfiguration and change nothing.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai_subtitles_ffi_types.h"
#include "zandrel/ai_subtitles/coverage.h"
#include "zandrel/ai_subtitles/cue_index.h"
#include "zandrel/ffi/ref.h"
#include "zandrel/ffi/wire.h"

namespace zandrel::ai_subtitles_ffi {

// Covered spans of the media; each call holds the lock for its whole computation.
class AiCoverage : public ffi::RefCounted {
 public:
  static ffi::Ref<AiCoverage> ctor_new();
  void insert(int64_t start, int64_t end);
  int64_t length();
  // Window clamped to 250..60000 ms, overlap to 0..window/2.
  std::optional<AiRange> next_window(int64_t anchor, int64_t limit, int64_t duration, int64_t window, int64_t overlap);
  std::vector<AiRange> ranges();

 private:
  std::mutex mutex_;
  Coverage coverage_;  // guarded by mutex_
};

class AiCueIndex : public ffi::RefCounted {
 public:
  static ffi::Ref<AiCueIndex> ctor_new();
  // The cues the segments added, as a cue list; the segments are read before the lock.
  ffi::Bytes ingest(ffi::Bytes segments, int64_t start, int64_t end, bool finalized);
  // The listed cues made final with their translations, in the order of `ids`.
  ffi::Bytes finish(std::vector<uint64_t> ids, ffi::Bytes translations);

 private:
  std::mutex mutex_;
  CueIndex index_;  // guarded by mutex_
};

// Immutable once made: cues sorted by start and id, their texts folded to lower case once, so
// that searches compare bytes and run on any number of threads without a lock.
class AiTranscript : public ffi::RefCounted {
 public:
  struct Entry {
    Cue cue;
    std::string text;         // folded
    std::string translation;  // folded; empty without one
  };
  explicit AiTranscript(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  static ffi::Ref<AiTranscript> ctor_new(ffi::Bytes cues);
  // {"count":N,"cues":[...]}: the cue holding `position_ms`, or with no position every cue
  // whose text or translation contains the trimmed, folded query (at most 200 listed).
  ffi::Bytes find(std::string query, std::optional<int64_t> position_ms);

 private:
  const std::vector<Entry> entries_;
};

ffi::Bytes ai_decode_translation(ffi::Bytes bytes, std::vector<int64_t> allowed);
// ASS with a title (an empty one too), SRT without.
std::string ai_export(ffi::Bytes cues, std::optional<std::string> title, bool bilingual);
std::vector<std::string> ai_glossary_candidates(std::vector<std::string> lines);
std::string ai_text_cache_key(std::string base, ffi::Bytes cues);
std::string ai_variant(std::optional<std::string> source, std::optional<std::string> target);

}  // namespace zandrel::ai_subtitles_ffi
