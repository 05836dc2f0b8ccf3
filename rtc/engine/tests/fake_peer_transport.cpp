#include "fake_peer_transport.h"

#include <future>

namespace m1::testing {

bool FakeDataChannel::send(const uint8_t* data, size_t size, bool binary) {
  if (state_ != DataChannelState::Open || refuse_sends) return false;
  std::lock_guard lock(mutex_);
  sent_.push_back({std::string(reinterpret_cast<const char*>(data), size), binary});
  return true;
}

void FakeDataChannel::set_state(DataChannelState state) {
  state_ = state;
  if (observer_) observer_->on_state_change();
}

void FakeDataChannel::deliver(const std::string& bytes, bool binary) {
  if (observer_) observer_->on_message(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), binary);
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::string fake_sdp(const std::string& codec, const std::string& fmtp) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  s += "a=rtpmap:96 " + codec + "/90000\r\n";
  if (!fmtp.empty()) s += "a=fmtp:96 " + fmtp + "\r\n";
  s += "a=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  return s;
}

bool FakePeerTransport::add_transceiver(MediaKind kind, Direction, const std::vector<SdpVideoFormat>&) {
  if (kind == MediaKind::Video) has_video_ = true;
  return true;
}

bool FakePeerTransport::add_video_source(std::shared_ptr<VideoTrackSource>,
                                         const std::vector<SdpVideoFormat>& formats) {
  if (!formats.empty()) video_codec_ = formats.front().name;
  return true;
}

std::shared_ptr<DataChannel> FakePeerTransport::create_data_channel(const std::string& label, const DataChannelInit&) {
  auto c = std::make_shared<FakeDataChannel>(label);
  channels_.push_back(c);
  return c;
}

void FakePeerTransport::create_offer(bool, DescriptionCallback done) {
  std::string sdp = fake_sdp(video_codec_);
  runner_.post([done, sdp] { done(SessionDescription{SdpType::Offer, sdp}, {}); });
}

void FakePeerTransport::create_answer(DescriptionCallback done) {
  std::string sdp = fake_sdp(video_codec_);
  if (!answer_video_direction.empty()) sdp.insert(sdp.find("a=mid:0"), "a=" + answer_video_direction + "\r\n");
  runner_.post([done, sdp] { done(SessionDescription{SdpType::Answer, sdp}, {}); });
}

void FakePeerTransport::set_local_description(const SessionDescription& d, DoneCallback done) {
  if (d.type == SdpType::Offer)
    signaling_ = SignalingState::HaveLocalOffer;
  else
    signaling_ = SignalingState::Stable;
  runner_.post([done] { done({}); });
}

void FakePeerTransport::set_remote_description(const SessionDescription& d, DoneCallback done) {
  remote_descriptions_.push_back(d);
  if (d.type == SdpType::Offer) {
    signaling_ = SignalingState::HaveRemoteOffer;
    has_video_ = d.sdp.find("m=video") != std::string::npos;
  } else {
    signaling_ = SignalingState::Stable;
  }
  runner_.post([done] { done({}); });
}

bool FakePeerTransport::parse_description(const std::string& sdp) const { return sdp.rfind("v=0\r\n", 0) == 0; }

TransportError FakePeerTransport::add_ice_candidate(const IceCandidate& c) {
  added_candidates_.push_back(c);
  return {};
}

void FakePeerTransport::get_stats(std::function<void(StatsReport)> done) {
  ++stats_requests;
  if (on_get_stats) on_get_stats();
  StatsReport report;
  if (!scripted_reports.empty()) {
    report = std::move(scripted_reports.front());
    scripted_reports.pop_front();
  }
  runner_.post([done = std::move(done), report = std::move(report)] { done(report); });
}

TransportError FakePeerTransport::set_bitrate(const BitrateSettings& settings) {
  bitrate_calls.push_back(settings);
  if (refuse_bitrate) return TransportError{refuse_bitrate, "refused"};
  return {};
}

TransportError FakePeerTransport::set_video_send_parameters(const VideoSendParameters& parameters) {
  send_parameter_calls.push_back(parameters);
  if (refuse_send_parameters) return TransportError{refuse_send_parameters, "refused"};
  return {};
}

int64_t ManualClock::now_ms() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::schedule(TaskRunner& runner, int64_t delay_ms, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  timers_.emplace(std::make_pair(now_ + std::max<int64_t>(0, delay_ms), seq_++), Timer{&runner, std::move(task)});
}

void ManualClock::forget(TaskRunner& runner) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [&](const auto& t) { return t.second.runner == &runner; });
}

void ManualClock::advance(int64_t ms) {
  int64_t target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + ms;
  }
  for (;;) {
    Timer timer;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) {
        now_ = target;
        return;
      }
      now_ = it->first.first;
      timer = std::move(it->second);
      timers_.erase(it);
    }
    // Waits for the timer's task; a runner that stops first drops it, which breaks the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    timer.runner->post([task = std::move(timer.task), done = std::move(done)] {
      task();
      done->set_value();
    });
    finished.wait();
  }
}

std::unique_ptr<IPeerTransport> FakeTransportFactory::create(const TransportOptions& options,
                                                             PeerTransportObserver& observer, TaskRunner& runner) {
  if (refuse_servers && !options.config.ice_servers.empty()) return nullptr;
  auto t = std::make_unique<FakePeerTransport>(observer, runner);
  t->options_ = options;
  t->rollback_supported = rollback_supported;
  t->refuse_bitrate = refuse_bitrate;
  last = t.get();
  ++created;
  return t;
}

}  // namespace m1::testing
