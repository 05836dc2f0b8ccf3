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

std::string format_line(const char* format, const char* value) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

// "-"? digits, fitting a signed 64-bit value and not negative ("-0" reads as 0).
std::optional<int64_t> parse_probe_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  auto v = parse_u64(s);
  if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (negative && *v != 0) return std::nullopt;
  return static_cast<int64_t>(*v);
}

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void write_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void write_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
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

// Binds a data channel's notifications to the engine and the channel's index.
class M1Engine::ChannelObserver final : public DataChannelObserver {
 public:
  ChannelObserver(M1Engine* engine, size_t index) : engine_(engine), index_(index) {}
  void on_state_change() override {
    M1Engine* e = engine_;
    size_t i = index_;
    e->signalling_.post([e, i] { e->on_channel_state(i); });
  }
  void on_message(const uint8_t* data, size_t size, bool binary) override {
    engine_->on_channel_message(index_, data, size, binary);
  }
  void on_oversized_message(size_t first_piece_size) override {
    engine_->on_oversized_message(index_, first_piece_size);
  }

 private:
  M1Engine* engine_;
  size_t index_;
};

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
  {
    std::lock_guard lock(input_lock_);
    input_accepting_ = false;
    input_queue_.clear();
  }
  if (threads_ready_ && last_word_sent_) wait_for_peer_to_close(kLastWordLingerMs);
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
  control_ready_ = input_v2_offered_ = input_v2_active_ = false;
  video_attached_ = false;
  input_silence_since_ms_ = {-1, -1};
  if (transport_) transport_->close();
  transport_.reset();
  return setup_transport();
}

// The last record and text of a data-only session (a release-all and the reason) are often sent
// just before the teardown; closing the pipeline at once would drop what SCTP has not delivered.
// A closed channel's stream reset comes after its data, and the channel reads closed only once
// the peer has answered the reset: so every channel is closed first and awaited, within a limit.
//
// The receiving stack queues each stream's messages for its application on a thread of its own,
// and a stream reset that arrives before that thread ran discards what is queued: so the close
// waits until the last message sent is a moment old, which gives that thread its turn.
void M1Engine::drain_data_channels(int64_t limit_ms) {
  const auto last_sent = std::chrono::steady_clock::time_point(std::chrono::microseconds(last_data_sent_us_.load()));
  const auto settled = last_sent + std::chrono::milliseconds(std::min(kDataOnlyCloseGraceMs, limit_ms));
  if (last_data_sent_us_.load() != 0) std::this_thread::sleep_until(settled);
  const bool any = signalling_
                       .invoke([this] {
                         draining_ = true;
                         bool open = false;
                         for (const auto& c : channels_)
                           if (c && c->state() == DataChannelState::Open) {
                             c->close();
                             open = true;
                           }
                         return open;
                       })
                       .value_or(false);
  if (!any) return;
  wait_for_channels(limit_ms, [this] {
    for (const auto& c : channels_)
      if (c && c->state() != DataChannelState::Closed) return false;
    return true;
  });
}

// The peer's stack hands a stream's last messages to its application a moment after they
// arrived; a reset or teardown of ours that overtakes them drops them there. A peer that reads
// our last word ends the session itself, so its closing is waited for first, within a limit.
void M1Engine::wait_for_peer_to_close(int64_t limit_ms) {
  wait_for_channels(limit_ms, [this] {
    draining_ = true;
    for (const auto& c : channels_)
      if (c && c->state() != DataChannelState::Open) return true;
    return false;
  });
}

// Waits until `settled` (asked on the signalling thread) holds, within the limit; every channel
// change while draining wakes the wait.
void M1Engine::wait_for_channels(int64_t limit_ms, const std::function<bool()>& settled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(drain_lock_);
      seen = drain_changes_;  // before the look, so that a change right after it still wakes
    }
    if (signalling_.invoke([&settled] { return settled(); }).value_or(true)) return;
    std::unique_lock lock(drain_lock_);
    if (!drain_changed_.wait_until(lock, deadline, [&] { return drain_changes_ != seen; })) return;
  }
}

void M1Engine::release_channels() {
  for (size_t i = 0; i < kChannelCount; ++i) {
    if (channels_[i]) channels_[i]->set_observer(nullptr);
    channels_[i].reset();
    observers_[i].reset();
  }
}

bool M1Engine::attach_media() {
  if (!transport_->has_video_transceiver()) return false;
  if (!transport_->set_video_direction(Direction::SendOnly)) {
    engine_log.error("rtc_operation_error operation=%s code=%d", "Set desktop direction", 1);
    return false;
  }
  video_attached_ = true;
  profile_changed_ = true;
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

// ---- ICE servers --------------------------------------------------------------------------------

void M1Engine::tune_rtc_configuration(TransportConfig& config) {
  IceTuning& t = config.tuning;
  t.applied = true;
  t.gather_continually = true;
  t.prune_turn_ports_by_priority = true;
  t.presume_writable_when_fully_relayed = false;
  t.ice_renomination = true;
  t.avoid_vpn = true;
  t.vpn_list = {"198.18.0.0/15", "169.254.0.0/16", "fdfe:dcba:9876::/48", "fc00::/7"};
}

// A live transport's servers cannot change: the accepted list is the one every later transport
// build uses. A transport that has not started negotiating is replaced at once, so the first
// list (sent before the session starts) applies to the first connection.
bool M1Engine::configure_ice_servers(const std::string& tag, const std::string& body, bool relay_only) {
  auto parsed = ice::parse_ice_servers(tag, body, relay_only);
  if (!parsed) return false;
  TransportConfig next = ice_config_;
  tune_rtc_configuration(next);
  next.ice_servers = std::move(parsed->servers);
  next.relay_only = relay_only;
  if (transport_ && !transport_used_) {
    const TransportConfig previous = ice_config_;
    ice_config_ = next;
    if (!replace_transport()) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Configure TURN", 1);
      ice_config_ = previous;
      rebuild_transport();
      return false;
    }
  } else {
    ice_config_ = next;
  }
  relay_forced_ = relay_only;
  link_budget_after_ice_list();
  engine_log.info("rtc_ice_policy=%s", relay_forced_ ? "relay" : "all");
  return true;
}

