#pragma once

// Sound for audio tests: a tone player on a private PulseAudio server (its own thread and main
// loop), a transport that keeps the blocks a device module records and serves blocks to play,
// and measures over 48 kHz stereo 16-bit blocks.

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "common/signal_analysis.h"
#include "m1/engine.h"
#include "platform/pulse_audio.h"

namespace m1::testing {

// Plays a 1 kHz sine into `sink` at the sink's own format: channel c at amplitude amps[c] (the
// last amplitude for the channels beyond), until destroyed.
class TonePlayer {
 public:
  TonePlayer(std::string server, std::string sink, std::vector<double> amps, double hz = 1000)
      : server_(std::move(server)), sink_(std::move(sink)), amps_(std::move(amps)), hz_(hz) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return state_ != 0; });
  }
  ~TonePlayer() {
    stop_ = true;
    loop_.wake();
    thread_.join();
  }
  bool playing() const { return state_ == 1; }

 private:
  void run() {
    namespace pulse = velmora::platform::pulse;
    pulse::Context context(loop_, "tone", [this] { return stop_.load(); });
    std::unique_ptr<pulse::Stream> stream;
    std::optional<pulse::SinkInfo> sink;
    if (context.connect(server_, std::chrono::seconds(10))) sink = context.sink_info(sink_, std::chrono::seconds(10));
    pulse::StreamSpec spec;
    if (sink) {
      spec.name = "tone";
      spec.spec = {PA_SAMPLE_FLOAT32LE, sink->spec.rate, sink->spec.channels};
      spec.map = sink->map;
      // A deep buffer: a slow (sanitizer) run must not starve the sink into gaps of silence.
      spec.tlength = static_cast<uint32_t>(pa_usec_to_bytes(200000, &spec.spec));
      spec.flags = PA_STREAM_ADJUST_LATENCY;
      stream = pulse::Stream::playback(context, sink_, spec, std::chrono::seconds(10));
    }
    uint64_t n = 0;
    auto write = [&](size_t bytes) {
      const unsigned ch = spec.spec.channels;
      std::vector<float> s(bytes / sizeof(float) / ch * ch);
      for (size_t i = 0; i < s.size(); i += ch, ++n) {
        const double v = std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(n) / spec.spec.rate);
        for (unsigned c = 0; c < ch; ++c)
          s[i + c] = static_cast<float>(v * amps_[std::min<size_t>(c, amps_.size() - 1)]);
      }
      pa_stream_write(stream->get(), s.data(), s.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    };
    if (stream) {
      stream->on_write(write);
      write(pa_stream_writable_size(stream->get()));
    }
    {
      std::lock_guard lock(mutex_);
      state_ = stream ? 1 : 2;
    }
    cv_.notify_all();
    while (stream && !stop_ && !stream->failed() && loop_.iterate()) {
    }
  }

  std::string server_, sink_;
  std::vector<double> amps_;
  double hz_;
  velmora::platform::pulse::MainLoop loop_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> state_{0};  // 1 playing, 2 failed
  std::thread thread_;
};

