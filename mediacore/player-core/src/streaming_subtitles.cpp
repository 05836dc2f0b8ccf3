// Placeholder until the streaming subtitle worker lands.
#include "zandrel/player_core/subtitles/stream.h"

namespace zandrel::player_core {

media::Result<SubtitleStreamHandle, std::string> spawn_streaming_subtitle_worker() {
  return std::string("streaming subtitles are unavailable");
}
media::Result<std::shared_ptr<const SubtitleRenderSource>, media::DecodeError> start_sup_subtitle_stream(
    SubtitleStreamHandle&, SharedSource, std::shared_ptr<media::PgsMemoryBudget>, int64_t) {
  return media::DecodeError::ffmpeg("streaming subtitles are unavailable");
}
std::shared_ptr<const SubtitleRenderSource> start_subtitle_stream(SubtitleStreamHandle&, SharedSource,
                                                                  std::optional<std::string>, uint64_t, bool, int64_t) {
  return nullptr;
}
void stop_subtitle_stream(SubtitleStreamHandle&) {}
void update_subtitle_stream_position(SubtitleStreamHandle&, int64_t, bool) {}
std::optional<std::string> poll_subtitle_worker_error(SubtitleStreamHandle&) { return std::nullopt; }
void subtitle_collect_wait_channel(SubtitleStreamHandle& handle, std::vector<detail::ChannelCore*>& wait_set) {
  wait_set.push_back(handle.errors.core());
}

}  // namespace zandrel::player_core
