#include "zandrel/player_core/video_pipeline/video_worker.h"

#include <system_error>

#include "zandrel/shared/thread_names.h"

namespace zandrel::player_core {

bool PacketBudget::admit(uint64_t cost) {
  const uint64_t packets = packets_.load();
  uint64_t bytes = bytes_.load();
  for (;;) {
    uint64_t total = 0;
    const bool overflow = __builtin_add_overflow(bytes, cost, &total);
    if (overflow || (total > kPacketBudgetBytes && (packets != 0 || bytes != 0))) return false;
    if (bytes_.compare_exchange_weak(bytes, total)) break;
  }
  packets_.fetch_add(1);
  return true;
}

void PacketBudget::give_back(uint64_t cost) {
  bytes_.fetch_sub(cost);
  packets_.fetch_sub(1);
}

namespace {
namespace video_decode {

using namespace std::chrono_literals;
using media::DecodeError;
using media::Ok;
using media::Result;
using video_pipeline_detail::Offer;

constexpr uint8_t kFailuresBeforeReopen = 3;

class DecodeThread {
 public:
  explicit DecodeThread(VideoDecoderContext c) : c_(std::move(c)) { decoder_.emplace(std::move(c_.decoder)); }

  void run() {
    for (;;) {
      if (c_.stop->load()) return;
      RecvError err{};
      auto message = c_.packets.recv_timeout(20ms, &err);
      if (!message) {
        // The reader has gone: only the stop flag is left to wait for.
        if (err == RecvError::Disconnected) std::this_thread::sleep_for(5ms);
        continue;
      }
      std::visit([this](auto& m) { handle(m); }, *message);
    }
  }

 private:
  bool current(uint64_t generation) const { return c_.generation->current() == generation; }
  void send(VideoEvent e) { c_.events.try_send(std::move(e)); }

  void handle(video_message::Packet& m) {
    m.share.release();
    if (drop_packets_ || !current(m.generation) || !decoder_) return;
    after_decode(decode(&m.packet));
  }
  void handle(video_message::Flush& m) {
    if (!current(m.generation)) return;
    if (decoder_) media::video_flush(*decoder_);
    target_exact_ = m.exact;
    target_ms_ = m.position_ms;
    pending_ = true;
    pending_generation_ = m.generation;
    failures_ = 0;
    drop_packets_ = false;
    software_frame_check();
  }
  void handle(video_message::NewDecoder& m) {
    decoder_.reset();
    decoder_.emplace(std::move(m.decoder));
    target_exact_ = true;
    target_ms_ = m.position_ms;
    pending_ = true;
    pending_generation_ = m.generation;
    last_pts_ms_ = m.position_ms;
    send(video_event::StreamOpened{m.info});
    failures_ = 0;
    drop_packets_ = false;
    if (!hw_fallback_checked_) software_frame_check();
  }
  void handle(video_message::RemoveDecoder& m) {
    decoder_.reset();
    target_exact_ = false;
    pending_ = false;
    send(video_event::SeekCompleted{m.generation, m.position_ms});
    failures_ = 0;
  }
  void handle(video_message::EndOfInput& m) {
    // While a software reopen is on its way the old input's end is no end of the video: the
    // new input resumes where the pictures stopped and reports its own end.
    if (!current(m.generation) || drop_packets_) return;
    if (!decoder_) {
      failures_ = 0;
      return;
    }
    auto drained = decode(nullptr);
    if (drained) send(video_event::Ended{m.generation});
    after_decode(drained);
  }

  void after_decode(const Result<Ok, DecodeError>& r) {
    if (r) {
      failures_ = 0;
      if (!hw_fallback_checked_) software_frame_check();
      return;
    }
    if (decoder_ && decoder_->decode_mode == media::kDecodeModeHardware && !hw_fallback_checked_) {
      if (failures_ < 255) ++failures_;
      // A zero-copy decoder that keeps failing is reopened in software by the reader; the
      // packets until then would only fail again.
      if (failures_ >= kFailuresBeforeReopen) {
        c_.commands->push(WorkerCommand::fallback_to_software(last_pts_ms_, c_.generation->current()));
        drop_packets_ = true;
        hw_fallback_checked_ = true;
      }
      return;
    }
    send(video_event::Error{media::decode_error_text(r.error())});
    if (!hw_fallback_checked_) software_frame_check();
  }

  // A decoder opened on a device that hands out pictures in system memory.
  void software_frame_check() {
    if (decoder_ && decoder_->hardware && decoder_->decode_mode == media::kDecodeModeSoftware) {
      send(video_event::HwDecodeFallback{kNoHardwareFrameText});
      hw_fallback_checked_ = true;
    } else {
      hw_fallback_checked_ = false;
    }
  }

  Result<Ok, DecodeError> decode(const media::MediaPacket* packet) {
    for (;;) {
      auto sent = media::video_send_packet(*decoder_, packet);
      if (!sent) return sent.error();
      auto drained = drain();
      if (!drained) return drained.error();
      if (!sent.value() || c_.stop->load()) return Ok{};
      if (drained.value() == 0) return DecodeError::ffmpeg(kEagainWithoutFrameText);
    }
  }

