#pragma once
// Subtitle tracks decoded in the background a few seconds ahead of the playhead: an external
// SUP file, or a subtitle stream of the media on an input of its own. One worker thread per
// subtitle slot; the control thread owns its handle and never blocks on it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/sup.h"
#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

inline constexpr const char* kStreamingSubtitleThreadName = "zandrel-streaming-subtitles";

struct SubtitleStreamError {
  std::string message;
  std::weak_ptr<StreamingSubtitleTrack> track;
  uint64_t generation = 0;
};

struct SubtitleStreamJob;  // the worker's current job, defined with the worker

// The job slot shared by the handle and its worker.
struct SubtitleJobSlot {
  std::mutex m;
  std::shared_ptr<SubtitleStreamJob> job;
};

// Owned by the control thread, one per worker. Dropping it ends the worker when it next waits.
struct SubtitleStreamHandle {
  Sender<std::monostate> wake;
  Receiver<SubtitleStreamError> errors;
  std::shared_ptr<SubtitleJobSlot> job_slot;
};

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
// A delay change: a restart when it moved by 3000 ms or more.
inline void retime_subtitle_stream(SubtitleStreamHandle& handle, int64_t position_ms, bool restart) {
  update_subtitle_stream_position(handle, position_ms, restart);
}
// The message of an error of the job now installed, if one waits.
std::optional<std::string> poll_subtitle_worker_error(SubtitleStreamHandle& handle);
// Adds the error receiver to a wait set, so that a reported error wakes the waiter.
void subtitle_collect_wait_channel(SubtitleStreamHandle& handle, std::vector<detail::ChannelCore*>& wait_set);

}  // namespace zandrel::player_core