// Keeps every recorded block; plays `play` (a block source) when asked.
class BlockTransport final : public audio::AudioTransport {
 public:
  using Block = std::vector<int16_t>;
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_frame,
                                  size_t channels, uint32_t sample_rate, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    watch_thread_exit();
    {
      std::lock_guard lock(mutex_);
      shapes_ok_ =
          shapes_ok_ && samples_per_channel == 480 && bytes_per_frame == 4 && channels == 2 && sample_rate == 48000;
      const auto* s = static_cast<const int16_t*>(samples);
      blocks_.emplace_back(s, s + samples_per_channel * channels);
    }
    cv_.notify_all();
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t, size_t channels, uint32_t, void* samples,
                           size_t& samples_out, int64_t*, int64_t*) override {
    auto* out = static_cast<int16_t*>(samples);
    for (size_t i = 0; i < samples_per_channel; ++i, ++played_) {
      const double v = play_amp * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(played_) / 48000);
      for (size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(std::lround(v * 32767));
    }
    samples_out = play_empty ? 0 : samples_per_channel;
    pulls_.fetch_add(1);
    cv_.notify_all();
    return play_result;
  }
  // Waits until `count` blocks more than `after` arrived (within 30 s); the blocks from `after`.
  std::vector<Block> wait_blocks(size_t after, size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return blocks_.size() >= after + count; });
    return std::vector<Block>(blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(after, blocks_.size())),
                              blocks_.end());
  }
  // The index of the first block from `after` on with a sample beyond `level` (within 30 s); npos
  // when none came. A null sink that was idle starts its monitor only after a while.
  size_t wait_sound(size_t after = 0, int16_t level = 1000) {
    std::unique_lock lock(mutex_);
    size_t found = std::string::npos;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (size_t i = after; i < blocks_.size(); ++i)
        for (int16_t s : blocks_[i])
          if (s > level || s < -level) return (found = i) != std::string::npos;
      return false;
    });
    return found;
  }
  // Waits for `count` blocks in a row from `after` on that sound throughout: none holds a stretch
  // of silent frames, as the filler leaves when the server stalled for 50 ms (a loaded machine).
  // Those blocks; fewer when no such run came within 30 s.
  std::vector<Block> wait_steady_blocks(size_t after, size_t count) {
    std::unique_lock lock(mutex_);
    size_t run = after, checked = after;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (; checked < blocks_.size() && checked < run + count; ++checked)
        if (has_silent_stretch(blocks_[checked])) run = checked + 1;
      return checked >= run + count;
    });
    const size_t from = std::min(run, blocks_.size());
    const size_t to = std::min(from + count, blocks_.size());
    return std::vector<Block>(blocks_.begin() + static_cast<std::ptrdiff_t>(from),
                              blocks_.begin() + static_cast<std::ptrdiff_t>(to));
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return blocks_.size();
  }
  bool shapes_ok() {
    std::lock_guard lock(mutex_);
    return shapes_ok_;
  }
  bool wait_pulls(uint64_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pulls_.load() >= n; });
  }
  uint64_t pulls() const { return pulls_.load(); }
  // Waits until a thread that delivered recorded blocks has ended (within `timeout`): a module's
  // capture thread ending on its own shows here without the module saying so.
  bool wait_recording_thread_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(exits_->mutex);
    return exits_->cv.wait_for(lock, timeout, [&] { return exits_->ended > 0; });
  }
  // 16 frames of zeros: a 1 kHz tone at a tenth of full scale moves by hundreds a frame.
  static bool has_silent_stretch(const Block& b) {
    size_t zeros = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      zeros = b[i] == 0 && b[i + 1] == 0 ? zeros + 1 : 0;
      if (zeros >= 16) return true;
    }
    return false;
  }
  double play_amp = 0.5;
  // A pull that fails or gives nothing, with the tone written all the same.
  std::atomic<int32_t> play_result{0};
  std::atomic<bool> play_empty{false};

 private:
  // Shared with the delivering threads, which may outlive this transport.
  struct Exits {
    std::mutex mutex;
    std::condition_variable cv;
    int ended = 0;
  };
  // A thread-local guard on the delivering thread counts its end when the thread exits.
  void watch_thread_exit() {
    struct Guard {
      std::vector<std::shared_ptr<Exits>> watched;
      ~Guard() {
        for (auto& e : watched) {
          {
            std::lock_guard lock(e->mutex);
            ++e->ended;
          }
          e->cv.notify_all();
        }
      }
    };
    thread_local Guard guard;
    for (const auto& e : guard.watched)
      if (e == exits_) return;
    guard.watched.push_back(exits_);
  }

  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Block> blocks_;
  bool shapes_ok_ = true;
  uint64_t played_ = 0;
  std::atomic<uint64_t> pulls_{0};
};

// One channel of 16-bit stereo blocks as floats.
inline std::vector<float> channel(const std::vector<BlockTransport::Block>& blocks, size_t c) {
  std::vector<float> out;
  for (const auto& b : blocks)
    for (size_t i = c; i < b.size(); i += 2) out.push_back(static_cast<float>(b[i]) / 32768.0f);
  return out;
}

inline bool all_zero(const std::vector<BlockTransport::Block>& blocks) {
  for (const auto& b : blocks)
    for (int16_t s : b)
      if (s != 0) return false;
  return true;
}

}  // namespace m1::testing
