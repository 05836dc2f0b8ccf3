#pragma once
// The control thread's own rules, reachable by its tests: the display path of a load, track
// preferences, the mapping of container errors, the renderer's settings and the position rule.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player_types.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/player/player_shared.h"
#include "zandrel/player_core/rendering/render_settings.h"

namespace zandrel::player::control {

inline constexpr const char* kProbeFinishedMessage = "initial media probe finished";
inline constexpr const char* kLogTarget = "zandrel::player";

// What the media information, and so a diagnostics package, names a locator by: a URL loses its
// userinfo, query and fragment, as in the log lines; a local path or file URL is kept as it is.
std::string display_path(const std::string& uri);

// The id of the preferred track of `kind`, or none.
std::optional<int64_t> match_track_preference(const std::vector<TrackInfo>& tracks, TrackKind kind,
                                              const std::optional<TrackPreference>& preference);

// A container that could not be read, as the host hears of it (the engine's prefixes dropped).
PlayerError input_error_to_player_error(const media::MediaInputError& error);

// One track per video, audio and subtitle stream, in container order; the first video and the
// first audio track are selected.
std::vector<TrackInfo> tracks_from_streams(const std::vector<media::StreamInfo>& streams);

VideoParams default_video_params();
DisplayEnvironment default_display_environment();
// Limits the split to 0.05..0.95; absent or not finite: no split.
std::optional<float> sanitize_compare_split(std::optional<float> split);
VideoParams sanitize_video_params(VideoParams params);
// `preset` is the one in force, never the parameters' own.
player_core::RenderSettings build_render_settings(const VideoParams& params, const DisplayEnvironment& display,
                                                  QualityPreset preset);

// Which position reports a round makes: while moving at most one per 100 ms, else one per change.
class PositionReporter {
 public:
  explicit PositionReporter(player_core::MonoInstant start) : last_at_(start) {}
  std::optional<int64_t> next(const PlayerSnapshot& snapshot, player_core::MonoInstant now);

 private:
  int64_t last_ = 0;
  player_core::MonoInstant last_at_;
};

}  // namespace zandrel::player::control
