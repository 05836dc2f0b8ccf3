#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "command_line.h"
#include "engine_impl.h"
#include "engine_log.h"
#include "sdp_tools.h"

using m1::DataChannelState;
using m1::IceCandidate;
using m1::PeerConnectionState;
using m1::SdpType;
using m1::SessionDescription;

namespace m1 {

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
class SteadyEngineClock final : public EngineClock {
 public:
  int64_t now_ms() override { return monotonic_ms(); }
  void schedule(TaskRunner& runner, int64_t delay_ms, std::function<void()> task) override {
    runner.post_delayed(delay_ms, std::move(task));
  }
};
}  // namespace

std::shared_ptr<EngineClock> steady_engine_clock() {
  static const auto clock = std::make_shared<SteadyEngineClock>();
  return clock;
}

std::string format_line(const char* format, const char* value) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

ProfileTarget QualityProfile::snapshot_locked() const {
  ProfileTarget t = target;
  // A limit of 0 is one the caps' writer did not know: it does not apply.
  auto cap = [](uint32_t value, uint32_t limit) { return limit ? std::min(value, limit) : value; };
  if (link_caps.active) {
    t.bitrate_bps = cap(t.bitrate_bps, link_caps.bitrate_limit);
    t.fps = cap(t.fps, link_caps.fps_limit);
    t.height = cap(t.height, link_caps.height_limit);
  }
  return t;
}

ProfileTarget QualityProfile::snapshot() {
  std::lock_guard guard(lock);
  return snapshot_locked();
}

namespace {
std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

void write_stdout(const std::string& line) {
  std::lock_guard lock(stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::vector<SdpVideoFormat> default_h264_receive_formats() {
  return {SdpVideoFormat{
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}}};
}
}  // namespace

}  // namespace m1

using namespace m1;

void M1Engine::out_line(const std::string& line) {
  if (options_.output)
    options_.output(line);
  else
    write_stdout(line);
}

// The engine as observer of one transport instance; a replaced transport's late events are ignored.
class M1Engine::TransportEvents final : public PeerTransportObserver {
 public:
  TransportEvents(M1Engine* engine, uint64_t epoch) : engine_(engine), epoch_(epoch) {}
  void on_connection_change(PeerConnectionState state) override {
    if (current()) engine_->on_connection_change(state);
  }
  void on_ice_candidate(const IceCandidate& candidate) override {
    if (current()) engine_->on_ice_candidate(candidate);
  }
  void on_data_channel(std::shared_ptr<DataChannel> channel) override {
    if (current()) engine_->on_data_channel(std::move(channel));
  }
  void on_selected_pair(const SelectedCandidatePair& pair) override {
    if (current()) engine_->on_selected_pair(pair);
  }

 private:
  bool current() const { return engine_->transport_epoch_ == epoch_ && !engine_->shutting_down_; }
  M1Engine* engine_;
  uint64_t epoch_;
};

// Received video passes through here on its way to the program's sink: the heartbeat and the ICE
// checks ask when media last arrived.
class M1Engine::MediaWatch final : public VideoFrameSink {
 public:
  MediaWatch(M1Engine* engine, std::shared_ptr<VideoFrameSink> next) : engine_(engine), next_(std::move(next)) {}
  void on_frame(const VideoFrame& frame) override {
    engine_->last_media_ms_ = engine_->now_ms();
    if (next_) next_->on_frame(frame);
  }

 private:
  M1Engine* engine_;
  std::shared_ptr<VideoFrameSink> next_;
};

M1Engine::M1Engine(M1EngineConfig config, EngineOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : steady_engine_clock()),
      networks_(options_.sys_class_net),
      host_side_(config_.data_only ? config_.role : static_cast<bool>(config_.video_source)),
      remote_is_windows_(env_is("M1_REMOTE_PLATFORM", "windows")),
      reader_(options_.input_fd) {
  if (!config_.quality_profile) config_.quality_profile = std::make_shared<QualityProfile>();
  // The owner's remote-audio switch (the playout mute while no audio device module is built in).
  audio_mute_ = config_.audio_mute_callback;
  tune_rtc_configuration(ice_config_);
  if (!config_.data_only) {
    const int codec = video_codec_from_env();
    require_main10_ = codec != 1 && env_is("M1_COLOR_DEPTH", "10");
    require_hevc_ = codec == 2;
  }
}

