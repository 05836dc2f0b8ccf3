#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine_audio.h"
#include "input_queue.h"
#include "line_reader.h"
#include "link_budget.h"
#include "m1/engine.h"
#include "m1/peer_transport.h"
#include "m1/video_receive.h"
#include "network_selection.h"
#include "network_stats.h"
#include "task_thread.h"

namespace m1 {

inline constexpr size_t kChannelCount = 3;
inline constexpr const char* kChannelLabels[kChannelCount] = {"input_fast", "input_reliable", "ctrl"};
inline constexpr size_t kFast = 0, kReliable = 1, kCtrl = 2;
inline constexpr size_t kMaxControlText = 131072;
inline constexpr size_t kCandidateQueueLimit = 128;

namespace ice {
// Why an offer restarts ICE: lost connectivity (also a renegotiation at a new generation) or new
// TURN credentials.
enum class RestartCause : int { Negotiation = 0, Connectivity = 0, Credentials = 1 };
}  // namespace ice

int64_t monotonic_ms();
int64_t monotonic_us();

// A line of output with one text value put into `format`.
std::string format_line(const char* format, const char* value);
bool env_is(const char* name, const char* value);

// The offer and answer of the current generation and what of them is applied (signalling thread).
struct NegotiationState {
  uint64_t generation = 0;
  // Each offer, rollback and rebuild counts: the result of an older one is dropped.
  uint64_t counter = 0;
  bool signalling_up = false, local_applied = false, remote_applied = false;
  bool offer_pending = false, rollback_pending = false;
  // Candidates wait here until their side's description applies.
  std::vector<IceCandidate> pending_local_candidates, pending_remote_candidates;
  std::string remote_ufrag;  // host: ICE username fragment of the applied remote offer
};

// The peer connection's course (signalling thread).
struct ConnectionState {
  bool connected_once = false, connected = false, data_only_connected = false;
  int64_t connected_at_ms = 0, disconnected_since_ms = 0;
  int link_state = 0;  // 1 connected, 2 recovering
};

// The watchdog, heartbeat and peripheral deadman's view of the peer (signalling thread).
struct HealthState {
  bool watchdog_started = false;
  int64_t watchdog_started_ms = 0;
  int64_t last_ping_ms = 0, last_pong_ms = 0, last_ice_restart_ms = 0;
  std::array<int64_t, 2> input_silence_since_ms{-1, -1};
  int64_t media_silent_since_ms = 0;
  bool peripheral_watch_armed = false;
  int64_t peripheral_last_activity_ms = 0;
  struct PendingPing {
    int64_t sent_ms = 0;
    bool pending = false;
  };
  std::array<PendingPing, 3> pending_pings{};
  size_t next_ping_slot = 0;
};

// The quality profile the link budget chose and the LAN mode's course (signalling thread).
struct QualityState {
  bool weak_profile = std::getenv("M1_WEAK_PROFILE") != nullptr;
  int quality_level = 2;  // 0 low, 1 balanced, 2 best
  bool profile_changed = false, lan_rate_dirty = false, lan_switch = false;
  bool lan_capable_peer = false;
  bool lan_refresh_pending = false;
  int64_t next_lan_refresh_ms = 0;
  std::string last_lan_status;  // the last LAN status text sent
  int64_t last_static_report_ms = 0;
  uint32_t last_pli_count = 0;
  int64_t ctrl_ping_sent_ms = 0;  // viewer: the unanswered ping's time (0: none)
};

// The data channels' closing at the engine's end.
struct ChannelDrain {
  bool draining = false;                      // signalling thread; channel changes then only wake the drain
  std::atomic<bool> last_word_sent{false};    // a text the peer ends on went out
  std::atomic<int64_t> last_data_sent_us{0};  // steady clock; a data-only message that went out
  std::mutex lock;
  std::condition_variable changed;
  uint64_t changes = 0;
};

}  // namespace m1

struct M1Engine {
  explicit M1Engine(M1EngineConfig config, m1::EngineOptions options);
  ~M1Engine();

