#pragma once
// The cues of one job: recognised segments become numbered cues, repeats of speech that
// overlapping windows recognised twice are dropped, translations are attached later.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zandrel/ai_subtitles/records.h"

namespace zandrel {

// Lower-cased alphanumerics of a text: "Don't go!" and "dont  GO" both give "dontgo".
std::string compact_text_key(std::string_view text);

class CueIndex {
 public:
  // New cues from the segments of the window [window_start, window_end), in creation order.
  std::vector<Cue> ingest(std::vector<Segment> segments, int64_t window_start, int64_t window_end, bool finalized);
  // Marks the listed cues final, with the trimmed non-blank translation of `translations` or
  // none; returns them in the order of the ids (unknown ids skipped).
  std::vector<Cue> finish(const std::vector<uint64_t>& ids,
                          const std::unordered_map<int64_t, std::string>& translations);
  // Copies ordered by start, then id.
  std::vector<Cue> snapshot() const;
  // Holds exactly the valid given cues afterwards; the next id starts again from 1.
  void replace(std::vector<Cue> cues);
  // Adds the valid cues whose id is new, keeping their ids; returns the added ones.
  std::vector<Cue> merge(std::vector<Cue> cues);

  size_t size() const { return cues_.size(); }
  bool empty() const { return cues_.empty(); }
  const std::vector<Cue>& cues() const { return cues_; }
  const Cue* find(uint64_t id) const;
  uint64_t next_id() const { return next_id_; }

 private:
  std::vector<Cue> cues_;
  std::unordered_map<uint64_t, size_t> positions_;
  uint64_t next_id_ = 1;
};

}  // namespace zandrel
