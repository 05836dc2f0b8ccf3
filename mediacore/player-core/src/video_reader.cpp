#include <climits>

#include "zandrel/player_core/video_pipeline/video_worker.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace zandrel::player_core {

namespace {
namespace video_read {

using namespace std::chrono_literals;
using video_pipeline_detail::Offer;

// What a packet weighs in the budget: its data and all its side data.
uint64_t packet_cost(const AVPacket* p) {
  uint64_t cost = p->size < 0 ? 0 : static_cast<uint64_t>(p->size);
  for (int i = 0; i < p->side_data_elems; ++i)
    if (__builtin_add_overflow(cost, static_cast<uint64_t>(p->side_data[i].size), &cost)) return UINT64_MAX;
  return cost;
}

enum class Flow { Go, End };

class Reader {
 public:
  explicit Reader(VideoReaderContext c) : c_(std::move(c)) {
    input_.emplace(std::move(c_.input));
    reading_ = c_.generation->current();
  }

  void run() {
    for (;;) {
      if (c_.stop->load()) return;
      if (auto command = c_.commands->pop()) {
        if (execute(*command) == Flow::End) return;
        continue;
      }
      if (!input_) {
        idle(10ms);
        continue;
      }
      if (latched_ || !current(reading_)) {
        idle(5ms);
        continue;
      }
      auto read = media::read_video_packet(*input_, reading_);
      // A stop cancels the source under a blocked read: that error is nobody's failure.
      if (c_.stop->load()) return;
      if (!current(reading_)) {
        latched_ = false;
        continue;
      }
      if (!read) {
        send(video_event::Error{media::decode_error_text(read.error())});
        latched_ = true;
        continue;
      }
      if (!read.value()) {
        deliver_control(video_message::EndOfInput{reading_});
        latched_ = true;
        continue;
      }
      if (deliver(std::move(*read.value())) == Flow::End) return;
    }
  }

 private:
  bool current(uint64_t generation) const { return c_.generation->current() == generation; }
  void send(VideoEvent e) { c_.events.try_send(std::move(e)); }
  void idle(std::chrono::milliseconds t) {
    // A debounced seek already queued would make the wait return at once.
    if (c_.commands->has_pending())
      std::this_thread::sleep_for(1ms);
    else
      c_.commands->wait_for_command(t);
  }

  // Control messages are offered again until taken; false when stop or a closed channel
  // ended the attempt.
  bool deliver_control(VideoPacketMessage message) {
    while (!c_.stop->load()) {
      switch (video_pipeline_detail::offer_for(c_.packets, message, 20ms)) {
        case Offer::Taken:
          return true;
        case Offer::Closed:
          return false;
        case Offer::TimedOut:
          break;
      }
    }
    return false;
  }

