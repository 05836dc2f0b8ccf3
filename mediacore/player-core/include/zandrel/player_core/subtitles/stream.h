#pragma once
// Subtitle tracks decoded in the background a few seconds ahead of the playhead: an external
// SUP file, or a subtitle stream of the media on an input of its own. One worker thread per
// subtitle slot; the control thread owns its handle and never blocks on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/sup.h"
#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

inline constexpr const char* kStreamingSubtitleThreadName = "zandrel-streaming-subtitles";

struct SubtitleStreamError {
  std::string message;
  std::weak_ptr<StreamingSubtitleTrack> track;
  uint64_t generation = 0;
};

inline constexpr int64_t kSubtitleReadAheadMs = 3000;      // decode while the next item is this close
inline constexpr int64_t kSubtitleKeepBehindMs = 4000;     // cues wholly behind the playhead by this go
inline constexpr size_t kStreamedCueLimit = 256;           // most cues a track holds
inline constexpr uint64_t kStreamedByteLimit = 16777216;   // most text or RGBA bytes a track holds
inline constexpr int64_t kEmbeddedStartBackOffMs = 30000;  // an embedded stream starts this much earlier
inline constexpr int64_t kSubtitlePositionStepMs = 250;    // smaller playhead moves are not passed on
inline constexpr std::chrono::milliseconds kSupScanPause{10};

struct ExternalSupInput {
  media::SupSource sup;
};
struct EmbeddedStreamInput {
  std::optional<std::string> name;  // the media input's name
  uint64_t stream_index = 0;
};
using SubtitleStreamInput = std::variant<ExternalSupInput, EmbeddedStreamInput>;

// What a worker decodes. The control thread changes it only under the slot's lock; the worker
// works on a copy.
struct SubtitleStreamJob {
  std::shared_ptr<StreamingSubtitleTrack> track;
  SharedSource source;
  // The playhead minus the slot's delay; a seek gives the job a new cell.
  std::shared_ptr<std::atomic<int64_t>> position;
  CancelToken token;  // a child of the source's token
  SubtitleStreamInput input;
  uint64_t generation = 1;
};

// The job slot shared by the handle and its worker.
struct SubtitleJobSlot {
  std::mutex m;
  std::shared_ptr<SubtitleStreamJob> job;
};

// Cancels the installed job when the last copy of its handle goes, so that a read blocked on
// the source returns and the worker can end.
struct SubtitleStreamDropGuard {
  std::weak_ptr<SubtitleJobSlot> slot;
  SubtitleStreamDropGuard() = default;
  explicit SubtitleStreamDropGuard(std::weak_ptr<SubtitleJobSlot> s) : slot(std::move(s)) {}
  SubtitleStreamDropGuard(const SubtitleStreamDropGuard&) = delete;
  SubtitleStreamDropGuard& operator=(const SubtitleStreamDropGuard&) = delete;
  ~SubtitleStreamDropGuard();
};

// Owned by the control thread, one per worker. Dropping it ends the worker when it next waits.
struct SubtitleStreamHandle {
  Sender<std::monostate> wake;
  Receiver<SubtitleStreamError> errors;
  std::shared_ptr<SubtitleJobSlot> job_slot;
  std::shared_ptr<const SubtitleStreamDropGuard> drop_guard;
};

// The worker's own cue list for one job; snapshots share its cues.
struct StreamedCueList {
  std::vector<std::shared_ptr<const SubtitleEvent>> cues;  // ascending by start, ties in arrival order
  uint64_t generation = 0;
  uint64_t revision = 1;
  uint64_t bytes = 0;
};
// Prunes what lies behind `position_ms`, keeps the list within its limits and inserts the event.
// A bitmap track keeps the latest cue that began behind the cut, which may still be on screen.
void insert_streamed_cue(StreamedCueList& list, std::shared_ptr<const SubtitleEvent> event, int64_t position_ms,
                         bool is_bitmap);

// Starts "zandrel-streaming-subtitles"; the error is the system's text.
media::Result<SubtitleStreamHandle, std::string> spawn_streaming_subtitle_worker();
// The SUP file's opening error leaves the worker's job as it was.
media::Result<std::shared_ptr<const SubtitleRenderSource>, media::DecodeError> start_sup_subtitle_stream(
    SubtitleStreamHandle& handle, SharedSource source, std::shared_ptr<media::PgsMemoryBudget> budget,
    int64_t position_ms);
std::shared_ptr<const SubtitleRenderSource> start_subtitle_stream(SubtitleStreamHandle& handle, SharedSource source,
                                                                  std::optional<std::string> name,
                                                                  uint64_t stream_index, bool is_bitmap,
                                                                  int64_t position_ms);
void stop_subtitle_stream(SubtitleStreamHandle& handle);
// The playhead minus the slot's delay. `seek`: the stream restarts there (on a seekable source).
void update_subtitle_stream_position(SubtitleStreamHandle& handle, int64_t position_ms, bool seek);
// Installs the job (none: the worker idles) and resets the track of the job it replaces.
// Whether the wake went out.
bool replace_subtitle_stream_job(SubtitleStreamHandle& handle, std::shared_ptr<SubtitleStreamJob> job);
// A delay change: a restart when it moved by 3000 ms or more.
inline void retime_subtitle_stream(SubtitleStreamHandle& handle, int64_t position_ms, bool restart) {
  update_subtitle_stream_position(handle, position_ms, restart);
}
// The message of an error of the job now installed, if one waits.
std::optional<std::string> poll_subtitle_worker_error(SubtitleStreamHandle& handle);
// Adds the error receiver to a wait set, so that a reported error wakes the waiter.
void subtitle_collect_wait_channel(SubtitleStreamHandle& handle, std::vector<detail::ChannelCore*>& wait_set);

}  // namespace zandrel::player_core
