#pragma once

// The seam between session logic and a WebRTC stack: one peer connection with its transceivers,
// data channels, candidates and statistics. Nothing here knows about the remote-desktop engine, so
// peer-to-peer file transfers can use it as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "m1/media.h"

namespace m1 {

class ReceiveTimeline;

// Runs tasks on the thread that owns a transport; a transport calls its observers only through it.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual void post_delayed(int64_t delay_ms, std::function<void()> task) = 0;
  virtual bool is_current() const = 0;
};

enum class SdpType { Offer, Answer, Rollback };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

struct IceCandidate {
  std::string sdp_mid;
  int32_t sdp_mline_index = 0;
  std::string candidate;  // "candidate:..." attribute text
};

// Numbering of the standard RTCPeerConnectionState.
enum class PeerConnectionState { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer, Closed };
enum class MediaKind { Audio, Video };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
enum class DataChannelState { Connecting, Open, Closing, Closed };

// The largest data-channel message a transport carries whole in either direction, and the size it
// announces in its descriptions. A longer message is refused on sending; a received one is a fault
// of the peer (DataChannelObserver::on_oversized_message), never handed on.
inline constexpr size_t kMaxMessageSize = 65536;

struct DataChannelInit {
  bool ordered = true;
  int32_t max_retransmits = -1;  // -1: reliable
};

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void on_state_change() = 0;
  virtual void on_message(const uint8_t* data, size_t size, bool binary) = 0;
  // The send buffer fell to the channel's low threshold.
  virtual void on_buffered_amount_low() {}
  // The peer sent a message longer than kMaxMessageSize. Nothing of it, nor anything received on
  // the channel after it, reaches on_message; the channel is being closed. The message arrives in
  // pieces: `first_piece_size` is the size of the first one over the limit, not the message's.
  virtual void on_oversized_message(size_t first_piece_size) { (void)first_piece_size; }
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual DataChannelState state() const = 0;
  // True when the channel reported an error since it was created.
  virtual bool has_error() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  virtual bool send(const uint8_t* data, size_t size, bool binary) = 0;
  // A binary message that refers to the caller's bytes instead of copying them: `keep` holds them
  // alive until the stack has sent them. A stack that cannot refer to them copies.
  virtual bool send_view(const uint8_t* data, size_t size, std::shared_ptr<const void> keep) {
    (void)keep;
    return send(data, size, true);
  }
  virtual void set_buffered_amount_low_threshold(uint64_t bytes) { (void)bytes; }
  virtual void close() {}
  // Observer calls are made on the transport's task runner; null unregisters.
  virtual void set_observer(DataChannelObserver* observer) = 0;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The engine's fixed tuning of network selection, carried to the stack with every configuration.
// A stack without these knobs says so once; the values stay the engine's record of intent.
struct IceTuning {
  bool applied = false;  // set by the engine's tuning step
  bool gather_continually = false;
  bool prune_turn_ports_by_priority = false;
  bool presume_writable_when_fully_relayed = true;
  bool ice_renomination = false;
  bool avoid_vpn = false;
  std::vector<std::string> vpn_list;  // address ranges treated as VPN, in order
};

struct TransportConfig {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  IceTuning tuning;
};

// One statistics object of a report, named and typed as the W3C WebRTC statistics identifiers
// ("candidate-pair", "outbound-rtp", "currentRoundTripTime", ...). A member the stack did not fill
// is absent from `members`.
using StatsValue = std::variant<bool, int64_t, uint64_t, double, std::string>;
struct StatsObject {
  std::string type;  // "transport", "candidate-pair", "local-candidate", "remote-candidate", "codec", ...
  std::string id;
  int64_t timestamp_us = 0;
  std::map<std::string, StatsValue> members;

  bool has(const std::string& name) const { return members.count(name) != 0; }
  // Numbers read across the integer and floating kinds; absent (or not a number): nullopt.
  std::optional<double> number(const std::string& name) const;
  std::optional<int64_t> integer(const std::string& name) const;
  std::optional<uint64_t> unsigned_integer(const std::string& name) const;
  std::optional<std::string> text(const std::string& name) const;
  std::optional<bool> flag(const std::string& name) const;
};

// A whole-connection statistics report: its objects in the stack's order, and the report's own
// timestamp (the newest of its objects').
struct StatsReport {
  int64_t timestamp_us = 0;
  std::vector<StatsObject> objects;