  Flow deliver(media::MediaPacket packet) {
    const uint64_t generation = packet.generation;
    for (;;) {
      // Read before the checks: a seek or stop after them still ends the wait below.
      const uint64_t wakes = c_.packets.wakes();
      // A waiting command discards the packet in hand: seeks are not held up by a full pipe.
      if (c_.stop->load() || c_.commands->has_pending() || !current(generation)) {
        latched_ = false;
        return Flow::Go;
      }
      const uint64_t cost = packet_cost(packet.packet.get());
      if (!c_.budget->admit(cost)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      VideoPacketMessage message = video_message::Packet{std::move(packet), generation, BudgetShare(c_.budget, cost)};
      switch (video_pipeline_detail::offer_for(c_.packets, message, c_.packet_offer, wakes)) {
        case Offer::Taken:
          latched_ = false;
          return Flow::Go;
        case Offer::TimedOut: {
          auto& back = std::get<video_message::Packet>(message);
          back.share.release();
          packet = std::move(back.packet);
          continue;
        }
        case Offer::Closed:
          if (c_.stop->load()) return Flow::End;
          latched_ = false;
          return Flow::Go;
      }
    }
  }

  Flow execute(const WorkerCommand& c) {
    switch (c.kind) {
      case WorkerCommand::Kind::Seek:
        return seek(c);
      case WorkerCommand::Kind::SwitchTrack:
        return switch_track(c);
      case WorkerCommand::Kind::FallbackToSoftware:
        return reopen_in_software(c);
      case WorkerCommand::Kind::Stop:
        break;
    }
    return Flow::End;
  }

  Flow seek(const WorkerCommand& c) {
    if (!current(c.generation)) return Flow::Go;
    if (!input_) {
      send(video_event::SeekCompleted{c.generation, c.position_ms});
      latched_ = false;
      reading_ = c.generation;
      return Flow::Go;
    }
    c_.seeks_done->fetch_add(1);
    auto sought = media::video_seek(*input_, c.position_ms);
    if (!current(c.generation)) {
      latched_ = false;
      reading_ = c.generation;
      return Flow::Go;
    }
    if (!sought) {
      send(video_event::SeekFailed{media::decode_error_text(sought.error()), c.generation});
      latched_ = true;
      reading_ = c.generation;
      return Flow::Go;
    }
    if (!deliver_control(video_message::Flush{c.position_ms, c.generation, c.exact})) return Flow::End;
    latched_ = false;
    reading_ = c.generation;
    return Flow::Go;
  }

  // The codec half goes to the decode thread; the input half stays here.
  Flow install(media::VideoDecoder opened, int64_t position_ms, uint64_t generation) {
    media::VideoStreamInfo info = opened.info;
    media::VideoCodec codec = std::move(opened.codec);
    input_.reset();
    input_.emplace(std::move(opened));
    if (!deliver_control(video_message::NewDecoder{std::move(info), std::move(codec), position_ms, generation}))
      return Flow::End;
    latched_ = false;
    return Flow::Go;
  }

  Flow switch_track(const WorkerCommand& c) {
    reading_ = c.generation;
    if (!c.stream) {
      input_.reset();
      deliver_control(video_message::RemoveDecoder{c.position_ms, c.generation});
      latched_ = false;
      return Flow::Go;
    }
    const int index = *c.stream > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(*c.stream);
    auto opened = media::open_video_decoder_hw(c_.source, c_.input_name, index, c_.hardware_device);
    if (!opened) {
      send(video_event::Error{media::decode_error_text(opened.error())});
      latched_ = false;
      return Flow::Go;
    }
    if (auto sought = media::video_seek(opened.value(), c.position_ms); !sought) {
      send(video_event::Error{media::decode_error_text(sought.error())});
      latched_ = false;
      return Flow::Go;
    }
    return install(std::move(opened.value()), c.position_ms, c.generation);
  }

  Flow reopen_in_software(const WorkerCommand& c) {
    if (!current(c.generation)) return Flow::Go;
    latched_ = false;
    reading_ = c.generation;
    if (!input_) return Flow::Go;
    auto opened = media::open_video_decoder_sw(c_.source, c_.input_name, input_->info.stream_index);
    if (!opened) {
      // Reading goes on from the old input.
      send(video_event::Error{kSoftwareReopenFailedText + media::decode_error_text(opened.error())});
      return Flow::Go;
    }
    if (auto sought = media::video_seek(opened.value(), c.position_ms); !sought) {
      send(video_event::Error{media::decode_error_text(sought.error())});
      return Flow::Go;
    }
    send(video_event::HwDecodeFallback{kHwDecodeFailedText});
    return install(std::move(opened.value()), c.position_ms, c.generation);
  }

  VideoReaderContext c_;
  std::optional<media::VideoDecoder> input_;
  uint64_t reading_ = 0;
  bool latched_ = false;
};

}  // namespace video_read
}  // namespace

void run_video_reader(VideoReaderContext context) { video_read::Reader(std::move(context)).run(); }

}  // namespace zandrel::player_core