  bool init();
  int run();

  // Entry points from other threads.
  bool send_control(std::string_view text);
  bool send_input(const uint8_t* record, size_t size);
  bool apply_audio_enabled(bool enabled);
  void request_stop() { stop_requested_ = true; }

  class ChannelObserver;
  class TransportEvents;

 private:
  friend struct M1EngineTestAccess;  // engine logic tests drive commands without the line loop
  friend class ChannelObserver;
  friend class TransportEvents;

  bool start();
  bool setup_transport();
  void release_channels();
  void rebuild_transport();
  bool replace_transport();
  void link_budget_after_ice_list();
  bool attach_media();

  // Link measurements and the link budget (engine_link.cpp).
  void stats_tick();
  void update_route(int32_t route, int32_t transport, const char* source);
  void evaluate_link_budget(const m1::LinkSnapshot& m, bool force);
  void apply_quality_request(std::string_view mode);
  m1::LanAvailability lan_availability();
  void publish_lan_status(const m1::LanAvailability& availability);
  void apply_link_budget();
  bool apply_start_bitrate();

  // Audio (audio/engine_audio.cpp): the device module at start, the host's sender on a remote
  // offer, and the module's end with the engine.
  bool start_audio();
  bool attach_audio();
  void stop_audio();

  // Negotiation (signalling thread).
  void dispatch_signal(const std::string& kind, uint64_t generation, int32_t index, const std::string& label,
                       const std::string& body);
  void on_ready(uint64_t g);
  void offer(uint64_t g, m1::ice::RestartCause cause);
  void set_generation(uint64_t g);
  void receive_sdp(bool is_offer, uint64_t g, const std::string& sdp);
  void set_local(std::optional<m1::SessionDescription> description, uint64_t g, const std::string& kind);
  void receive_candidate(uint64_t g, const m1::IceCandidate& c);
  void add_candidate(const m1::IceCandidate& c);
  void release_local_candidate(const m1::IceCandidate& c);
  void write_candidate(uint64_t g, const m1::IceCandidate& c);
  bool candidate_dropped(const m1::IceCandidate& c, const char* direction);
  void on_ice_candidate(const m1::IceCandidate& c);
  void on_connection_change(m1::PeerConnectionState state);
  void on_data_channel(std::shared_ptr<m1::DataChannel> channel);
  bool refresh_ice_servers(const std::string& tag, const std::string& body, bool relay_only, bool refresh);
  bool configure_ice_servers(const std::string& tag, const std::string& body, bool relay_only);
  static void tune_rtc_configuration(m1::TransportConfig& config);
  bool request_ice_restart(m1::ice::RestartCause cause, const char* reason);
  void check_ice_after_loss(uint64_t change_count, bool failed);
  void begin_ice_recovery();
  void report_media_recovered();

  // Health (signalling thread).
  int64_t now_ms() const { return clock_->now_ms(); }
  void after(int64_t delay_ms, std::function<void()> task);
  void host_watchdog_tick();
  void heartbeat_tick();
  void peripheral_deadman_tick();
  bool media_silent(int64_t now, int64_t at_least_ms) const;
  bool codec_satisfies_requirement(int value) const;
  const char* requirement_name() const { return require_main10_ ? "main10" : "hevc"; }