  const StatsObject* find(const std::string& id) const;
  // The first object of `type` whose "kind" member is `kind` (empty `kind`: any).
  const StatsObject* first(const std::string& type, const std::string& kind = {}) const;
};

// The selected candidate pair of the connection, as the stack reports it when it changes.
struct SelectedCandidatePair {
  std::string local_type;  // "host", "srflx", "prflx", "relay"; empty when unknown
  std::string remote_type;
  std::string local_address;
  std::string remote_address;
  std::string local_protocol;        // "udp", "tcp"
  std::string local_relay_protocol;  // of a relay candidate: "udp", "tcp", "tls"
  std::string remote_relay_protocol;
};

// Limits of the connection's send bit rate (bits per second); an empty value leaves that limit.
struct BitrateSettings {
  std::optional<int32_t> start_bps;
  std::optional<int32_t> max_bps;
};

enum class DegradationPreference { Disabled, MaintainFramerate, MaintainResolution, Balanced };

// The video sender's first encoding.
struct VideoSendParameters {
  uint32_t max_bitrate_bps = 0;
  uint32_t max_fps = 0;
  DegradationPreference degradation = DegradationPreference::Balanced;
};

// 10 ms blocks of 48 kHz stereo 16-bit PCM between the engine's audio device and the stack: the
// host's captured sound on its way to the sender, the viewer's received sound on its way to the
// playout. Bounded: a full buffer drops its oldest block. Any thread.
class AudioBlockBuffer {
 public:
  static constexpr uint32_t kRate = 48000;
  static constexpr uint32_t kChannels = 2;
  static constexpr size_t kBlockFrames = 480;
  static constexpr size_t kBlockSamples = kBlockFrames * kChannels;
  explicit AudioBlockBuffer(size_t max_blocks = 20);  // 200 ms
  // Appends one block of kBlockSamples interleaved samples.
  void push(const int16_t* samples);
  // Takes the oldest block into `out` (kBlockSamples); false (and `out` untouched) when empty.
  bool pop(int16_t* out);
  size_t size() const;
  void clear();
  // Called after every push, on the pushing thread, while set (the transport's send branch).
  void set_listener(std::function<void()> on_block);

  // The playout's pace: blocks left behind by a pull beyond `spare` are a standing delay.
  struct PlayoutPace {
    size_t spare = 1;     // blocks allowed to wait after a pull, for the arrivals' jitter
    size_t window = 50;   // pulls (10 ms each) over which the fewest left behind is judged
    size_t backlog = 10;  // more than this left behind goes at once (a stall's burst)
  };
  // The playout's take: as pop(), keeping the backlog near `pace.spare`. When every pull of a
  // window left more than `spare` blocks behind, the oldest of the excess go (one block per
  // window, so jitter the window did not see still has room); the first pull to find blocks
  // after a window of empty ones (sound starting) and a backlog over `pace.backlog` cut it to
  // `spare` at once, so neither a start nor a stall leaves a standing queue.
  bool pop_playout(int16_t* out, const PlayoutPace& pace);
  // Blocks pop_playout dropped.
  uint64_t playout_dropped() const;

 private:
  void drop_oldest_locked(size_t keep);

  mutable std::mutex mutex_;
  std::deque<std::array<int16_t, kBlockSamples>> blocks_;
  size_t max_blocks_;
  std::function<void()> listener_;
  // pop_playout's state (under mutex_).
  size_t pace_pulls_ = 0;
  size_t pace_fewest_ = SIZE_MAX;
  size_t pace_empty_run_ = SIZE_MAX;  // the first blocks count as sound starting
  uint64_t pace_dropped_ = 0;
};

class PeerTransportObserver {
 public:
  virtual ~PeerTransportObserver() = default;
  virtual void on_connection_change(PeerConnectionState state) = 0;
  virtual void on_ice_candidate(const IceCandidate& candidate) = 0;
  // A channel the peer opened; the observer adopts or drops it.
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
  // The connection's selected candidate pair changed.
  virtual void on_selected_pair(const SelectedCandidatePair& pair) { (void)pair; }
};

// Error of an asynchronous operation; empty message means success.
struct TransportError {
  int code = 0;
  std::string message;
  explicit operator bool() const { return code != 0; }
};

class IPeerTransport {
 public:
  using DescriptionCallback = std::function<void(std::optional<SessionDescription>, TransportError)>;
  using DoneCallback = std::function<void(TransportError)>;

  virtual ~IPeerTransport() = default;