M1Engine::~M1Engine() {
  input_queue_.close();
  if (threads_ready_ && drain_.last_word_sent) wait_for_peer_to_close(kLastWordLingerMs);
  if (threads_ready_ && config_.data_only) drain_data_channels(kDataOnlyDrainMs);
  if (threads_ready_) {
    signalling_.invoke([this] {
      shutting_down_ = true;
      release_channels();
      if (transport_) transport_->close();
      transport_.reset();
      audio_mute_ = nullptr;
      stop_audio();
      *alive_ = false;
    });
  }
  signalling_.stop();
  clock_->forget(signalling_);
}

bool M1Engine::init() {
  if (!config_.data_only && (require_hevc_ || require_main10_)) {
    std::vector<SdpVideoFormat> formats;
    if (host_side_ && config_.encoder_factory) formats = config_.encoder_factory->supported_formats();
    if (!host_side_ && config_.decoder_factory) formats = config_.decoder_factory->supported_formats();
    if (formats.empty()) {
      out_line(format_line("viewer_codec_error %s_unavailable\n", requirement_name()));
      return false;
    }
  }
  if (!signalling_.start()) {
    engine_log.error("rtc_init_failed step=%s", "thread_start");
    return false;
  }
  threads_ready_ = true;
  return signalling_.invoke([this] { return start(); }).value_or(false);
}

bool M1Engine::start() {
  if (!start_audio()) return false;
  if (!options_.transport_factory) {
    engine_log.error("rtc_init_failed step=%s", "factory_create");
    return false;
  }
  if (!setup_transport()) return false;
  stats_ = std::make_shared<NetworkStats>(measurements_, config_.text_callback, !host_side_);
  stats_tick();
  if (host_side_ && !config_.data_only) {
    evaluate_link_budget(LinkSnapshot{}, false);
    if (!apply_start_bitrate()) {
      engine_log.error("rtc_init_failed step=%s", "set_bitrate");
      return false;
    }
  }
  if (host_side_)
    host_watchdog_tick();
  else
    heartbeat_tick();
  return true;
}

void M1Engine::after(int64_t delay_ms, std::function<void()> task) {
  std::weak_ptr<bool> alive = alive_;
  clock_->schedule(signalling_, delay_ms, [alive, task = std::move(task)] {
    if (auto a = alive.lock(); a && *a) task();
  });
}

// Creates a transport and puts the engine's transceivers, channels and track on it.
bool M1Engine::setup_transport() {
  ++transport_epoch_;
  events_ = std::make_unique<TransportEvents>(this, transport_epoch_);
  transport_used_ = false;
  TransportOptions topts;
  topts.config = ice_config_;
  topts.loopback_candidates = options_.loopback_candidates;
  // Every gathering runs on the addresses the network filter keeps at that moment.
  if (options_.loopback_candidates)
    topts.local_addresses = {"127.0.0.1"};
  else
    topts.local_addresses = networks_.addresses();
  transport_ = options_.transport_factory->create(topts, *events_, signalling_);
  if (!transport_) {
    engine_log.error("rtc_operation_error operation=%s code=%d", "CreatePeerConnection", 1);
    engine_log.error("rtc_init_failed step=%s", "peer_create");
    return false;
  }
  if (!host_side_) {
    if (!config_.data_only) {
      std::vector<SdpVideoFormat> formats;
      if (config_.decoder_factory) formats = config_.decoder_factory->supported_formats();
      if (formats.empty()) formats = default_h264_receive_formats();
      if (!transport_->add_transceiver(MediaKind::Video, Direction::RecvOnly, formats)) {
        engine_log.error("rtc_init_failed step=%s", "video_transceiver");
        return false;
      }
      if (!transport_->add_transceiver(MediaKind::Audio, Direction::RecvOnly, {})) {
        engine_log.error("rtc_init_failed step=%s", "audio_transceiver");
        return false;
      }
      if (!media_watch_)
        media_watch_ = std::make_shared<MediaWatch>(
            this, config_.decoder_factory ? config_.decoder_factory->frame_sink() : nullptr);
      // Access units go to the decoder factory's decoders on one clock across rebuilt transports.
      transport_->set_video_decoder_factory(config_.decoder_factory.get(), receive_timeline_);
      transport_->set_video_sink(media_watch_);
      audio_on_transport();
    }
    static const DataChannelInit inits[kChannelCount] = {{false, 0}, {true, -1}, {true, -1}};
    for (size_t i = 0; i < kChannelCount; ++i) {
      auto channel = transport_->create_data_channel(kChannelLabels[i], inits[i]);
      if (!channel) {
        engine_log.error("rtc_init_failed step=%s", "data_channel");
        return false;
      }
      attach_channel(i, std::move(channel));
    }
    return true;
  }
  if (!config_.data_only) {
    std::vector<SdpVideoFormat> formats;
    if (config_.encoder_factory) formats = config_.encoder_factory->supported_formats();
    transport_->set_video_encoder_factory(config_.encoder_factory.get());
    if (!transport_->add_video_source(config_.video_source, formats)) {
      engine_log.error("rtc_init_failed step=%s", "video_track_create");
      return false;
    }
  }
  audio_on_transport();
  return true;
}