// A relay-only list constrains the link: the budget and the rates follow it.
void M1Engine::link_budget_after_ice_list() {
  if (!host_side_ || config_.data_only) return;
  evaluate_link_budget(LinkSnapshot{}, false);
  if (!connected_) {
    apply_start_bitrate();
    return;
  }
  std::lock_guard lock(config_.quality_profile->lock);
  config_.quality_profile->low_rate_cap = link_constrained();
  config_.quality_profile->hold_floor_bps = 0;
  config_.quality_profile->hold_until_ms = 0;
}

bool M1Engine::refresh_ice_servers(const std::string& tag, const std::string& body, bool relay_only, bool refresh) {
  if (!configure_ice_servers(tag, body, relay_only)) return false;
  if (!refresh || host_side_) return true;
  bool restarted = false;
  if (route_is_relay_ || relay_forced_)
    restarted = request_ice_restart(ice::RestartCause::Credentials, "turn_credentials");
  engine_log.info("rtc_ice_refresh relay=%d forced=%d ice_restart=%d", route_is_relay_ ? 1 : 0, relay_forced_ ? 1 : 0,
                  restarted ? 1 : 0);
  return true;
}

// ---- negotiation --------------------------------------------------------------------------------

void M1Engine::dispatch_signal(const std::string& kind, uint64_t generation, int32_t index, const std::string& label,
                               const std::string& body) {
  if (kind == "signal_down") {
    signalling_up_ = false;
  } else if (kind == "ready") {
    signalling_up_ = true;
    if (!host_side_) on_ready(generation);
  } else if (kind == "offer" || kind == "answer") {
    receive_sdp(kind == "offer", generation, body);
  } else if (kind == "candidate") {
    receive_candidate(generation, IceCandidate{label, index, body});
  }
}

void M1Engine::on_ready(uint64_t g) {
  if (link_state_ == 1 && remote_applied_) return;
  if (offer_pending_ && current_generation_ == g + 1) return;
  const auto state = transport_->signaling_state();
  if (state == SignalingState::Stable) {
    offer(g + 1, ice::RestartCause::Negotiation);
  } else if (state == SignalingState::HaveLocalOffer && !rollback_pending_ && !transport_->can_rollback()) {
    // Without rollback the unanswered offer can only be replaced by a new transport.
    ++negotiation_counter_;
    engine_log.info("rtc_transport_rebuild generation=%llu", static_cast<unsigned long long>(g + 1));
    rebuild_transport();
    if (!stop_requested_) offer(g + 1, ice::RestartCause::Negotiation);
  } else if (state == SignalingState::HaveLocalOffer && !rollback_pending_) {
    rollback_pending_ = true;
    ++negotiation_counter_;
    transport_->set_local_description(SessionDescription{SdpType::Rollback, {}}, [this, g](TransportError error) {
      rollback_pending_ = false;
      if (error) {
        engine_log.error("rtc_operation_error operation=%s code=%d", "Restore signaling generation", error.code);
        return;
      }
      if (!shutting_down_ && signalling_up_) offer(g + 1, ice::RestartCause::Negotiation);
    });
  }
}

void M1Engine::offer(uint64_t g, ice::RestartCause cause) {
  set_generation(g);
  const bool restart = g > 1;
  transport_used_ = true;
  if (restart) {
    last_ice_restart_ms_ = now_ms();
    if (cause == ice::RestartCause::Negotiation && link_state_ != 2) link_state_ = 2;
  }
  engine_log.info("rtc_offer generation=%llu ice_restart=%d monotonic_us=%lld", static_cast<unsigned long long>(g),
                  restart ? 1 : 0, static_cast<long long>(monotonic_us()));
  offer_pending_ = true;
  const uint64_t n = ++negotiation_counter_;
  transport_->create_offer(restart, [this, g, n](std::optional<SessionDescription> d, TransportError error) {
    if (shutting_down_) return;
    if (error) engine_log.error("rtc_operation_error operation=%s code=%d", "Create SDP", error.code);
    if (negotiation_counter_ != n) return;
    offer_pending_ = false;
    if (signalling_up_) set_local(std::move(d), g, "offer");
  });
}

void M1Engine::set_generation(uint64_t g) {
  current_generation_ = g;
  local_applied_ = false;
  remote_applied_ = false;
  pending_local_candidates_.clear();
  pending_remote_candidates_.clear();
}

bool M1Engine::codec_satisfies_requirement(int value) const {
  if (require_main10_) return value == 3;
  if (require_hevc_) return value == 2 || value == 3;
  return true;
}

void M1Engine::receive_sdp(bool is_offer, uint64_t g, const std::string& sdp) {
  if (host_side_ != is_offer) return;
  if (host_side_ ? g <= current_generation_ : g != current_generation_) return;
  const std::string opus_tuned = tune_opus_sdp(sdp);
  engine_log.info("rtc_remote_sdp kind=%s generation=%llu bytes=%zu", is_offer ? "offer" : "answer",
                  static_cast<unsigned long long>(g), opus_tuned.size());
  // A BUNDLE group runs on its tagged section's transport: credentials of their own that the other
  // sections carry (first offers may) are replaced by the tagged section's before the stack sees them.
  const std::string tuned = share_bundle_credentials(opus_tuned);
  if (!transport_->parse_description(tuned)) {
    engine_log.warning("rtc_remote_sdp_invalid");
    return;
  }
  int codec = 0;
  if (host_side_) {
    set_generation(g);
    // An offer from a rebuilt peer transport (new ICE credentials) needs a new transport here too:
    // this stack cannot restart ICE in place.
    const std::string ufrag = sdp_ice_ufrag(tuned);
    if (!remote_ufrag_.empty() && ufrag != remote_ufrag_) {
      engine_log.info("rtc_transport_rebuild generation=%llu", static_cast<unsigned long long>(g));
      // The viewer rebuilt because it lost the link; this stack's ICE does not notice a lost
      // path by itself, so the loss dates from the viewer's last ping (its last sign of life).
      if (connected_once_ && disconnected_since_ms_ == 0) {
        disconnected_since_ms_ = last_ping_ms_ > 0 ? last_ping_ms_ : now_ms();
        // The program resynchronises on the 1 that the new transport's connection reports.
        if (config_.state_callback) config_.state_callback(config_.user, 0);
      }
      rebuild_transport();
    }
    remote_ufrag_ = ufrag;
    // A desktop offer whose video carries none of the formats the desktop can be sent in would
    // only give a session without a picture.
    if (!config_.data_only && live_video_formats(tuned) && !transport_->can_send_video(tuned)) {
      engine_log.error("rtc_host_codec_not_negotiated required=%s", "video");
      stop_requested_ = true;
      return;
    }
  } else if (!config_.data_only) {
    codec = negotiated_video_codec(tuned);
    if (!codec_satisfies_requirement(codec)) {
      out_line(format_line("viewer_codec_error %s_not_negotiated\n", requirement_name()));
      stop_requested_ = true;
      return;
    }
    if (!video_section_sends(tuned)) {
      out_line("viewer_codec_error video_not_negotiated\n");
      stop_requested_ = true;
      return;
    }
  }
  SessionDescription description{is_offer ? SdpType::Offer : SdpType::Answer, tuned};
  transport_used_ = true;
  transport_->set_remote_description(description, [this, g, codec](TransportError error) {
    if (error) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Set remote SDP", error.code);
      return;
    }
    engine_log.info("rtc_remote_sdp_applied generation=%llu", static_cast<unsigned long long>(g));
    if (shutting_down_ || g != current_generation_) return;
    remote_applied_ = true;
    if (!host_side_ && !config_.data_only) out_line(format_line("viewer_codec %s\n", codec_text_name(codec)));
    auto queue = std::move(pending_remote_candidates_);
    pending_remote_candidates_.clear();
    std::stable_partition(queue.begin(), queue.end(),
                          [](const IceCandidate& c) { return is_private_host_candidate(c); });
    for (const auto& c : queue) add_candidate(c);
    if (host_side_ && (config_.data_only || attach_media())) {
      engine_log.info("rtc_answer_create generation=%llu", static_cast<unsigned long long>(g));
      transport_->create_answer([this, g](std::optional<SessionDescription> d, TransportError e) {
        if (e) engine_log.error("rtc_operation_error operation=%s code=%d", "Create SDP", e.code);
        set_local(std::move(d), g, "answer");
      });
    }
  });
}

