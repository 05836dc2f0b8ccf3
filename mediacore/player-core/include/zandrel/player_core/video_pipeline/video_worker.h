#pragma once
// The video worker of a playback session: thread zandrel-demux reads the selected video
// stream's packets and carries out the worker's commands, thread zandrel-video-decode decodes
// them into frames for the presenter, always in the session's current seek generation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "zandrel/media_ffmpeg/decode_error.h"
#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/stream_info.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/playback_clock.h"
#include "zandrel/player_core/worker_commands.h"
#include "zandrel/player_core/worker_events.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

using VideoFrame = std::shared_ptr<const media::DecodedVideoFrame>;

inline constexpr size_t kVideoPacketCapacity = 192;
inline constexpr size_t kVideoFrameCapacity = 8;
inline constexpr uint64_t kPacketBudgetBytes = uint64_t{64} << 20;

inline constexpr const char* kHwDecodeFailedText = "hardware decoding failed, resumed with software decoding";
inline constexpr const char* kNoHardwareFrameText =
    "VideoToolbox did not return a hardware frame for the negotiated format";
inline constexpr const char* kSoftwareReopenFailedText =
    "VideoToolbox failed and software fallback could not reopen the stream: ";
inline constexpr const char* kEagainWithoutFrameText = "decoder returned EAGAIN without an output frame";

// Compressed bytes and packets between the reader and the decode thread. A packet is counted
// from its admission until the decode thread takes it (or its undelivered message goes).
class PacketBudget {
 public:
  // Bytes and one packet, when the total stays within the budget; a packet of any size is
  // admitted into an empty pipe so that one oversize packet cannot stall playback.
  bool admit(uint64_t cost);
  void give_back(uint64_t cost);
  uint64_t bytes_in_flight() const { return bytes_.load(); }
  uint64_t packets_in_flight() const { return packets_.load(); }

 private:
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> packets_{0};
};

// A packet's share of the budget; given back when the share goes, whoever holds it then.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(std::shared_ptr<PacketBudget> budget, uint64_t cost) : budget_(std::move(budget)), cost_(cost) {}
  BudgetShare(BudgetShare&& o) noexcept : budget_(std::move(o.budget_)), cost_(o.cost_) {}
  BudgetShare& operator=(BudgetShare&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      cost_ = o.cost_;
    }
    return *this;
  }
  ~BudgetShare() { release(); }
  void release() {
    if (budget_) budget_->give_back(cost_);
    budget_.reset();
  }
  uint64_t cost() const { return cost_; }

 private:
  std::shared_ptr<PacketBudget> budget_;
  uint64_t cost_ = 0;
};

// What the reader tells the decode thread, in one order with the packets.
namespace video_message {
struct Packet {
  media::MediaPacket packet;
  uint64_t generation = 0;
  BudgetShare share;
};
// The input now stands on the keyframe at or before position_ms.
struct Flush {
  int64_t position_ms = 0;
  uint64_t generation = 0;
  bool exact = false;
};
struct NewDecoder {
  media::VideoStreamInfo info;
  media::VideoCodec decoder;
  int64_t position_ms = 0;
  uint64_t generation = 0;
};
// The video track was switched off.
struct RemoveDecoder {
  int64_t position_ms = 0;
  uint64_t generation = 0;
};
struct EndOfInput {
  uint64_t generation = 0;
};
}  // namespace video_message
using VideoPacketMessage = std::variant<video_message::Packet, video_message::Flush, video_message::NewDecoder,
                                        video_message::RemoveDecoder, video_message::EndOfInput>;

// How long a thread waits for room in a full channel before it looks at the stop flag and the
// generation again. A new generation wakes them earlier (VideoWorker::wake_waits); tests make
// these long to show that nothing waits them out.
struct VideoPipelinePeriods {
  std::chrono::milliseconds packet_offer{5};
  std::chrono::milliseconds frame_offer{5};
};

// Starts a named thread; tests replace it to make a start fail.
using VideoThreadStarter = std::function<std::thread(const std::string& name, std::function<void()> body)>;

