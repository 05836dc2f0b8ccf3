#include "zandrel/player_core/audio_pipeline/audio_worker.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "zandrel/media_ffmpeg/audio_decoder.h"
#include "zandrel/player_core/scaletempo2.h"
#include "zandrel/shared/thread_names.h"

namespace zandrel::player_core {

struct AudioWorker::Shared {
  std::atomic<uint64_t> seeks_done{0};
  std::atomic<uint64_t> skipped_packets{0};
};

uint64_t AudioWorker::seeks_done() const { return shared_->seeks_done.load(); }
uint64_t AudioWorker::skipped_packets() const { return shared_->skipped_packets.load(); }

namespace {

using namespace std::chrono_literals;
using namespace zandrel::media;
using platform_linux::AudioFormat;
using platform_linux::AudioOutput;

constexpr uint32_t kMaxConsecutiveInvalid = 31;

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : kUnsetTime;
  return r;
}

struct Pipeline {
  explicit Pipeline(AudioDecoder d) : decoder(std::move(d)) {}
  AudioDecoder decoder;
  std::optional<AudioResampler> resampler;
  bool drop_pending = false;
  int64_t drop_target = 0;
  bool silence = false;
  int64_t silence_origin = 0;
  bool tempo_run = false;
  int64_t tempo_start = 0;
  std::vector<float> tempo_out;
  std::optional<TempoStretcher> tempo;
  Equalizer equalizer;
  NightModeCompressor drc;
  int64_t next_expected = 0;
  uint32_t speed = 100;
  bool gate_passed = false;
  uint32_t invalid = 0;
  std::vector<float> converted;
  std::optional<AudioResampler> tap_resampler;
  int64_t tap_position = 0;
  std::vector<float> tap_converted;
};

enum class Outcome { Done, Interrupted, Failed };

class Runner {
 public:
  Runner(std::unique_ptr<AudioOutput> output, std::optional<AudioDecoder> decoder, AudioFormat format,
         std::shared_ptr<AudioControls> controls, std::shared_ptr<WorkerCommandQueue> commands,
         Sender<AudioWorkerEvent> events, std::shared_ptr<EqualizerSlot> equalizer,
         std::shared_ptr<GenerationCounter> generation, std::shared_ptr<StartGate> gate, int64_t delay_ms,
         std::shared_ptr<AudioWorker::Shared> shared, SharedSource source, std::optional<std::string> name_hint,
         bool opened_paused, std::shared_ptr<AudioTap> tap)
      : tap_(std::move(tap)),
        output_(std::move(output)),
        format_(format),
        controls_(std::move(controls)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        equalizer_slot_(std::move(equalizer)),
        generation_cell_(std::move(generation)),
        gate_(std::move(gate)),
        delay_ms_(delay_ms),
        shared_(std::move(shared)),
        source_(std::move(source)),
        name_hint_(std::move(name_hint)) {
    generation_ = generation_cell_->current();
    // The output was opened paused whenever start parameters were given: that is what it was
    // last told, or it would never be resumed.
    told_paused_ = opened_paused;
    if (decoder) {
      pipeline_.emplace(std::move(*decoder));
      reset_pipeline(*pipeline_);
    }
  }

  void run();

 private:
  void send(AudioWorkerEvent e) { events_.try_send(std::move(e)); }
  bool interrupted(uint64_t generation) const {
    return controls_->stop.load() || generation_cell_->current() != generation || commands_->has_pending();
  }
  bool gate_pending(uint64_t generation) const {
    return gate_ && generation == gate_->generation && !gate_->released.load();
  }
  void tell_pause(uint64_t generation) {
    const bool effective = gate_pending(generation) || controls_->paused.load();
    if (effective != told_paused_) {
      output_->set_paused(effective);
      told_paused_ = effective;
    }
  }
  // Also while a block waits for room: a paused or stalled output would otherwise play its queue
  // at the old volume once it moves again.
  void tell_volume() {
    const float volume = controls_->volume.load();
    const bool muted = controls_->muted.load();
    if (volume == told_volume_ && muted == told_muted_) return;
    output_->set_volume(volume, muted);
    told_volume_ = volume, told_muted_ = muted;
  }
  void reset_pipeline(Pipeline& p);
  bool handle_command(const WorkerCommand& c);  // false: stop
  void check_device();
  Outcome decode_packet(const MediaPacket* packet);
  Outcome resample_for_output(DecodedAudio& audio);
  void process_block(float* samples, size_t count, int64_t time, uint64_t generation);
  void effects(Pipeline& p, float* samples, size_t count);
  void write_to_output(const float* samples, size_t count, int64_t time, uint64_t generation);
  void flush_pipeline();
  Outcome feed_tap(DecodedAudio& audio);
  void send_tap(const float* samples, size_t n, int64_t start);
  void reset_tap(uint64_t generation) {
    if (tap_) tap_->reset(generation);
  }

  std::shared_ptr<AudioTap> tap_;
  std::unique_ptr<AudioOutput> output_;
  AudioFormat format_;
  std::shared_ptr<AudioControls> controls_;
  std::shared_ptr<WorkerCommandQueue> commands_;
  Sender<AudioWorkerEvent> events_;
  std::shared_ptr<EqualizerSlot> equalizer_slot_;
  std::shared_ptr<GenerationCounter> generation_cell_;
  std::shared_ptr<StartGate> gate_;
  int64_t delay_ms_;
  std::shared_ptr<AudioWorker::Shared> shared_;
  SharedSource source_;
  std::optional<std::string> name_hint_;
  std::optional<Pipeline> pipeline_;
  uint64_t generation_ = 0;
  bool ended_ = false;
  bool told_paused_ = false;
  float told_volume_ = 1.0f;
  bool told_muted_ = false;
  std::string decode_error_;
};

void Runner::reset_pipeline(Pipeline& p) {
  p.speed = clamp_speed_percent(controls_->speed.load());
  if (p.speed != 100)
    p.tempo.emplace(format_.sample_rate, format_.channels, p.speed);
  else
    p.tempo.reset();
  p.resampler.reset();
  p.drc.reset();
  p.tempo_out.clear();
  p.tempo_run = false;
  p.equalizer.forget_rate();
  p.tap_resampler.reset();
}

void Runner::run() {
  for (;;) {
    if (controls_->stop.load()) break;
    tell_pause(generation_);
    tell_volume();
    while (auto c = commands_->pop())
      if (!handle_command(*c)) {
        output_->stop();
        return;
      }
    check_device();
    const bool paused = controls_->paused.load();
    if (paused && !gate_pending(generation_)) {
      commands_->wait_for_command(5ms);
      continue;
    }
    if (!pipeline_) {
      commands_->wait_for_command(10ms);
      continue;
    }
    if (ended_ || generation_cell_->current() != generation_) {
      commands_->wait_for_command(5ms);
      continue;
    }
    auto read = read_audio_packet(pipeline_->decoder, generation_);
    if (controls_->stop.load() || generation_cell_->current() != generation_) continue;
    if (!read) {
      send(audio_event::Error{decode_error_text(read.error())});
      ended_ = true;
      continue;
    }
    const MediaPacket* packet = read.value() ? &*read.value() : nullptr;
    const Outcome outcome = decode_packet(packet);
    if (generation_cell_->current() != generation_ || outcome == Outcome::Interrupted) continue;
    if (outcome == Outcome::Failed) {
      send(audio_event::Error{decode_error_});
      ended_ = true;
      continue;
    }
    if (!packet) {
      flush_pipeline();
      if (gate_ && generation_ == gate_->generation) gate_->audio_ended.store(true);
      send(audio_event::EndOfStream{generation_});
      ended_ = true;
    }
  }
  output_->stop();
}

bool Runner::handle_command(const WorkerCommand& c) {
  const uint32_t speed = clamp_speed_percent(controls_->speed.load());
  switch (c.kind) {
    case WorkerCommand::Kind::Seek: {
      if (c.generation != generation_cell_->current()) return true;
      const int64_t target = std::max<int64_t>(c.position_ms, 0);
      if (pipeline_) {
        shared_->seeks_done.fetch_add(1);
        auto sought = audio_seek(pipeline_->decoder, target);
        if (generation_cell_->current() != c.generation || !sought) {
          if (!sought && generation_cell_->current() == c.generation)
            send(audio_event::SeekFailed{decode_error_text(sought.error()), c.generation});
          generation_ = c.generation;
          return true;
        }
        audio_flush(pipeline_->decoder.codec, c.generation, target);
        reset_pipeline(*pipeline_);
        pipeline_->drop_pending = c.exact;
        pipeline_->drop_target = target;
        if (c.position_ms < 0) {
          pipeline_->silence = !gate_ || c.generation != gate_->generation;
          pipeline_->silence_origin = c.position_ms;
        }
      }
      output_->reset_with_speed(c.position_ms, c.generation, speed);
      reset_tap(c.generation);
      ended_ = false;
      generation_ = c.generation;
      return true;
    }
    case WorkerCommand::Kind::SwitchTrack: {
      if (c.generation != generation_cell_->current()) return true;
      output_->reset_with_speed(c.position_ms, c.generation, speed);
      reset_tap(c.generation);
      generation_ = c.generation;
      ended_ = false;
      pipeline_.reset();
      if (!c.stream) {
        send(audio_event::StreamChanged{std::nullopt});
        return true;
      }
      auto opened = open_audio_decoder_strict(source_, name_hint_, static_cast<int>(*c.stream));
      if (!opened) {
        send(audio_event::Error{decode_error_text(opened.error())});
        return true;
      }
      const int64_t target = std::max<int64_t>(c.position_ms, 0);
      auto sought = audio_seek(opened.value(), target);
      if (!sought) {
        send(audio_event::Error{decode_error_text(sought.error())});
        return true;
      }
      audio_flush(opened.value().codec, c.generation, target);
      const AudioStreamInfo info = opened.value().info;
      pipeline_.emplace(std::move(opened.value()));
      reset_pipeline(*pipeline_);
      pipeline_->drop_pending = true;
      pipeline_->drop_target = target;
      if (c.position_ms < 0) {
        pipeline_->silence = !gate_ || c.generation != gate_->generation;
        pipeline_->silence_origin = c.position_ms;
      }
      send(audio_event::StreamChanged{info});
      return true;
    }
    default:
      return false;
  }
}

void Runner::check_device() {
  const auto check = output_->reopen_if_device_changed();
  if (const auto* e = std::get_if<platform_linux::DeviceError>(&check)) {
    send(audio_event::Error{e->message});
  } else if (const auto* changed = std::get_if<platform_linux::DeviceChanged>(&check)) {
    format_ = changed->format;
    output_->set_volume(told_volume_, told_muted_);
    if (pipeline_) {
      Pipeline& p = *pipeline_;
      p.resampler.reset();
      if (p.speed != 100) p.tempo.emplace(format_.sample_rate, format_.channels, p.speed);
      p.drc.reset();
      p.tempo_out.clear();
      p.tempo_run = false;
    }
  }
}

Outcome Runner::decode_packet(const MediaPacket* packet) {
  Pipeline& p = *pipeline_;
  auto invalid = [&]() {
    shared_->skipped_packets.fetch_add(1);
    if (++p.invalid > kMaxConsecutiveInvalid) {
      decode_error_ = decode_error_text(DecodeError::invalid_data());
      return false;
    }
    return true;
  };
  for (;;) {
    auto sent = audio_send_packet(p.decoder.codec, packet);
    if (!sent) {
      if (sent.error().kind == DecodeError::Kind::InvalidData) return invalid() ? Outcome::Done : Outcome::Failed;
      decode_error_ = decode_error_text(sent.error());
      return Outcome::Failed;
    }
    bool got = false;
    for (;;) {
      auto frame = audio_receive_frame(p.decoder.codec);
      if (!frame) {
        if (frame.error().kind == DecodeError::Kind::InvalidData) {
          if (!invalid()) return Outcome::Failed;
          continue;
        }
        decode_error_ = decode_error_text(frame.error());
        return Outcome::Failed;
      }
      if (!frame.value()) break;
      got = true;
      if (frame.value()->generation != generation_) continue;
      p.invalid = 0;
      if (const Outcome o = resample_for_output(*frame.value()); o != Outcome::Done) return o;
      if (tap_)
        if (const Outcome o = feed_tap(*frame.value()); o != Outcome::Done) return o;
      if (interrupted(generation_)) return Outcome::Interrupted;
    }
    if (!sent.value()) return Outcome::Done;
    if (!got) {
      decode_error_ = "audio decoder returned EAGAIN without a frame";
      return Outcome::Failed;
    }
  }
}

Outcome Runner::resample_for_output(DecodedAudio& audio) {
  Pipeline& p = *pipeline_;
  if (!p.resampler || !resampler_matches(*p.resampler, *audio.frame, p.decoder.codec)) {
    if (p.resampler) {
      auto tail = resample_into(*p.resampler, nullptr, p.converted);
      if (tail && tail.value() > 0) process_block(p.converted.data(), tail.value(), p.next_expected, generation_);
    }
    auto made = create_resampler(*audio.frame, p.decoder.codec, format_.sample_rate, format_.channels);
    if (!made) {
      decode_error_ = decode_error_text(made.error());
      return Outcome::Failed;
    }
    p.resampler = std::move(made.value());
  }
  auto n = resample_into(*p.resampler, audio.frame.get(), p.converted);
  if (!n) {
    decode_error_ = decode_error_text(n.error());
    return Outcome::Failed;
  }
  process_block(p.converted.data(), n.value(), audio.pts_ms, generation_);
  return Outcome::Done;
}

void Runner::send_tap(const float* samples, size_t n, int64_t start) {
  Pipeline& p = *pipeline_;
  if (n == 0) return;
  tap_->send_chunk(AudioTapChunk{std::vector<float>(samples, samples + n), start, generation_, 16000, 1});
  p.tap_position = sat_add(start, static_cast<int64_t>(n / 16));
}

Outcome Runner::feed_tap(DecodedAudio& audio) {
  Pipeline& p = *pipeline_;
  if (!p.tap_resampler || !resampler_matches(*p.tap_resampler, *audio.frame, p.decoder.codec)) {
    if (p.tap_resampler) {
      auto tail = resample_into(*p.tap_resampler, nullptr, p.tap_converted);
      if (tail) send_tap(p.tap_converted.data(), tail.value(), p.tap_position);
    }
    auto made = create_resampler(*audio.frame, p.decoder.codec, 16000, 1);
    if (!made) {
      decode_error_ = decode_error_text(made.error());
      return Outcome::Failed;
    }
    p.tap_resampler = std::move(made.value());
  }
  auto n = resample_into(*p.tap_resampler, audio.frame.get(), p.tap_converted);
  if (!n) {
    decode_error_ = decode_error_text(n.error());
    return Outcome::Failed;
  }
  send_tap(p.tap_converted.data(), n.value(), audio.pts_ms);
  return Outcome::Done;
}

void Runner::effects(Pipeline& p, float* samples, size_t count) {
  const bool drc = controls_->drc.load();
  if (p.drc.active(drc)) p.drc.process(samples, count, format_.sample_rate, format_.channels, drc);
  const auto settings = equalizer_slot_ ? equalizer_slot_->load() : nullptr;
  p.equalizer.request(settings ? *settings : AudioEqualizerSettings{});
  p.equalizer.process(samples, count, format_.sample_rate, format_.channels, controls_->volume.load());
}

void Runner::process_block(float* samples, size_t count, int64_t time, uint64_t generation) {
  Pipeline& p = *pipeline_;
  const uint32_t rate = format_.sample_rate;
  const size_t ch = std::max<uint16_t>(format_.channels, 1);
  auto drop_ms = [&](int64_t ms) {
    const size_t frames = static_cast<size_t>(std::max<int64_t>(ms, 0)) * rate / 1000;
    return frames * ch;
  };
  if (p.drop_pending) {
    const size_t skip = drop_ms(p.drop_target - time);
    if (skip >= count) return;
    p.drop_pending = false;
    samples += skip, count -= skip;
    time = std::max(time, p.drop_target);
  }
  bool gated = false;
  int64_t video = 0;
  if (!p.gate_passed && gate_ && generation == gate_->generation && output_->clock_handle()->is_running()) {
    int64_t unset = kUnsetTime;
    // Waiters learn the first sound time at once.
    if (gate_->audio_first_ms.compare_exchange_strong(unset, sat_add(time, delay_ms_)))
      gate_->audio_first_ms.notify_all();
    for (;;) {
      if (interrupted(generation)) return;
      const int64_t first = gate_->video_first_ms.load();
      if (first != kUnsetTime) {
        video = sat_add(std::max(first, gate_->video_position_ms.load()), -delay_ms_);
        if (time - video < 501) break;
      }
      commands_->wait_for_command(1ms);
    }
    const size_t skip = drop_ms(video - time);
    if (skip >= count) return;
    samples += skip, count -= skip;
    time = std::max(time, video);
    p.gate_passed = true;
    gated = true;
  }
  int64_t gap = 0, silence_at = 0;
  if (gated) {
    gap = std::max<int64_t>(time - video, 0), silence_at = video;
  } else if (p.silence) {
    p.silence = false;
    gap = std::max<int64_t>(time - p.silence_origin, 0), silence_at = p.silence_origin;
  }
  if (gap > 0 && ch <= 1024) {
    static const std::array<float, 1024> zeros{};
    size_t left = static_cast<size_t>(gap) * rate / (static_cast<size_t>(p.speed) * 10) * ch;
    const size_t piece = 1024 - 1024 % ch;
    while (left > 0) {
      if (interrupted(generation)) return;
      const size_t n = std::min(left, piece);
      write_to_output(zeros.data(), n, silence_at, generation);
      left -= n;
    }
  }
  p.next_expected = sat_add(time, static_cast<int64_t>(count / ch * 1000 / std::max<uint32_t>(rate, 1)));
  if (!p.tempo) {
    effects(p, samples, count);
    write_to_output(samples, count, time, generation);
    return;
  }
  if (!p.tempo_run) p.tempo_run = true, p.tempo_start = time;
  p.tempo_out.clear();
  p.tempo->process(samples, count, false, p.tempo_out);
  effects(p, p.tempo_out.data(), p.tempo_out.size());
  write_to_output(p.tempo_out.data(), p.tempo_out.size(), p.tempo_start, generation);
}

void Runner::write_to_output(const float* samples, size_t count, int64_t time, uint64_t generation) {
  size_t done = 0;
  while (done < count) {
    if (interrupted(generation)) return;
    const bool paused = controls_->paused.load();
    size_t took = 0;
    if (gate_pending(generation) || !paused) {
      took = output_->write(samples + done, count - done, time, generation);
      done += took;
      tell_pause(generation);
    }
    if (took == 0 || paused) {
      if (output_->has_failed()) return;
      // A pause that came while this block waited for room stops the output now, not after the
      // up to 200 ms it still holds.
      tell_pause(generation);
      tell_volume();
      commands_->wait_for_command(paused ? 5ms : 1ms);
    }
  }
}

void Runner::flush_pipeline() {
  Pipeline& p = *pipeline_;
  if (p.resampler) {
    auto tail = resample_into(*p.resampler, nullptr, p.converted);
    if (tail && tail.value() > 0) process_block(p.converted.data(), tail.value(), p.next_expected, generation_);
  }
  if (p.tempo_run && p.tempo) {
    p.tempo_out.clear();
    p.tempo->process(nullptr, 0, true, p.tempo_out);
    effects(p, p.tempo_out.data(), p.tempo_out.size());
    write_to_output(p.tempo_out.data(), p.tempo_out.size(), p.tempo_start, generation_);
  }
  if (tap_ && p.tap_resampler) {
    auto tail = resample_into(*p.tap_resampler, nullptr, p.tap_converted);
    if (tail) send_tap(p.tap_converted.data(), tail.value(), p.tap_position);
  }
}

}  // namespace

std::variant<std::unique_ptr<AudioWorker>, std::string> AudioWorker::start(
    SharedSource source, std::optional<std::string> name_hint, std::unique_ptr<AudioOutput> output,
    std::optional<AudioStartParams> params, std::shared_ptr<EqualizerSlot> equalizer,
    std::shared_ptr<GenerationCounter> generation, std::shared_ptr<AudioTap> tap) {
  // The worker's own view of the source: stopping it ends only the worker's reads.
  SharedSource own = cancellable_source(std::move(source));
  std::optional<AudioDecoder> decoder;
  auto opened = open_audio_decoder_fallback(own, name_hint, params ? params->stream : std::nullopt);
  if (opened) {
    decoder.emplace(std::move(opened.value()));
  } else if (opened.error().kind != DecodeError::Kind::NoAudioStream) {
    return decode_error_text(opened.error());
  }
  const auto format = params ? output->open_paused() : output->open_running();
  if (const auto* error = std::get_if<std::string>(&format)) return *error;
  const AudioStartParams p = params.value_or(AudioStartParams{});
  output->set_volume(p.volume, p.muted);
  const uint64_t current = generation->current();
  const int64_t audio_start = sat_add(p.start_position_ms, -p.delay_ms);
  output->reset_with_speed(audio_start, current, clamp_speed_percent(p.speed));

  auto [sender, receiver] = bounded_channel<AudioWorkerEvent>(kWorkerEventCapacity);
  std::unique_ptr<AudioWorker> worker(new AudioWorker(std::move(receiver)));
  worker->clock_ = output->clock_handle();
  worker->commands_ = std::make_shared<WorkerCommandQueue>();
  if (p.start_position_ms > 0)
    worker->commands_->push(WorkerCommand{WorkerCommand::Kind::Seek, true, audio_start, current, std::nullopt});
  worker->shared_ = std::make_shared<Shared>();
  worker->controls_ = std::make_shared<AudioControls>();
  worker->controls_->paused.store(p.start_paused);
  worker->controls_->volume.store(p.volume);
  worker->controls_->muted.store(p.muted);
  worker->controls_->speed.store(clamp_speed_percent(p.speed));
  worker->controls_->drc.store(p.drc_enabled);
  worker->delay_ms_ = p.delay_ms;
  worker->source_ = own;
  if (decoder) worker->stream_info_ = decoder->info;
  auto runner =
      std::make_shared<Runner>(std::move(output), std::move(decoder), std::get<AudioFormat>(format), worker->controls_,
                               worker->commands_, std::move(sender), std::move(equalizer), std::move(generation),
                               p.gate, p.delay_ms, worker->shared_, own, name_hint, params.has_value(), std::move(tap));
  try {
    worker->thread_ = start_named_thread("zandrel-audio-decode", [runner] { runner->run(); });
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return worker;
}

void AudioWorker::stop() {
  if (!controls_ || controls_->stop.exchange(true)) return;
  commands_->push(WorkerCommand::stop());
  ++stops_sent_;
  source_->cancel();
  if (thread_.joinable()) thread_.join();
}

AudioWorker::~AudioWorker() { stop(); }

}  // namespace zandrel::player_core