void M1Engine::set_local(std::optional<SessionDescription> description, uint64_t g, const std::string& kind) {
  if (shutting_down_ || g != current_generation_ || !description) return;
  if (host_side_ && !config_.data_only) {
    const int value = negotiated_video_codec(description->sdp);
    if (!codec_satisfies_requirement(value)) {
      engine_log.error("rtc_host_codec_not_negotiated required=%s", requirement_name());
      stop_requested_ = true;
      return;
    }
    if (!video_section_sends(description->sdp)) {
      engine_log.error("rtc_host_codec_not_negotiated required=%s", "video");
      stop_requested_ = true;
      return;
    }
    hevc_negotiated_ = value == 2 || value == 3;
    h264_negotiated_ = value == 1;
    auto first = first_video_format(description->sdp);
    hevc_level156_negotiated_ = first && is_hevc_level156_high_tier(*first);
    if (config_.high_tier && config_.quality_profile) {
      std::lock_guard lock(config_.quality_profile->lock);
      auto& profile = *config_.quality_profile;
      // A copy of the encoder's caps keeps their activity: an encoder whose probe found no HEVC
      // mode leaves them inactive.
      if (hevc_negotiated_)
        profile.link_caps =
            hevc_level156_negotiated_ && profile.hevc_caps_120.active ? profile.hevc_caps_120 : profile.hevc_caps_60;
      else
        profile.link_caps.active = false;
    }
    if (config_.main10_callback) config_.main10_callback(value == 3);
  }
  if (description->sdp.empty()) return;
  std::string tuned = tune_opus_sdp(description->sdp);
  if (!transport_->parse_description(tuned)) {
    engine_log.error("rtc_init_failed step=tune_local_sdp");
    return;
  }
  const uint64_t n = negotiation_counter_;
  SessionDescription applied{description->type, tuned};
  transport_->set_local_description(applied, [this, g, kind, n, tuned](TransportError error) {
    if (error) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Set local SDP", error.code);
      return;
    }
    if (shutting_down_ || g != current_generation_ || n != negotiation_counter_) return;
    write_signal_line(kind.c_str(), g, 0, std::string(), tuned);
    local_applied_ = true;
    evaluate_link_budget(LinkSnapshot{}, false);
    auto queue = std::move(pending_local_candidates_);
    pending_local_candidates_.clear();
    std::stable_partition(queue.begin(), queue.end(),
                          [](const IceCandidate& c) { return is_private_host_candidate(c); });
    for (const auto& c : queue) release_local_candidate(c);
  });
}

// Loopback, link-local and proxy-tool addresses are never real peers; only a test configuration
// accepts loopback ones.
bool M1Engine::candidate_dropped(const IceCandidate& c, const char* direction) {
  auto parsed = parse_candidate(c.candidate);
  if (!parsed || !ice::is_fake_candidate_address(parsed->address)) return false;
  if (options_.loopback_candidates && ice::is_loopback_address_text(parsed->address)) return false;
  engine_log.info("rtc_candidate_dropped direction=%s reason=fake_ip", direction);
  return true;
}

void M1Engine::on_ice_candidate(const IceCandidate& c) {
  if (shutting_down_ || current_generation_ == 0 || c.candidate.empty()) return;
  if (candidate_dropped(c, "local")) return;
  if (relay_forced_) {
    // Under the relay policy only relayed candidates may reveal anything about this side.
    auto parsed = parse_candidate(c.candidate);
    if (!parsed || parsed->type != "relay") return;
  }
  if (local_applied_)
    release_local_candidate(c);
  else if (pending_local_candidates_.size() < kCandidateQueueLimit)
    pending_local_candidates_.push_back(c);
}

void M1Engine::release_local_candidate(const IceCandidate& c) {
  const uint64_t g = current_generation_;
  if (relay_forced_ || is_private_host_candidate(c)) {
    write_candidate(g, c);
    return;
  }
  signalling_.post_delayed(130, [this, g, c] {
    if (!shutting_down_ && current_generation_ == g && local_applied_) write_candidate(g, c);
  });
}

void M1Engine::write_candidate(uint64_t g, const IceCandidate& c) {
  write_signal_line("candidate", g, c.sdp_mline_index, c.sdp_mid, c.candidate);
}

void M1Engine::receive_candidate(uint64_t g, const IceCandidate& c) {
  if (g != current_generation_ || c.candidate.empty()) return;
  if (!parse_candidate(c.candidate)) return;
  if (candidate_dropped(c, "remote")) return;
  if (remote_applied_)
    add_candidate(c);
  else if (pending_remote_candidates_.size() < kCandidateQueueLimit)
    pending_remote_candidates_.push_back(c);
}

