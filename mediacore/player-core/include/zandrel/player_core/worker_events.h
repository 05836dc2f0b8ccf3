#pragma once
// The one event type the session hands to the player, the events the video and audio workers
// send, and the merge that turns the three channels into one stream of events.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zandrel/media_ffmpeg/stream_info.h"
#include "zandrel/player_core/playback_clock.h"
#include "zandrel/shared/channel.h"

namespace zandrel::player_core {

// A user shader that failed to parse or to run.
struct CustomShaderFailure {
  bool failure_kind_2 = false;
  uint64_t value = 0;
  std::string message;
  uint64_t shader_id = 0;
  bool failure_kind_not_1 = false;
  bool operator==(const CustomShaderFailure&) const = default;
};

// What the audio worker tells about its current stream; codec absent when none is open.
struct AudioStreamDescription {
  std::optional<std::string> codec;
  std::optional<media::AudioStreamInfo> stream;
  bool operator==(const AudioStreamDescription&) const = default;
};

namespace event {
struct SeekCompleted {
  uint64_t generation = 0;
  int64_t position_ms = 0;
  bool operator==(const SeekCompleted&) const = default;
};
struct VideoStreamChanged {
  media::VideoStreamInfo info;
  bool operator==(const VideoStreamChanged&) const = default;
};
struct AudioStreamChanged {
  AudioStreamDescription stream;
  bool operator==(const AudioStreamChanged&) const = default;
};
struct VideoEnded {
  uint64_t generation = 0;
  bool operator==(const VideoEnded&) const = default;
};
struct VideoLagging {
  int64_t clock_ms = 0;
  bool operator==(const VideoLagging&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct ShaderHookDisabled {
  uint64_t signature = 0;
  bool operator==(const ShaderHookDisabled&) const = default;
};
struct CustomShaderFailed {
  CustomShaderFailure failure;
  bool operator==(const CustomShaderFailed&) const = default;
};
struct DeviceLost {
  int32_t code = 0;
  bool operator==(const DeviceLost&) const = default;
};
struct HwDecodeFallback {
  std::string reason;
  bool operator==(const HwDecodeFallback&) const = default;
};
struct SoftwareFallbackRequest {
  int64_t position_ms = 0;
  bool operator==(const SoftwareFallbackRequest&) const = default;
};
struct HdrMetadataUnsupported {
  bool operator==(const HdrMetadataUnsupported&) const = default;
};
struct StepPresented {
  int64_t position_ms = 0;
  bool operator==(const StepPresented&) const = default;
};
struct StepSeek {
  int64_t position_ms = 0;
  bool operator==(const StepSeek&) const = default;
};
}  // namespace event

using WorkerEvent =
    std::variant<event::SeekCompleted, event::VideoStreamChanged, event::AudioStreamChanged, event::VideoEnded,
                 event::VideoLagging, event::Error, event::ShaderHookDisabled, event::CustomShaderFailed,
                 event::DeviceLost, event::HwDecodeFallback, event::SoftwareFallbackRequest,
                 event::HdrMetadataUnsupported, event::StepPresented, event::StepSeek>;

// What the presenter sends: the generation it last observed with its event.
struct PresenterMessage {
  uint64_t generation = 0;
  WorkerEvent event;
};

namespace video_event {
struct SeekCompleted {
  uint64_t generation = 0;
  int64_t position_ms = 0;
};
struct StreamOpened {
  media::VideoStreamInfo info;
};
struct Ended {
  uint64_t generation = 0;
};
struct Error {
  std::string message;
};
struct SeekFailed {
  std::string message;
  uint64_t generation = 0;
};
struct HwDecodeFallback {
  std::string reason;
};
}  // namespace video_event
using VideoEvent = std::variant<video_event::SeekCompleted, video_event::StreamOpened, video_event::Ended,
                                video_event::Error, video_event::SeekFailed, video_event::HwDecodeFallback>;

namespace audio_event {
// The new stream after a track switch that named one; none after one without a stream.
struct StreamChanged {
  std::optional<media::AudioStreamInfo> stream;
};
struct EndOfStream {
  uint64_t generation = 0;
};
struct Error {
  std::string message;
};
struct SeekFailed {
  std::string message;
  uint64_t generation = 0;
};
}  // namespace audio_event
using AudioWorkerEvent =
    std::variant<audio_event::StreamChanged, audio_event::EndOfStream, audio_event::Error, audio_event::SeekFailed>;

inline constexpr size_t kPresenterEventCapacity = 16;
inline constexpr size_t kWorkerEventCapacity = 32;

// The session's merge of its three event channels: presenter first, then video, then audio.
// Only the control thread calls `next`; it never blocks.
class WorkerEventMerge {
 public:
  WorkerEventMerge(std::shared_ptr<PlaybackClock> clock, Receiver<PresenterMessage> presenter,
                   Receiver<VideoEvent> video, std::optional<Receiver<AudioWorkerEvent>> audio,
                   std::shared_ptr<std::atomic<bool>> software_decoding);

  std::optional<WorkerEvent> next();
  // Whether `next` found one of the channels empty with all its senders gone.
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<PlaybackClock> clock_;
  Receiver<PresenterMessage> presenter_;
  Receiver<VideoEvent> video_;
  std::optional<Receiver<AudioWorkerEvent>> audio_;
  std::shared_ptr<std::atomic<bool>> software_decoding_;
  bool closed_ = false;
};

}  // namespace zandrel::player_core