  Result<uint64_t, DecodeError> drain() {
    uint64_t count = 0;
    for (;;) {
      auto received = media::video_receive_frame(*decoder_);
      if (!received) return received.error();
      if (!received.value()) return count;
      media::DecodedVideoFrame& f = *received.value();
      ++count;
      last_pts_ms_ = f.pts_ms;
      if (!current(f.generation)) continue;
      if (target_exact_ && f.pts_ms < target_ms_) continue;
      target_exact_ = false;
      if (pending_) {
        pending_ = false;
        send(video_event::SeekCompleted{pending_generation_, f.pts_ms});
      }
      VideoFrame frame = std::make_shared<const media::DecodedVideoFrame>(std::move(f));
      if (!queue(frame)) return count;
    }
  }

  bool queue(VideoFrame& frame) {
    for (;;) {
      // Read before the checks: a seek or stop after them still ends the wait below.
      const uint64_t wakes = c_.frames.wakes();
      if (c_.stop->load() || !current(frame->generation)) return false;
      switch (video_pipeline_detail::offer_for(c_.frames, frame, c_.frame_offer, wakes)) {
        case Offer::Taken:
          return true;
        case Offer::Closed:
          return false;
        case Offer::TimedOut:
          break;
      }
    }
  }

  VideoDecoderContext c_;
  std::optional<media::VideoCodec> decoder_;
  bool target_exact_ = false;
  int64_t target_ms_ = 0;
  bool pending_ = false;
  uint64_t pending_generation_ = 0;
  int64_t last_pts_ms_ = 0;
  uint8_t failures_ = 0;
  bool drop_packets_ = false;
  bool hw_fallback_checked_ = false;
};

std::thread start_default(const std::string& name, std::function<void()> body) {
  return start_named_thread(name, std::move(body));
}

}  // namespace video_decode
}  // namespace

void run_video_decoder(VideoDecoderContext context) { video_decode::DecodeThread(std::move(context)).run(); }

media::Result<std::unique_ptr<VideoWorker>, media::DecodeError> start_video_worker(
    SharedSource source, std::optional<std::string> input_name, std::shared_ptr<GenerationCounter> generation,
    bool use_hardware, int64_t start_position_ms, std::shared_ptr<media::HardwareDevice> hardware_device,
    VideoThreadStarter start_thread, VideoPipelinePeriods periods) {
  if (!use_hardware) hardware_device.reset();
  // The worker's own view of the source: stopping the worker ends only its own reads.
  SharedSource own = cancellable_source(std::move(source));
  auto opened = media::open_video_decoder_hw(own, input_name, std::nullopt, hardware_device);
  if (!opened) return opened.error();
  media::VideoDecoder input = std::move(opened.value());
  media::VideoCodec codec = std::move(input.codec);
  const std::optional<std::string> fallback_reason = codec.fallback_reason;

  std::unique_ptr<VideoWorker> worker(new VideoWorker());
  worker->stream_info_ = input.info;
  worker->source_ = own;
  auto [packet_tx, packet_rx] = bounded_channel<VideoPacketMessage>(kVideoPacketCapacity);
  auto [frame_tx, frame_rx] = bounded_channel<VideoFrame>(kVideoFrameCapacity);
  auto [event_tx, event_rx] = bounded_channel<VideoEvent>(kWorkerEventCapacity);
  worker->packet_waker_ = packet_tx.waker();
  worker->frame_waker_ = frame_tx.waker();
  worker->frames_ = std::move(frame_rx);
  worker->events_ = std::move(event_rx);
  worker->commands_ = std::make_shared<WorkerCommandQueue>();
  if (start_position_ms > 0)
    worker->commands_->push(WorkerCommand::seek(start_position_ms, true, generation->current()));

  if (!start_thread) start_thread = video_decode::start_default;
  // std::function wants copyable bodies; the contexts own move-only FFmpeg state.
  auto reader = std::make_shared<VideoReaderContext>(VideoReaderContext{
      std::move(input), own, input_name, worker->commands_, std::move(packet_tx), event_tx, worker->stop_, generation,
      worker->seeks_done_, worker->budget_, std::move(hardware_device), periods.packet_offer});
  try {
    worker->reader_ = start_thread("zandrel-demux", [reader] {
      try {
        run_video_reader(std::move(*reader));
      } catch (...) {
        // A fault ends the thread; the worker's stop joins it like any other end.
      }
    });
  } catch (const std::system_error& e) {
    return media::DecodeError::ffmpeg(e.code().message());
  }
  reader.reset();

  if (fallback_reason) event_tx.try_send(VideoEvent{video_event::HwDecodeFallback{*fallback_reason}});

  auto decoder = std::make_shared<VideoDecoderContext>(
      VideoDecoderContext{std::move(codec), std::move(packet_rx), std::move(frame_tx), std::move(event_tx),
                          worker->commands_, worker->stop_, std::move(generation), periods.frame_offer});
  try {
    worker->decoder_ = start_thread("zandrel-video-decode", [decoder] {
      try {
        run_video_decoder(std::move(*decoder));
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    // The reader is running already: the worker's destruction stops and joins it.
    return media::DecodeError::ffmpeg(e.code().message());
  }
  return worker;
}

void stop_video_worker(VideoWorker& worker) {
  if (worker.stop_->exchange(true)) return;
  worker.wake_waits();
  if (worker.commands_) worker.commands_->push(WorkerCommand::stop());
  if (worker.source_) worker.source_->cancel();
  if (worker.reader_.joinable()) worker.reader_.join();
  if (worker.decoder_.joinable()) worker.decoder_.join();
}

}  // namespace zandrel::player_core
