#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "m1/engine.h"
#include "m1/peer_transport.h"

namespace m1::testing {

// A data channel without a peer: tests set its state and read what was sent.
class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  DataChannelState state() const override { return state_; }
  bool has_error() const override { return false; }
  uint64_t buffered_amount() const override { return buffered_; }
  bool send(const uint8_t* data, size_t size, bool binary) override;
  void set_observer(DataChannelObserver* observer) override { observer_ = observer; }

  // Runner thread only.
  void set_state(DataChannelState state);
  void deliver(const std::string& bytes, bool binary);

  struct Sent {
    std::string bytes;
    bool binary;
  };
  std::vector<Sent> sent() const;
  uint64_t buffered_ = 0;
  bool refuse_sends = false;

 private:
  std::string label_;
  DataChannelState state_ = DataChannelState::Connecting;
  DataChannelObserver* observer_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Records the peer-connection calls the engine makes and answers them with fixed descriptions.
class FakePeerTransport final : public IPeerTransport {
 public:
  FakePeerTransport(PeerTransportObserver& observer, TaskRunner& runner) : observer_(observer), runner_(runner) {}

  bool add_transceiver(MediaKind kind, Direction, const std::vector<SdpVideoFormat>&) override;
  bool add_video_source(std::shared_ptr<VideoTrackSource>, const std::vector<SdpVideoFormat>& formats) override;
  bool can_send_video(const std::string&) const override { return sends_offered_video; }
  bool set_video_direction(Direction) override { return has_video_; }
  bool has_video_transceiver() const override { return has_video_; }
  void set_video_sink(std::shared_ptr<VideoFrameSink> sink) override { video_sink_ = std::move(sink); }
  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, const DataChannelInit&) override;
  void create_offer(bool ice_restart, DescriptionCallback done) override;
  void create_answer(DescriptionCallback done) override;
  void set_local_description(const SessionDescription& d, DoneCallback done) override;
  void set_remote_description(const SessionDescription& d, DoneCallback done) override;
  bool parse_description(const std::string& sdp) const override;
  TransportError add_ice_candidate(const IceCandidate& c) override;
  SignalingState signaling_state() const override { return signaling_; }
  bool set_configuration(const TransportConfig&) override { return true; }
  bool restart_ice() override { return false; }
  TransportOptions options_;  // what the engine built this transport with
  std::shared_ptr<VideoFrameSink> video_sink_;
  bool can_rollback() const override { return rollback_supported; }
  // Hands out the next scripted report (an empty one when none is left), later on the runner.
  void get_stats(std::function<void(StatsReport)> done) override;
  TransportError set_bitrate(const BitrateSettings& settings) override;
  bool has_video_sender() const override { return video_sender; }
  TransportError set_video_send_parameters(const VideoSendParameters& parameters) override;
  void note_control_round_trip(double seconds) override { round_trips.push_back(seconds); }
  // Reports the selected pair to the engine, as the stack does when it changes (runner thread).
  void select_pair(const SelectedCandidatePair& pair) { observer_.on_selected_pair(pair); }
  void close() override {}

  // Statistics and send limits (runner thread).
  std::deque<StatsReport> scripted_reports;
  int stats_requests = 0;
  std::vector<BitrateSettings> bitrate_calls;
  std::vector<VideoSendParameters> send_parameter_calls;
  std::vector<double> round_trips;
  bool video_sender = false;
  int refuse_bitrate = 0;              // error code set_bitrate answers with (0: accepted)
  int refuse_send_parameters = 0;      // the same for set_video_send_parameters
  std::function<void()> on_get_stats;  // called at each statistics request

  PeerTransportObserver& observer_;
  TaskRunner& runner_;
  SignalingState signaling_ = SignalingState::Stable;
  bool has_video_ = false;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::vector<IceCandidate> added_candidates_;
  std::vector<SessionDescription> remote_descriptions_;
  std::string video_codec_ = "H264";
  bool rollback_supported = true;
  bool sends_offered_video = true;     // whether an offer's video formats fit the source
  std::string answer_video_direction;  // a direction line the answer's video section gets, if any
};

// Engine time that moves only when a test advances it. Each timer that falls due runs on its
// runner, in due order, and `advance` returns after the last has run, so a test sees a tick's
// whole effect, including timers the tick itself set within the advanced span.
class ManualClock final : public EngineClock {
 public:
  explicit ManualClock(int64_t start_ms = 1000000) : now_(start_ms) {}
  int64_t now_ms() override;
  void schedule(TaskRunner& runner, int64_t delay_ms, std::function<void()> task) override;
  void forget(TaskRunner& runner) override;
  void advance(int64_t ms);

 private:
  struct Timer {
    TaskRunner* runner;
    std::function<void()> task;
  };
  std::mutex mutex_;
  int64_t now_;
  uint64_t seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, Timer> timers_;
};

// The SDP the fake produces: one video section with the given codec.
std::string fake_sdp(const std::string& codec, const std::string& fmtp = "");

class FakeTransportFactory final : public PeerTransportFactory {
 public:
  std::unique_ptr<IPeerTransport> create(const TransportOptions&, PeerTransportObserver& observer,
                                         TaskRunner& runner) override;
  FakePeerTransport* last = nullptr;  // the transport made last (owned by the engine)
  int created = 0;
  bool refuse_servers = false;     // a stack that refuses any ICE server: creation with one fails
  bool rollback_supported = true;  // given to every transport it makes
  int refuse_bitrate = 0;          // given to every transport it makes
};

}  // namespace m1::testing