void M1Engine::add_candidate(const IceCandidate& c) {
  if (!parse_candidate(c.candidate)) return;
  if (candidate_dropped(c, "remote")) return;
  if (auto error = transport_->add_ice_candidate(c))
    engine_log.error("rtc_operation_error operation=%s code=%d", "Add ICE candidate", error.code);
}

void M1Engine::on_connection_change(PeerConnectionState state) {
  const int s = static_cast<int>(state);
  engine_log.info("rtc_state=%d connected=%d", s, s == 2 ? 1 : 0);
  const bool lost = s == 3 || s == 4;
  if (config_.data_only) {
    if (s == 2 && !data_only_connected_) {
      connected_once_ = true;
      link_state_ = 1;
      data_only_connected_ = true;
      peripheral_watch_armed_ = true;
      peripheral_last_activity_ms_ = now_ms();
      if (config_.state_callback) config_.state_callback(config_.user, 1);
      on_control_ready();
      after(2500, [this] { peripheral_deadman_tick(); });
    } else if (lost || s == 5) {
      on_data_only_link_lost();
    }
    return;
  }
  if (host_side_) {
    if (s == 2) {
      connected_once_ = true;
      disconnected_since_ms_ = 0;
      connected_ = true;
      connected_at_ms_ = now_ms();
      evaluate_link_budget(LinkSnapshot{}, true);
    } else if (lost && connected_once_ && disconnected_since_ms_ == 0) {
      disconnected_since_ms_ = now_ms();
    }
    if (config_.static_video && s >= 2) config_.static_video->set_connected(s == 2);
  } else if (s == 2) {
    connected_ = true;
    connected_at_ms_ = now_ms();
    if (control_ready_) transmit_text("quality\tcap\tlan_v1");
  }
  if (s == 2) {
    const bool recovering = link_state_ == 2;
    link_state_ = 1;
    out_line("rtc_media_connected\n");
    ++connection_change_count_;
    if (!host_side_ && recovering) report_media_recovered();
    if (config_.state_callback) config_.state_callback(config_.user, 1);
  } else if (s >= 3) {
    if (host_side_ || shutting_down_ || s == 5) {
      if (config_.state_callback) config_.state_callback(config_.user, 0);
    } else if (link_state_ != 2) {
      link_state_ = 2;
      begin_ice_recovery();
    }
  }
  if (!host_side_ && !shutting_down_ && lost) {
    const uint64_t count = ++connection_change_count_;
    const bool failed = s == 4;
    after(failed ? 750 : 6000, [this, count, failed] { check_ice_after_loss(count, failed); });
  }
}

void M1Engine::on_data_only_link_lost() {
  if (stop_requested_) return;
  data_only_connected_ = false;
  peripheral_watch_armed_ = false;
  peripheral_last_activity_ms_ = 0;
  if (config_.state_callback) config_.state_callback(config_.user, 0);
  stop_requested_ = true;
}

// ---- health -------------------------------------------------------------------------------------

void M1Engine::host_watchdog_tick() {
  if (!host_side_ || shutting_down_ || stop_requested_) return;
  if (const auto& health = config_.encoder_health) {
    bool link_caps_active = false;
    if (config_.quality_profile) {
      std::lock_guard lock(config_.quality_profile->lock);
      link_caps_active = config_.quality_profile->link_caps.active;
    }
    if ((h264_negotiated_ || (hevc_negotiated_ && link_caps_active)) && connected_ && disconnected_since_ms_ == 0 &&
        !health->key_delivered.load() && now_ms() - connected_at_ms_ >= 10000) {
      // Only a healthy value is replaced: a failure the encoder recorded meanwhile is kept.
      int32_t healthy = DesktopEncoderHealth::kHealthy;
      health->failure.compare_exchange_strong(healthy, DesktopEncoderHealth::kNoFirstFrame);
    }
    switch (health->failure.load()) {
      case DesktopEncoderHealth::kInitFailed:
        return report_health_failure("host_encoder_init_failed", "host_health\tencoder_failed");
      case DesktopEncoderHealth::kOutputFailed:
        return report_health_failure("host_encoder_output_failed", "host_health\tencoder_failed");
      case DesktopEncoderHealth::kNoFirstFrame:
        return report_health_failure("host_encoder_first_frame_timeout", "host_health\tencoder_failed");
      default:
        break;
    }
  }
  if (config_.capture_failed && config_.capture_failed())
    return report_health_failure("capture_recovery_timeout", "host_health\tcapture_failed");
  if (config_.watchdog_tick) config_.watchdog_tick();
  const int64_t now = now_ms();
  if (!watchdog_started_) {
    watchdog_started_ = true;
    watchdog_started_ms_ = now;
  }
  const char* reason = nullptr;
  int64_t since = 0;
  if (!connected_once_ && now - watchdog_started_ms_ >= 45000) {
    reason = "initial_connect_timeout";
    since = watchdog_started_ms_;
  } else if (connected_once_ && disconnected_since_ms_ > 0 && now - disconnected_since_ms_ >= 20000) {
    reason = "disconnected";
    since = disconnected_since_ms_;
  } else if (connected_once_ && last_ping_ms_ > 0 && now - last_ping_ms_ >= 25000) {
    reason = "ctrl_ping_timeout";
    since = last_ping_ms_;
  }
  if (reason) {
    engine_log.error("rtc_host_watchdog_exit reason=%s elapsed_ms=%lld", reason, static_cast<long long>(now - since));
    stop_requested_ = true;
    return;
  }
  after(1000, [this] { host_watchdog_tick(); });
}

bool M1Engine::media_silent(int64_t now, int64_t at_least_ms) const {
  const int64_t last = last_media_time();
  return last == 0 || now - last >= at_least_ms;
}