  // Data channels (signalling thread).
  void attach_channel(size_t index, std::shared_ptr<m1::DataChannel> channel);
  void on_channel_state(size_t index);
  void on_channel_message(size_t index, const uint8_t* data, size_t size, bool binary);
  void on_data_only_message(size_t index, std::string_view text);
  void on_oversized_message(size_t index, size_t first_piece_size);
  // The run loop's code once a stop is requested: 1 after a protocol error of the peer, else 2.
  int stop_code() const { return protocol_error_ ? 1 : 2; }
  void on_control_ready();
  bool transmit_text(std::string_view text);
  bool transmit_peripheral_reliable(const uint8_t* data, size_t size, bool binary);
  bool channel_open(size_t index) const;
  void publish_audio_state();
  void pump_reliable_input();
  void deliver_text(std::string text);
  void report_health_failure(const char* reason, const char* peer_text);
  void on_data_only_link_lost();
  void drain_data_channels(int64_t limit_ms);
  void note_data_sent();
  void wait_for_peer_to_close(int64_t limit_ms);
  void wait_for_channels(int64_t limit_ms, const std::function<bool()>& settled);
  // After a last word to the peer (a health failure), how long the peer may take to close first.
  static constexpr int64_t kLastWordLingerMs = 2000;
  static constexpr int64_t kDataOnlyCloseGraceMs = 250;
  // Ends early once every channel closed; a loaded peer can take well over 250 ms to close.
  static constexpr int64_t kDataOnlyDrainMs = 1000;

  void out_line(const std::string& line);
  void write_signal_line(const char* kind, uint64_t generation, int32_t index, const std::string& label,
                         const std::string& body);

  M1EngineConfig config_;
  m1::EngineOptions options_;
  std::shared_ptr<m1::EngineClock> clock_;
  m1::ice::FilteredNetworkManager networks_;
  bool host_side_;
  bool remote_is_windows_;
  m1::LineReader reader_;
  bool require_hevc_ = false;
  bool require_main10_ = false;

  m1::InputQueue input_queue_;
  m1::InputMode input_mode_;
  std::atomic<int32_t> data_only_in_flight_{0};

  m1::NegotiationState negotiation_;
  m1::ConnectionState connection_;
  m1::HealthState health_;
  m1::ChannelDrain drain_;
  bool shutting_down_ = false;
  bool control_ready_ = false, relay_forced_ = false;
  bool hevc_negotiated_ = false, h264_negotiated_ = false, hevc_level156_negotiated_ = false, video_attached_ = false;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> protocol_error_{false};  // set before stop_requested_
  uint64_t connection_change_count_ = 0;
  bool audio_available_ = false, audio_enabled_ = true;
  std::function<void(bool)> audio_mute_;

  m1::TransportConfig ice_config_;         // the last accepted list: every transport build uses it
  bool transport_used_ = false;            // the current transport has started negotiating
  bool route_is_relay_ = false;            // the selected pair runs over a relay (set by the route tracking)
  std::atomic<int64_t> last_media_ms_{0};  // when received video last arrived (0: never)
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  class MediaWatch;
  std::shared_ptr<m1::VideoFrameSink> media_watch_;
  std::shared_ptr<m1::ReceiveTimeline> receive_timeline_ = std::make_shared<m1::ReceiveTimeline>();

  // ---- link measurements and budget (engine_link.cpp) ----
  std::shared_ptr<m1::LinkMeasurements> measurements_ = std::make_shared<m1::LinkMeasurements>();
  std::shared_ptr<m1::NetworkStats> stats_;
  m1::LinkBudget link_;
  m1::LanQualityController lan_;
  m1::QualityState quality_;
  void adapt_link_budget(const m1::LinkSnapshot& s, double queue_ms);
  void publish_quality_state();
  bool link_constrained() const;
  void on_selected_pair(const m1::SelectedCandidatePair& pair);
  void note_pong();
  int64_t last_media_time() const;

  // ---- audio (audio/engine_audio.cpp) ----
  std::unique_ptr<m1::EngineAudio> audio_;
  // A transport was set up: the viewer's playout buffer goes on it.
  void audio_on_transport();

  m1::TaskThread signalling_;
  bool threads_ready_ = false;
  uint64_t transport_epoch_ = 0;
  std::unique_ptr<TransportEvents> events_;
  std::unique_ptr<m1::IPeerTransport> transport_;
  std::array<std::unique_ptr<ChannelObserver>, m1::kChannelCount> observers_;
  std::array<std::shared_ptr<m1::DataChannel>, m1::kChannelCount> channels_;
};

// Binds a data channel's notifications to the engine and the channel's index.
class M1Engine::ChannelObserver final : public m1::DataChannelObserver {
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