void M1Engine::rebuild_transport() {
  if (!replace_transport()) stop_requested_ = true;
}

bool M1Engine::replace_transport() {
  release_channels();
  control_ready_ = input_mode_.v2_offered = input_mode_.v2_active = false;
  video_attached_ = false;
  health_.input_silence_since_ms = {-1, -1};
  if (transport_) transport_->close();
  transport_.reset();
  return setup_transport();
}

bool M1Engine::attach_media() {
  if (!transport_->has_video_transceiver()) return false;
  if (!transport_->set_video_direction(Direction::SendOnly)) {
    engine_log.error("rtc_operation_error operation=%s code=%d", "Set desktop direction", 1);
    return false;
  }
  video_attached_ = true;
  quality_.profile_changed = true;
  apply_link_budget();
  return attach_audio();
}

// ---- command loop -------------------------------------------------------------------------------

int M1Engine::run() {
  if (stop_requested_) return stop_code();
  for (;;) {
    if (config_.stop_predicate && config_.stop_predicate()) return stop_requested_ ? stop_code() : 0;
    std::string line;
    switch (reader_.read_line(line)) {
      case LineReader::Status::NothingYet:
        if (stop_requested_) return stop_code();
        continue;
      case LineReader::Status::End:
        return stop_requested_ ? stop_code() : 0;
      case LineReader::Status::TooLong:
        return 1;
      case LineReader::Status::Line:
        break;
    }
    ParsedCommand parsed = parse_command_line(line);
    if (parsed.status == ParseStatus::Auth) {
      if (stop_requested_) return stop_code();
      continue;
    }
    if (parsed.status == ParseStatus::Blank || parsed.status == ParseStatus::MissingField ||
        parsed.status == ParseStatus::BadNumber)
      return 1;
    const CommandLine& c = parsed.command;
    if (c.kind == "bye") return stop_requested_ ? stop_code() : 0;
    if (parsed.status == ParseStatus::BadHex) return 1;
    if (c.kind == "control") {
      if (config_.data_only && !host_side_ && config_.text_callback) config_.text_callback(c.body);
      if (!send_control(c.body)) {
        engine_log.error("rtc_control_send_failed bytes=%zu", c.body.size());
        return 1;
      }
    } else if (c.kind == "ice" || c.kind == "ice_relay" || c.kind == "ice_refresh" || c.kind == "ice_relay_refresh") {
      const bool relay = c.kind == "ice_relay" || c.kind == "ice_relay_refresh";
      const bool refresh = c.kind.ends_with("_refresh");
      if (!signalling_.invoke([&] { return refresh_ice_servers(c.label, c.body, relay, refresh); }).value_or(false))
        return 1;
    } else {
      signalling_.invoke([&] { dispatch_signal(c.kind, c.generation, c.index, c.label, c.body); });
    }
    if (stop_requested_) return stop_code();
  }
}

void M1Engine::write_signal_line(const char* kind, uint64_t generation, int32_t index, const std::string& label,
                                 const std::string& body) {
  std::string line = "rtc\t";
  line += kind;
  line += '\t';
  line += std::to_string(generation);
  line += '\t';
  line += std::to_string(index);
  line += '\t';
  line += encode_hex(label);
  line += '\t';
  line += encode_hex(body);
  line += '\n';
  out_line(line);
}