void M1Engine::heartbeat_tick() {
  if (shutting_down_ || stop_requested_) return;
  const int64_t now = now_ms();
  if (!config_.data_only && connected_ && link_state_ == 2) {
    // A transport rebuilt for recovery brings new input channels that open only once it
    // connects: they are not counted as missing meanwhile.
    input_silence_since_ms_ = {-1, -1};
  } else if (!config_.data_only && connected_) {
    static constexpr uint64_t kLimits[2] = {96, 4096};
    for (size_t i = 0; i < 2; ++i) {
      const auto& c = channels_[i];
      const DataChannelState state = c ? c->state() : DataChannelState::Connecting;
      if (c && (state == DataChannelState::Closing || state == DataChannelState::Closed))
        return report_health_failure("channel_closed", "host_health\tinput_failed");
      if (c && state == DataChannelState::Open && c->buffered_amount() <= kLimits[i]) {
        input_silence_since_ms_[i] = -1;
        continue;
      }
      if (input_silence_since_ms_[i] < 0) input_silence_since_ms_[i] = now;
      if (now - input_silence_since_ms_[i] >= 3000)
        return report_health_failure(c ? "channel_congested" : "channel_missing", "host_health\tinput_failed");
    }
  }
  if (channel_open(kCtrl)) {
    if (!config_.data_only) {
      if (transmit_text("ping")) ctrl_ping_sent_ms_ = now;
      publish_audio_state();
    } else {
      pending_pings_[next_ping_slot_] = PendingPing{now, true};
      next_ping_slot_ = (next_ping_slot_ + 1) % pending_pings_.size();
      transmit_text("ping\t" + std::to_string(now));
    }
  }
  if (!config_.data_only && last_pong_ms_ > 0 && now - last_pong_ms_ >= 6000 && media_silent(now, 2000))
    request_ice_restart(ice::RestartCause::Connectivity, "heartbeat_and_media_silent");
  after(1000, [this] { heartbeat_tick(); });
}

void M1Engine::peripheral_deadman_tick() {
  if (shutting_down_ || !data_only_connected_) return;
  const int64_t now = now_ms();
  if (peripheral_watch_armed_ && peripheral_last_activity_ms_ + 2500 <= now) {
    engine_log.error("rtc_peripheral_deadman");
    if (env_is("M1_PERIPHERAL_DIAGNOSTICS", "1"))
      engine_log.info("rtc_peripheral_deadline elapsed_ms=%lld",
                      static_cast<long long>(now - peripheral_last_activity_ms_));
    on_data_only_link_lost();
    return;
  }
  after(std::max<int64_t>(1, peripheral_last_activity_ms_ + 2500 - now), [this] { peripheral_deadman_tick(); });
}

void M1Engine::begin_ice_recovery() {
  media_silent_since_ms_ = now_ms();
  engine_log.info("rtc_ice_recovery active=1");
  if (config_.state_callback) config_.state_callback(config_.user, 0);
}

void M1Engine::report_media_recovered() {
  if (media_silent_since_ms_ <= 0) return;
  engine_log.info("rtc_media_recovered elapsed_ms=%lld", static_cast<long long>(now_ms() - media_silent_since_ms_));
  media_silent_since_ms_ = 0;
}

void M1Engine::check_ice_after_loss(uint64_t change_count, bool failed) {
  if (shutting_down_ || change_count != connection_change_count_) return;
  if (failed || media_silent(now_ms(), 2000))
    request_ice_restart(ice::RestartCause::Connectivity, failed ? "ice_failed" : "ice_disconnected");
}

// This stack cannot restart ICE in place: a granted restart builds a new transport (filtered
// interfaces, the current server list) and offers on it at the next generation; the host builds
// one too when the offer's ICE credentials change.
bool M1Engine::request_ice_restart(ice::RestartCause cause, const char* reason) {
  if (shutting_down_ || offer_pending_ || rollback_pending_ || !signalling_up_ || !remote_applied_) return false;
  if (!transport_ || transport_->signaling_state() != SignalingState::Stable) return false;
  const int64_t now = now_ms();
  if (last_ice_restart_ms_ > 0 && now - last_ice_restart_ms_ < 6000) return false;
  engine_log.info("rtc_ice_restart reason=%s", reason);
  if (cause == ice::RestartCause::Connectivity && link_state_ != 2) {
    link_state_ = 2;
    begin_ice_recovery();
  }
  const uint64_t g = current_generation_ + 1;
  if (!transport_->restart_ice()) {
    ++negotiation_counter_;
    engine_log.info("rtc_transport_rebuild generation=%llu", static_cast<unsigned long long>(g));
    if (!replace_transport()) {
      stop_requested_ = true;
      return false;
    }
  }
  offer(g, cause);
  return true;
}

void M1Engine::report_health_failure(const char* reason, const char* peer_text) {
  if (shutting_down_ || stop_requested_) return;
  if (host_side_) {
    out_line(format_line("rtc_desktop_health_failed reason=%s\n", reason));
    if (config_.state_callback) config_.state_callback(config_.user, 0);
    if (peer_text && transmit_text(peer_text)) last_word_sent_ = true;
  } else {
    engine_log.error("rtc_desktop_health_failed reason=%s", reason);
  }
  stop_requested_ = true;
}

// ---- data channels ------------------------------------------------------------------------------

void M1Engine::on_data_channel(std::shared_ptr<DataChannel> channel) {
  const std::string label = channel->label();
  for (size_t i = 0; i < kChannelCount; ++i)
    if (label == kChannelLabels[i]) return attach_channel(i, std::move(channel));
}

void M1Engine::attach_channel(size_t index, std::shared_ptr<DataChannel> channel) {
  if (channels_[index]) return;  // the first channel of a label wins
  channels_[index] = std::move(channel);
  observers_[index] = std::make_unique<ChannelObserver>(this, index);
  channels_[index]->set_observer(observers_[index].get());
  on_channel_state(index);
}

bool M1Engine::channel_open(size_t index) const {
  return channels_[index] && channels_[index]->state() == DataChannelState::Open;
}

void M1Engine::on_channel_state(size_t index) {
  if (shutting_down_) return;
  if (draining_) {
    std::lock_guard lock(drain_lock_);
    ++drain_changes_;
    drain_changed_.notify_all();
    return;
  }
  if (config_.data_only) {
    for (const auto& c : channels_)
      if (c && c->state() == DataChannelState::Closed) return on_data_only_link_lost();
  } else if (index == kFast || index == kReliable) {
    const auto& c = channels_[index];
    if (c && (c->state() == DataChannelState::Closed || c->has_error()))
      return report_health_failure("channel_closed", "host_health\tinput_failed");
  }
  if (channels_[kCtrl] && !channel_open(kCtrl)) {
    control_ready_ = false;
    input_v2_offered_ = false;
    input_v2_active_ = false;
    wheel_remainder_h_ = wheel_remainder_v_ = 0;
  }
  on_control_ready();
}