class VideoWorker;
media::Result<std::unique_ptr<VideoWorker>, media::DecodeError> start_video_worker(
    SharedSource source, std::optional<std::string> input_name, std::shared_ptr<GenerationCounter> generation,
    bool use_hardware, int64_t start_position_ms, std::shared_ptr<media::HardwareDevice> hardware_device,
    VideoThreadStarter start_thread = nullptr, VideoPipelinePeriods periods = {});
// Safe to call more than once; the later calls return at once.
void stop_video_worker(VideoWorker& worker);

class VideoWorker {
 public:
  ~VideoWorker() { stop_video_worker(*this); }
  VideoWorker(const VideoWorker&) = delete;
  VideoWorker& operator=(const VideoWorker&) = delete;

  Receiver<VideoFrame>& frames() { return frames_; }
  Receiver<VideoEvent>& events() { return events_; }
  const media::VideoStreamInfo& stream_info() const { return stream_info_; }
  WorkerCommandQueue& commands() { return *commands_; }
  uint64_t seeks_done() const { return seeks_done_->load(); }
  uint64_t packets_in_flight() const { return budget_->packets_in_flight(); }
  bool stopped() const { return stop_->load(); }
  // Cuts short the threads' waits for room in the packet and frame channels, so that they
  // look at the generation now; call it right after the generation moved.
  void wake_waits() const {
    packet_waker_.wake();
    frame_waker_.wake();
  }

 private:
  VideoWorker() = default;
  friend media::Result<std::unique_ptr<VideoWorker>, media::DecodeError> start_video_worker(
      SharedSource, std::optional<std::string>, std::shared_ptr<GenerationCounter>, bool, int64_t,
      std::shared_ptr<media::HardwareDevice>, VideoThreadStarter, VideoPipelinePeriods);
  friend void stop_video_worker(VideoWorker& worker);

  Receiver<VideoFrame> frames_;
  Receiver<VideoEvent> events_;
  media::VideoStreamInfo stream_info_;
  std::shared_ptr<WorkerCommandQueue> commands_;
  SharedSource source_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> seeks_done_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<PacketBudget> budget_ = std::make_shared<PacketBudget>();
  SendWaker packet_waker_;
  SendWaker frame_waker_;
  std::thread reader_;
  std::thread decoder_;
};

namespace video_pipeline_detail {
enum class Offer { Taken, TimedOut, Closed };
// A bounded offer: waits for room at most `timeout`.
template <class T>
Offer offer_for(const Sender<T>& sender, T& value, std::chrono::milliseconds timeout) {
  const auto refused = sender.send_for(value, timeout);
  if (!refused) return Offer::Taken;
  return *refused == SendError::Disconnected ? Offer::Closed : Offer::TimedOut;
}
// As above, and TimedOut as soon as the channel is woken after `wakes_seen` was read.
template <class T>
Offer offer_for(const Sender<T>& sender, T& value, std::chrono::milliseconds timeout, uint64_t wakes_seen) {
  const auto refused = sender.send_for(value, timeout, wakes_seen);
  if (!refused) return Offer::Taken;
  return *refused == SendError::Disconnected ? Offer::Closed : Offer::TimedOut;
}
}  // namespace video_pipeline_detail

// The thread bodies, started by start_video_worker.
struct VideoReaderContext {
  media::VideoDecoder input;  // its codec half has gone to the decode thread
  SharedSource source;
  std::optional<std::string> input_name;
  std::shared_ptr<WorkerCommandQueue> commands;
  Sender<VideoPacketMessage> packets;
  Sender<VideoEvent> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<GenerationCounter> generation;
  std::shared_ptr<std::atomic<uint64_t>> seeks_done;
  std::shared_ptr<PacketBudget> budget;
  std::shared_ptr<media::HardwareDevice> hardware_device;
  std::chrono::milliseconds packet_offer{5};
};
void run_video_reader(VideoReaderContext context);

struct VideoDecoderContext {
  media::VideoCodec decoder;
  Receiver<VideoPacketMessage> packets;
  Sender<VideoFrame> frames;
  Sender<VideoEvent> events;
  std::shared_ptr<WorkerCommandQueue> commands;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<GenerationCounter> generation;
  std::chrono::milliseconds frame_offer{5};
};
void run_video_decoder(VideoDecoderContext context);

}  // namespace zandrel::player_core
