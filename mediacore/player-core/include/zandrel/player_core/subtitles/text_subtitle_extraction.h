#pragma once
// Cues of a text subtitle track carried inside a medium, for an interval of the playing medium
// or for a whole timeline, read on the caller's thread and cancellable between events.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zandrel/player_core/subtitles/text_subtitles.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::media {
class SubtitleStream;
}

namespace zandrel::player_core {

using CueInterval = std::pair<int64_t, int64_t>;  // start, end (exclusive) in ms

TextResult<std::vector<SubtitleCue>> read_track_cues(SharedSource source, const std::optional<std::string>& name,
                                                     uint64_t stream_index, std::optional<CueInterval> interval,
                                                     const CancelToken& cancel);
TextResult<std::vector<SubtitleCue>> read_headless_track_cues(SharedSource source,
                                                              const std::optional<std::string>& name,
                                                              uint64_t stream_index, const CancelToken& cancel);
TextResult<std::vector<SubtitleCue>> extract_stream_cues(media::SubtitleStream stream,
                                                         std::optional<CueInterval> interval,
                                                         const CancelToken& cancel);

}  // namespace zandrel::player_core