void M1Engine::on_control_ready() {
  if (shutting_down_ || !channel_open(kCtrl) || control_ready_) return;
  if (config_.data_only && !(data_only_connected_ && channel_open(kFast) && channel_open(kReliable))) return;
  control_ready_ = true;
  if (!config_.data_only && host_side_) {
    input_v2_active_ = false;
    wheel_remainder_h_ = wheel_remainder_v_ = 0;
    input_v2_offered_ = true;
    transmit_text("desktop_input\tv2\thost");
  }
  if (!config_.data_only) publish_audio_state();
  if (!config_.data_only && host_side_) evaluate_link_budget(LinkSnapshot{}, true);
  if (!config_.data_only && !host_side_) {
    last_pong_ms_ = now_ms();
    transmit_text("quality\tcap\tlan_v1");
  }
  if (config_.control_ready_callback) config_.control_ready_callback();
}

// A message the transport cannot carry whole came from the peer: a broken or hostile peer. Nothing
// of it was handed on; the session ends as on a protocol error of the command input. The message
// arrives in pieces whose end the engine never sees, so the figure logged is the first piece's.
void M1Engine::on_oversized_message(size_t index, size_t first_piece_size) {
  if (shutting_down_ || protocol_error_) return;
  engine_log.error("rtc_peer_protocol_error reason=message_too_large channel=%s first_piece_bytes=%zu",
                   kChannelLabels[index], first_piece_size);
  protocol_error_ = true;
  stop_requested_ = true;
}

void M1Engine::deliver_text(std::string text) {
  signalling_.post([this, text = std::move(text)] {
    if (!shutting_down_ && config_.text_callback) config_.text_callback(text);
  });
}