  virtual bool add_transceiver(MediaKind kind, Direction direction, const std::vector<SdpVideoFormat>& formats) = 0;
  // Sends the source's frames, encoded in one of `formats`: the first one, in this order, that the
  // remote offer carries is used, at the offer's payload type.
  virtual bool add_video_source(std::shared_ptr<VideoTrackSource> source,
                                const std::vector<SdpVideoFormat>& formats) = 0;
  // Encoders for the video source come from here when it makes one for the chosen format (the
  // factory outlives the transport); set before add_video_source.
  virtual void set_video_encoder_factory(VideoEncoderFactory*) {}
  // Whether the video source can be sent in one of the formats of this remote offer's first live
  // video section.
  virtual bool can_send_video(const std::string& offer_sdp) const = 0;
  // Sets the direction of the first video transceiver (after a remote offer created it).
  virtual bool set_video_direction(Direction direction) = 0;
  virtual bool has_video_transceiver() const = 0;
  // Decoded frames of received video go to the sink.
  virtual void set_video_sink(std::shared_ptr<VideoFrameSink> sink) = 0;
  // Received video goes as whole access units to a decoder of this factory when it makes one for
  // the negotiated format (its pictures then reach the sink through the decoder), on `timeline`'s
  // clock, which outlives transports. Set before negotiating; the factory outlives the transport.
  virtual void set_video_decoder_factory(VideoDecoderFactory*, std::shared_ptr<ReceiveTimeline>) {}

  virtual std::shared_ptr<DataChannel> create_data_channel(const std::string& label, const DataChannelInit& init) = 0;

  virtual void create_offer(bool ice_restart, DescriptionCallback done) = 0;
  virtual void create_answer(DescriptionCallback done) = 0;
  virtual void set_local_description(const SessionDescription& description, DoneCallback done) = 0;
  virtual void set_remote_description(const SessionDescription& description, DoneCallback done) = 0;
  // Whether the stack's parser accepts the text as a description.
  virtual bool parse_description(const std::string& sdp) const = 0;
  virtual TransportError add_ice_candidate(const IceCandidate& candidate) = 0;
  virtual SignalingState signaling_state() const = 0;

  virtual bool set_configuration(const TransportConfig& config) = 0;
  // Restarts ICE on the live connection; false where the stack cannot (recovery then rebuilds the transport).
  virtual bool restart_ice() = 0;
  // Whether a local offer can be rolled back (SdpType::Rollback); otherwise a new transport is needed.
  virtual bool can_rollback() const = 0;
  // A whole-connection report, delivered later through the task runner (never after close).
  virtual void get_stats(std::function<void(StatsReport)> done) = 0;
  // The round trip the engine measured on its control channel: a side that sends no media has no
  // other measure, and reports it as the selected pair's currentRoundTripTime.
  virtual void note_control_round_trip(double seconds) { (void)seconds; }
  // The connection's send bit-rate limits.
  virtual TransportError set_bitrate(const BitrateSettings& settings) {
    (void)settings;
    return {};
  }
  virtual bool has_video_sender() const { return false; }
  virtual TransportError set_video_send_parameters(const VideoSendParameters& parameters) {
    (void)parameters;
    return {};
  }
  // Host: sends the blocks of `captured` as Opus (10 ms frames, 128 kbit/s) on the audio
  // transceiver of the remote offer; false when the stack has no audio sender.
  virtual bool add_audio_source(std::shared_ptr<AudioBlockBuffer> captured) {
    (void)captured;
    return false;
  }
  // Viewer: received Opus audio is decoded into `playout` (48 kHz stereo 16-bit blocks).
  virtual void set_audio_playout(std::shared_ptr<AudioBlockBuffer> playout) { (void)playout; }

  virtual void close() = 0;
};

struct TransportOptions {
  TransportConfig config;
  // The only local addresses ICE gathers on (the network filter's choice); empty leaves the
  // stack's own choice.
  std::vector<std::string> local_addresses;
  // Tests on 127.0.0.1 only: gather and accept loopback host candidates. Production never sets it.
  bool loopback_candidates = false;
};

class PeerTransportFactory {
 public:
  virtual ~PeerTransportFactory() = default;
  // Null when the stack cannot make a peer connection; `observer` and `runner` outlive the transport.
  virtual std::unique_ptr<IPeerTransport> create(const TransportOptions& options, PeerTransportObserver& observer,
                                                 TaskRunner& runner) = 0;
};

// The GStreamer webrtcbin + libnice backend; null when GStreamer or its plugins are missing.
std::unique_ptr<PeerTransportFactory> make_gst_transport_factory();

}  // namespace m1