void M1Engine::on_channel_message(size_t index, const uint8_t* data, size_t size, bool binary) {
  if (shutting_down_) return;
  if (binary) {
    const bool record = config_.data_only ? (index == kReliable && (size == 12 || size == 20))
                                          : ((index == kFast && size == 12) || (index == kReliable && size == 20));
    if (record) {
      const uint8_t kind = data[2];
      if ((kind == 13 || kind == 14) && !(!config_.data_only && host_side_ && input_v2_active_ && index == kReliable))
        return;
      auto& cb = host_side_ ? config_.input_callback : config_.binary_callback;
      if (cb) cb(data, size);
      return;
    }
    return;  // other binary messages are dropped
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (config_.data_only) return on_data_only_message(index, text);
  if (index != kCtrl) return;
  if (text.size() >= 14 && std::string_view(text).starts_with("desktop_input\t")) {
    if (!host_side_) {
      if (text == "desktop_input\tv2\thost") {
        input_v2_offered_ = true;
        transmit_text("desktop_input\tv2\tviewer");
      } else if (text == "desktop_input\tv2\tack" && input_v2_offered_) {
        input_v2_active_ = true;
      }
    } else if (text == "desktop_input\tv2\tviewer" && input_v2_offered_) {
      input_v2_active_ = true;
      transmit_text("desktop_input\tv2\tack");
    }
    return;
  }
  if (text.size() >= 14 && std::string_view(text).starts_with("audio\tenabled\t")) {
    if (host_side_ && text.size() == 15 && (text[14] == '0' || text[14] == '1')) {
      const bool value = text[14] == '1';
      audio_enabled_ = value;
      if (audio_mute_) audio_mute_(!value);
      publish_audio_state();
    }
    return;
  }
  if (host_side_) {
    if (text == "quality\tcap\tlan_v1") {
      signalling_.post([this] {
        if (shutting_down_) return;
        lan_capable_peer_ = true;
        if (config_.lan_capability_callback) config_.lan_capability_callback();
        evaluate_link_budget(LinkSnapshot{}, true);
      });
      return;
    }
    if (std::string_view(text).starts_with("quality\tset\t")) {
      std::string mode(text.substr(12));
      const bool known = mode == "low" || mode == "balanced" || mode == "best" || mode == "lan";
      engine_log.info("rtc_quality_request mode=%s", known ? mode.c_str() : "unknown");
      signalling_.post([this, mode = std::move(mode)] {
        if (!shutting_down_) apply_quality_request(mode);
      });
      return;
    }
    if (text.size() == 4) {
      if (text == "ping") {
        last_ping_ms_ = now_ms();
        signalling_.post([this] {
          if (!shutting_down_ && channels_[kCtrl]) transmit_text("pong");
        });
      }
      return;
    }
    return deliver_text(std::string(text));
  }
  if (text == "host_health\tcapture_failed") return report_health_failure("host_capture_failed", nullptr);
  if (text == "host_health\tencoder_failed") return report_health_failure("host_encoder_failed", nullptr);
  if (text == "host_health\tinput_failed") return report_health_failure("host_input_failed", nullptr);
  if (text == "pong") {
    last_pong_ms_ = now_ms();
    note_pong();
    const int previous = link_state_;
    link_state_ = 1;
    if (previous == 2) {
      report_media_recovered();
      if (config_.state_callback) config_.state_callback(config_.user, 1);
    }
    return;
  }
  deliver_text(std::string(text));
}

void M1Engine::on_data_only_message(size_t index, std::string_view text) {
  if (index == kReliable) {
    if (!host_side_ && text.size() > 16 && std::string_view(text).starts_with("peripheral\tstate\t") &&
        config_.text_callback)
      config_.text_callback(text);
    return;
  }
  if (index != kCtrl) return;
  if (host_side_ && std::string_view(text).starts_with("ping\t")) {
    if (auto n = parse_probe_number(text.substr(5))) {
      if (peripheral_watch_armed_) peripheral_last_activity_ms_ = now_ms();
      const int64_t value = *n;
      signalling_.post([this, value] {
        if (!shutting_down_) transmit_text("pong\t" + std::to_string(value));
      });
      return;
    }
  }
  if (!host_side_ && std::string_view(text).starts_with("pong\t")) {
    if (auto t = parse_probe_number(text.substr(5))) {
      const int64_t now = now_ms();
      const int64_t elapsed = now - *t;
      for (auto& slot : pending_pings_) {
        if (elapsed >= 0 && elapsed <= 2500 && slot.pending && slot.sent_ms == *t) {
          slot.pending = false;
          if (peripheral_watch_armed_) peripheral_last_activity_ms_ = now;
          if (config_.text_callback) config_.text_callback("peripheral\trtt\t" + std::to_string(elapsed));
          return;
        }
      }
    }
  }
  deliver_text(std::string(text));
}

bool M1Engine::send_control(std::string_view text) {
  if (text.empty() || text.size() > kMaxControlText) return false;
  return signalling_.invoke([this, text] { return !shutting_down_ && transmit_text(text); }).value_or(false);
}

bool M1Engine::transmit_text(std::string_view text) {
  if (config_.data_only && host_side_ && text.size() > 16 && std::string_view(text).starts_with("peripheral\tstate\t"))
    return transmit_peripheral_reliable(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
  if (!channel_open(kCtrl)) return false;
  if (!channels_[kCtrl]->send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false)) return false;
  note_data_sent();
  return true;
}

void M1Engine::note_data_sent() {
  if (!config_.data_only) return;
  last_data_sent_us_ =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
}

bool M1Engine::transmit_peripheral_reliable(const uint8_t* data, size_t size, bool binary) {
  if (channel_open(kReliable) && channels_[kReliable]->buffered_amount() <= 8192 &&
      channels_[kReliable]->send(data, size, binary)) {
    note_data_sent();
    return true;
  }
  if (env_is("M1_PERIPHERAL_DIAGNOSTICS", "1"))
    engine_log.warning("rtc_peripheral_delivery_error stage=channel count=1");
  return false;
}

void M1Engine::publish_audio_state() {
  if (!host_side_ || !channel_open(kCtrl)) return;
  std::string text = "audio\tstate\t";
  text += audio_available_ ? "1\t" : "0\t";
  text += audio_enabled_ ? "1" : "0";
  transmit_text(text);
}

bool M1Engine::apply_audio_enabled(bool enabled) {
  return signalling_
      .invoke([this, enabled] {
        if (shutting_down_) return false;
        audio_enabled_ = enabled;
        if (audio_mute_) audio_mute_(!enabled);
        if (host_side_) return true;
        if (!channel_open(kCtrl)) return true;
        return transmit_text(enabled ? "audio\tenabled\t1" : "audio\tenabled\t0");
      })
      .value_or(false);
}

bool M1Engine::send_input(const uint8_t* record, size_t size) {
  if (!record || (size != 12 && size != 20)) return false;
  if (config_.data_only) {
    if (data_only_in_flight_.fetch_add(1) >= 256) {
      data_only_in_flight_.fetch_sub(1);
      return false;
    }
    std::vector<uint8_t> copy(record, record + size);
    signalling_.post([this, copy = std::move(copy)] {
      data_only_in_flight_.fetch_sub(1);
      if (shutting_down_ || stop_requested_) return;
      if (!transmit_peripheral_reliable(copy.data(), copy.size(), true)) on_data_only_link_lost();
    });
    return true;
  }
  if (read_u16(record) != kInputMagic) return false;
  const uint8_t kind = record[2];
  if ((size == 12) != (kind == 1)) return false;
  bool result = true;
  {
    std::lock_guard lock(input_lock_);
    if (!input_accepting_) return false;
    std::array<uint8_t, 20> padded{};
    std::memcpy(padded.data(), record, size);
    if (kind == 11) input_queue_.clear();
    if (kind == 1 && !input_queue_.empty() && input_queue_.back()[2] == 1) {
      input_queue_.back() = padded;
    } else if (input_queue_.size() >= 128) {
      if (kind == 3 || kind == 5 || kind == 8 || kind == 10) {
        input_queue_.clear();
        padded[2] = 11;
        input_queue_.push_back(padded);
      } else {
        result = false;
        if (size == 20) input_overflow_ = true;
      }
    } else {
      input_queue_.push_back(padded);
    }
    if (pump_scheduled_) return result;
    pump_scheduled_ = true;
  }
  signalling_.post([this] { pump_reliable_input(); });
  return result;
}

void M1Engine::pump_reliable_input() {
  if (shutting_down_) return;
  for (int n = 0; n < 32; ++n) {
    std::array<uint8_t, 20> r;
    bool overflow = false;
    {
      std::lock_guard lock(input_lock_);
      if (!input_accepting_ || input_queue_.empty()) {
        pump_scheduled_ = false;
        return;
      }
      r = input_queue_.front();
      input_queue_.pop_front();
      overflow = input_overflow_;
      input_overflow_ = false;
    }
    if (overflow) {
      {
        std::lock_guard lock(input_lock_);
        pump_scheduled_ = false;
      }
      return report_health_failure("input_queue_exhausted", "host_health\tinput_failed");
    }
    struct Out {
      std::array<uint8_t, 20> bytes;
      size_t size;
    };
    std::vector<Out> out;
    const uint8_t kind = r[2];
    if (kind == 1) {
      if (input_v2_active_) {
        r[2] = 14;
        std::fill(r.begin() + 12, r.end(), 0);
        out.push_back({r, 20});
      } else {
        out.push_back({r, 12});
      }
    } else if (kind == 13 && !input_v2_active_) {
      const uint32_t seq = read_u32(&r[4]);
      std::array<uint8_t, 20> move{};
      write_u16(&move[0], kInputMagic);
      move[2] = 1;
      write_u32(&move[4], seq - 1);
      std::memcpy(&move[8], &r[8], 4);
      out.push_back({move, 12});
      int32_t h = static_cast<int16_t>(read_u16(&r[12]));
      int32_t v = static_cast<int16_t>(read_u16(&r[14]));
      if (remote_is_windows_) {
        const int32_t th = wheel_remainder_h_ - h;
        const int32_t tv = wheel_remainder_v_ + v;
        h = th / 12;
        wheel_remainder_h_ = th % 12;
        v = tv / 12;
        wheel_remainder_v_ = tv % 12;
      }
      if (h != 0 || v != 0) {
        std::array<uint8_t, 20> wheel{};
        write_u16(&wheel[0], kInputMagic);
        wheel[2] = 6;
        write_u32(&wheel[4], seq);
        write_u16(&wheel[8], static_cast<uint16_t>(static_cast<int16_t>(h)));
        write_u16(&wheel[10], static_cast<uint16_t>(static_cast<int16_t>(v)));
        out.push_back({wheel, 20});
      }
    } else {
      out.push_back({r, 20});
    }
    for (const auto& o : out) {
      if (o.size == 12) {
        if (channel_open(kFast) && channels_[kFast]->buffered_amount() <= 96)
          channels_[kFast]->send(o.bytes.data(), 12, true);
        continue;
      }
      if (!channel_open(kReliable)) {
        if (o.bytes[2] == 11) continue;
        std::lock_guard lock(input_lock_);
        pump_scheduled_ = false;
        input_queue_.clear();
        goto unavailable;
      }
      if (channels_[kReliable]->buffered_amount() > 65536 || !channels_[kReliable]->send(o.bytes.data(), 20, true)) {
        {
          std::lock_guard lock(input_lock_);
          pump_scheduled_ = false;
        }
        return report_health_failure("reliable_input_send_failed", "host_health\tinput_failed");
      }
    }
  }
  signalling_.post([this] { pump_reliable_input(); });
  return;
unavailable:
  report_health_failure("reliable_input_channel_unavailable", "host_health\tinput_failed");
}

// ---- entry points -------------------------------------------------------------------------------

namespace {

// The engines between creation and m1_destroy, with the entry calls in flight into each. Program
// threads may still call in while an engine is destroyed: m1_destroy closes the engine's gate,
// waits for the calls inside to return, and only then tears it down, so a call through a closing
// (or already destroyed) handle fails without touching the engine.
class EntryGate {
 public:
  static EntryGate& instance() {
    static EntryGate gate;
    return gate;
  }
  void open(const M1Engine* engine) {
    std::lock_guard lock(mutex_);
    engines_[key(engine)] = Entry{};
  }
  bool enter(const M1Engine* engine) {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(key(engine));
    if (it == engines_.end() || it->second.closing) return false;
    ++it->second.calls;
    return true;
  }
  void leave(const M1Engine* engine) {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(key(engine));
    if (it != engines_.end() && --it->second.calls == 0 && it->second.closing) idle_.notify_all();
  }
  // False when the handle is not a live engine (or another m1_destroy already has it).
  bool close(M1Engine* engine) {
    std::unique_lock lock(mutex_);
    auto it = engines_.find(key(engine));
    if (it == engines_.end() || it->second.closing) return false;
    it->second.closing = true;
    // A loop still running on another thread ends at its next turn.
    engine->request_stop();
    idle_.wait(lock, [&] { return it->second.calls == 0; });
    engines_.erase(it);
    return true;
  }

 private:
  struct Entry {
    int calls = 0;
    bool closing = false;
  };
  // Handles are looked up by value only: a stale one is never dereferenced.
  static uintptr_t key(const M1Engine* engine) { return reinterpret_cast<uintptr_t>(engine); }
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<uintptr_t, Entry> engines_;
};

// One entry call: the engine, or null when it is closing or not (any more) an engine.
class EntryCall {
 public:
  explicit EntryCall(M1Engine* engine) : engine_(engine && EntryGate::instance().enter(engine) ? engine : nullptr) {}
  ~EntryCall() {
    if (engine_) EntryGate::instance().leave(engine_);
  }
  EntryCall(const EntryCall&) = delete;
  EntryCall& operator=(const EntryCall&) = delete;
  M1Engine* operator->() const { return engine_; }
  explicit operator bool() const { return engine_ != nullptr; }

 private:
  M1Engine* engine_;
};

}  // namespace

M1Engine* m1::create_engine(M1EngineConfig config, EngineOptions options) {
  auto* engine = new M1Engine(std::move(config), std::move(options));
  try {
    if (engine->init()) {
      EntryGate::instance().open(engine);
      return engine;
    }
  } catch (...) {
  }
  delete engine;
  return nullptr;
}

M1EngineConfig m1::data_only_config(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                                    void (*on_state)(void*, int32_t), void (*on_text)(void*, const char*, size_t),
                                    void (*on_ready)(void*)) {
  M1EngineConfig config;
  config.data_only = true;
  config.role = role != 0;
  config.tier_frame_rate = 60;
  config.user = user;
  if (on_state) config.state_callback = [on_state](void* u, int32_t s) { on_state(u, s); };
  if (on_binary) {
    auto cb = [on_binary, user](const uint8_t* d, size_t n) { on_binary(user, d, n); };
    if (role != 0)
      config.input_callback = cb;
    else
      config.binary_callback = cb;
  }
  if (on_text) config.text_callback = [on_text, user](std::string_view t) { on_text(user, t.data(), t.size()); };
  if (on_ready) config.control_ready_callback = [on_ready, user] { on_ready(user); };
  return config;
}

// No exception crosses these functions: each turns one into its failure value.
extern "C" {

M1Engine* m1_create(M1EngineConfig config) {
  try {
    EngineOptions options;
    options.transport_factory = make_gst_transport_factory();
#if defined(M1_TEST_LOOPBACK_ICE)
    // Test builds only: engine processes on 127.0.0.1 gather there and accept loopback peers.
    options.loopback_candidates = env_is("M1_TEST_LOOPBACK_ICE", "1");
#endif
    return create_engine(std::move(config), std::move(options));
  } catch (...) {
    return nullptr;
  }
}

M1Engine* m1_data_only_create(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                              void (*on_state)(void*, int32_t), void (*on_text)(void*, const char*, size_t),
                              void (*on_ready)(void*)) {
  try {
    return m1_create(data_only_config(user, role, on_binary, on_state, on_text, on_ready));
  } catch (...) {
    return nullptr;
  }
}

int32_t m1_run(M1Engine* engine) {
  try {
    EntryCall e(engine);
    return e ? e->run() : 1;
  } catch (...) {
    return 1;
  }
}

void m1_destroy(M1Engine* engine) {
  try {
    if (engine && EntryGate::instance().close(engine)) delete engine;
  } catch (...) {
  }
}

int32_t m1_send_control(M1Engine* engine, const char* text, size_t length) {
  try {
    if (!text) return 0;
    EntryCall e(engine);
    return e && e->send_control(std::string_view(text, length)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t m1_send_input(M1Engine* engine, const uint8_t* record, size_t length) {
  try {
    EntryCall e(engine);
    return e && e->send_input(record, length) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void m1_request_stop(M1Engine* engine) {
  try {
    if (EntryCall e(engine); e) e->request_stop();
  } catch (...) {
  }
}

int32_t m1_set_audio_enabled(M1Engine* engine, int32_t enabled) {
  try {
    EntryCall e(engine);
    return e && e->apply_audio_enabled(enabled != 0) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
