// Two webrtcbin transports in one process on 127.0.0.1: the viewer offers, the host answers and
// sends video and sound. Statistics reports, the selected pair, send limits, audio both ways of
// the seam, and closing with work in flight.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <numbers>
#include <sched.h>
#include <sstream>
#include <thread>
#include <vector>

#include "common/signal_analysis.h"
#include "common/turn_server.h"
#include "common/udp_forwarder.h"
#include "engine_log.h"
#include "m1/peer_transport.h"
#include "m1/video_codec_settings.h"
#include "streaming_thread_policy.h"
#include "task_thread.h"

namespace m1 {
namespace {

using namespace std::chrono_literals;
using testing_support::UdpForwarder;
constexpr auto kDeadline = 60s;

std::vector<SdpVideoFormat> h264_formats() {
  return {SdpVideoFormat{
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}}};
}

// Moving gradient pictures at 30 frames a second from its own thread (a live source).
class MovingPictures final : public VideoTrackSource {
 public:
  MovingPictures() : thread_([this] { loop(); }) {}
  ~MovingPictures() override {
    stop_ = true;
    thread_.join();
  }
  void set_sink(std::function<void(const VideoFrame&)> sink) override {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  int32_t width() const override { return 320; }
  int32_t height() const override { return 240; }
  int32_t fps() const override { return 30; }

 private:
  void loop() {
    std::vector<uint8_t> picture(320 * 240 * 3 / 2, 128);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop_; ++n) {
      for (size_t i = 0; i < 320 * 240; ++i) picture[i] = static_cast<uint8_t>((i % 320) + n * 3);
      {
        std::lock_guard lock(mutex_);
        if (sink_) sink_(VideoFrame{320, 240, 0, picture.data(), picture.size(), nullptr, 0});
      }
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::mutex mutex_;
  std::function<void(const VideoFrame&)> sink_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts pictures that reach the viewer and lets a test wait for more of them.
class CountingSink final : public VideoFrameSink {
 public:
  void on_frame(const VideoFrame&) override {
    std::lock_guard lock(mutex_);
    ++frames_;
    cv_.notify_all();
  }
  bool wait_more(int more) {
    std::unique_lock lock(mutex_);
    const int target = frames_ + more;
    return cv_.wait_for(lock, kDeadline, [&] { return frames_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int frames_ = 0;
};

// An encoder of the host's factory: any settings taken, its callback kept for the pictures.
class CallbackEncoder : public VideoEncoder {
 public:
  int32_t init_encode(const VideoEncoderSettings&) override { return kOk; }
  int32_t register_callback(EncodedImageCallback callback) override {
    callback_ = std::move(callback);
    return kOk;
  }
  int32_t release() override { return kOk; }

 protected:
  EncodedImageCallback callback_;
};

// An encoder of the host's factory that records the rates it is given and sends a fixed access
// unit per frame, at half the picture's size as an encoder that scales (the viewer cannot decode
// it; only the sender's side is looked at).
class RecordingEncoder final : public CallbackEncoder {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, double>> rates;
    bool has(uint32_t bps, double fps) {
      for (auto [b, f] : rates)
        if (b == bps && f == fps) return true;
      return false;
    }
  };
  explicit RecordingEncoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  int32_t encode(const VideoFrame& frame, bool) override {
    static const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43, 0x55, 0x66, 0x77};
    EncodedImage image{unit, sizeof unit, frame.width / 2, frame.height / 2, true, 0, 0};
    callback_(image);
    return kOk;
  }
  void set_rates(uint32_t bps, double fps) override {
    std::lock_guard lock(log_->mutex);
    log_->rates.emplace_back(bps, fps);
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<Log> log_;
};

class RecordingEncoders final : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> supported_formats() const override { return h264_formats(); }
  std::unique_ptr<VideoEncoder> create(const SdpVideoFormat&) override {
    return std::make_unique<RecordingEncoder>(log);
  }
  std::shared_ptr<RecordingEncoder::Log> log = std::make_shared<RecordingEncoder::Log>();
};

// Key frames of a moving ball from Debian's GStreamer OpenH264 element, each cut into `slices`
// slices, as a hardware encoder on another host cuts them: whole Annex-B access units.
std::vector<std::vector<uint8_t>> sliced_key_frames(int slices, int count) {
  gst_init(nullptr, nullptr);
  const std::string text = "videotestsrc num-buffers=" + std::to_string(count) +
                           " pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
                           "openh264enc slice-mode=1 gop-size=1 num-slices=" +
                           std::to_string(slices) +
                           " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  std::vector<std::vector<uint8_t>> units;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (!pipeline) {
    ADD_FAILURE() << (error ? error->message : "no pipeline");
    g_clear_error(&error);
    return units;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      units.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return units;
}

// The coded slices of an access unit, start codes and parameter sets left out: what decodes to
// the picture, byte for byte.
std::vector<std::vector<uint8_t>> slices_of(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  for (auto [off, len] : find_nal_units(data, size))
    if (const int type = data[off] & 0x1F; type >= 1 && type <= 5) out.emplace_back(data + off, data + off + len);
  return out;
}

// An encoder of the host's factory that sends the given access units in turn, each a key frame.
class ReplayEncoder final : public CallbackEncoder {
 public:
  explicit ReplayEncoder(std::vector<std::vector<uint8_t>> units) : units_(std::move(units)) {}
  int32_t encode(const VideoFrame& frame, bool) override {
    const auto& unit = units_[next_++ % units_.size()];
    callback_(EncodedImage{unit.data(), unit.size(), frame.width, frame.height, true, 0, 0});
    return kOk;
  }
  void set_rates(uint32_t, double) override {}

 private:
  std::vector<std::vector<uint8_t>> units_;
  size_t next_ = 0;
};

class ReplayEncoders final : public VideoEncoderFactory {
 public:
  explicit ReplayEncoders(std::vector<std::vector<uint8_t>> units) : units_(std::move(units)) {}
  std::vector<SdpVideoFormat> supported_formats() const override { return h264_formats(); }
  std::unique_ptr<VideoEncoder> create(const SdpVideoFormat&) override {
    return std::make_unique<ReplayEncoder>(units_);
  }

 private:
  std::vector<std::vector<uint8_t>> units_;
};

// A decoder of the viewer's factory that keeps the slices of each access unit it is given.
class SliceRecorder final : public VideoDecoderFactory {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<std::vector<uint8_t>>> units;
  };
  class Decoder final : public VideoDecoder {
   public:
    explicit Decoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    bool configure(const VideoDecoderSettings&) override { return true; }
    int32_t register_decode_complete_callback(DecodedImageCallback) override { return kOk; }
    int32_t decode(const EncodedImage& image, int64_t) override {
      std::lock_guard lock(log_->mutex);
      log_->units.push_back(slices_of(image.data, image.size));
      log_->cv.notify_all();
      return kOk;
    }
    int32_t release() override { return kOk; }
    VideoDecoderInfo decoder_info() const override { return {"slice recorder", false}; }

   private:
    std::shared_ptr<Log> log_;
  };
  std::vector<SdpVideoFormat> supported_formats() const override { return h264_formats(); }
  std::shared_ptr<VideoFrameSink> frame_sink() override { return nullptr; }
  std::unique_ptr<VideoDecoder> create(const SdpVideoFormat&) override { return std::make_unique<Decoder>(log); }
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

// One side: its runner thread, its observer and its transport. Every call into the transport is
// made on the runner, as the engine does.
class Side : public PeerTransportObserver {
 public:
  Side(PeerTransportFactory& factory, TransportConfig config = {}) {
    runner_.start();
    TransportOptions options;
    options.config = std::move(config);
    options.local_addresses = {"127.0.0.1"};
    options.loopback_candidates = true;
    runner_.invoke([&] { transport_ = factory.create(options, *this, runner_); });
  }
  ~Side() override { close(); }

  template <typename F>
  auto on(F&& f) {
    return runner_.invoke(std::forward<F>(f));
  }
  IPeerTransport& t() { return *transport_; }
  bool made() const { return transport_ != nullptr; }

  void close() {
    runner_.invoke([&] {
      if (transport_) transport_->close();
      transport_.reset();
    });
    runner_.stop();
  }

  void set_peer(Side* peer) { peer_ = peer; }

  // Remote candidates wait for the remote description, as the engine keeps them.
  void remote_candidate(const IceCandidate& c) {
    runner_.post([this, c] {
      if (!transport_) return;
      if (!remote_set_) {
        pending_.push_back(c);
        return;
      }
      transport_->add_ice_candidate(c);
    });
  }
  void remote_description_set() {
    remote_set_ = true;
    for (const auto& c : pending_) transport_->add_ice_candidate(c);
    pending_.clear();
  }

  StatsReport stats() {
    auto promise = std::make_shared<std::promise<StatsReport>>();
    auto result = promise->get_future();
    on([&] { transport_->get_stats([promise](StatsReport r) { promise->set_value(std::move(r)); }); });
    EXPECT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    return result.get();
  }

  bool wait_connected() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return state_ == PeerConnectionState::Connected; });
  }
  std::vector<SelectedCandidatePair> pairs() {
    std::lock_guard lock(mutex_);
    return pairs_;
  }
  bool wait_pair() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return !pairs_.empty(); });
  }

  void on_connection_change(PeerConnectionState state) override {
    std::lock_guard lock(mutex_);
    state_ = state;
    cv_.notify_all();
  }
  void on_ice_candidate(const IceCandidate& c) override {
    if (!peer_) return;
    IceCandidate routed = c;
    if (route) routed.candidate = route(c.candidate);
    peer_->remote_candidate(routed);
  }
  // Rewrites this side's candidates before the peer gets them (set before negotiating).
  std::function<std::string(const std::string&)> route;
  void on_data_channel(std::shared_ptr<DataChannel> channel) override { channels_.push_back(std::move(channel)); }
  void on_selected_pair(const SelectedCandidatePair& pair) override {
    std::lock_guard lock(mutex_);
    pairs_.push_back(pair);
    cv_.notify_all();
  }

 private:
  TaskThread runner_;
  std::unique_ptr<IPeerTransport> transport_;
  Side* peer_ = nullptr;
  std::vector<IceCandidate> pending_;
  bool remote_set_ = false;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  std::mutex mutex_;
  std::condition_variable cv_;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::vector<SelectedCandidatePair> pairs_;
};

// Each UDP candidate on 127.0.0.1 goes through a hop of its own with a delay each way; a
// datagram crosses one hop, so the delay is the path's one-way delay.
struct Hops {
  std::chrono::milliseconds delay{0};
  std::mutex mutex;
  std::map<uint16_t, std::pair<std::unique_ptr<UdpForwarder>, bool>> by_target;  // hop, towards the host

  // What the host sends: towards a host candidate those are the answers, towards a viewer's the
  // datagrams themselves.
  void set_host_to_viewer_loss(double fraction) {
    std::lock_guard lock(mutex);
    uint64_t seed = 7;
    for (auto& [target, hop] : by_target)
      hop.first->set_loss(hop.second ? UdpForwarder::Direction::FromTarget : UdpForwarder::Direction::ToTarget,
                          fraction, seed++);
  }
  std::string route(const std::string& candidate, bool from_host) {
    std::vector<std::string> parts;
    std::istringstream in(candidate);
    for (std::string p; in >> p;) parts.push_back(p);
    if (parts.size() < 8 || parts[4] != "127.0.0.1" || (parts[2] != "UDP" && parts[2] != "udp")) return candidate;
    const auto target = static_cast<uint16_t>(std::stoi(parts[5]));
    std::lock_guard lock(mutex);
    auto& hop = by_target[target];
    if (!hop.first) {
      hop = {std::make_unique<UdpForwarder>(target), from_host};
      hop.first->set_delay(UdpForwarder::Direction::ToTarget, delay);
      hop.first->set_delay(UdpForwarder::Direction::FromTarget, delay);
    }
    parts[5] = std::to_string(hop.first->port());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }
};

template <typename T>
T await(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  return f.get();
}

// The description `create` makes on `side` (after it took `remote`, when given), once it is set
// as the side's local one.
SessionDescription describe(Side& side, std::optional<SessionDescription> remote,
                            const std::function<void(IPeerTransport::DescriptionCallback)>& create) {
  auto set = std::make_shared<std::promise<SessionDescription>>();
  auto result = set->get_future();
  IPeerTransport::DescriptionCallback set_local = [&side, set](std::optional<SessionDescription> d, TransportError e) {
    ASSERT_FALSE(e) << e.message;
    side.t().set_local_description(*d, [set, d](TransportError) { set->set_value(*d); });
  };
  side.on([&] {
    if (!remote) return create(set_local);
    side.t().set_remote_description(*remote, [&side, create, set_local](TransportError e) {
      ASSERT_FALSE(e) << e.message;
      side.remote_description_set();
      create(set_local);
    });
  });
  return await(result);
}

// The viewer offers what its transport holds, the host answers.
void exchange(Side& viewer, Side& host) {
  viewer.set_peer(&host);
  host.set_peer(&viewer);
  const SessionDescription offer =
      describe(viewer, std::nullopt, [&](auto made) { viewer.t().create_offer(false, std::move(made)); });
  const SessionDescription answer = describe(host, offer, [&](auto made) { host.t().create_answer(std::move(made)); });
  std::promise<void> done;
  auto done_f = done.get_future();
  viewer.on([&] {
    viewer.t().set_remote_description(answer, [&](TransportError e) {
      EXPECT_FALSE(e) << e.message;
      viewer.remote_description_set();
      done.set_value();
    });
  });
  EXPECT_EQ(done_f.wait_for(kDeadline), std::future_status::ready);
}

// The viewer offers (video and audio receive-only, one channel), the host answers.
void negotiate(Side& viewer, Side& host) {
  viewer.on([&] {
    ASSERT_TRUE(viewer.t().add_transceiver(MediaKind::Video, Direction::RecvOnly, h264_formats()));
    ASSERT_TRUE(viewer.t().add_transceiver(MediaKind::Audio, Direction::RecvOnly, {}));
    ASSERT_TRUE(viewer.t().create_data_channel("ctrl", {}));
  });
  exchange(viewer, host);
}

// The host sends `pictures` through its encoders to the viewer's decoders, once connected.
void connect_video(Side& viewer, VideoDecoderFactory& decoders, Side& host, VideoEncoderFactory& encoders,
                   const std::shared_ptr<VideoTrackSource>& pictures) {
  viewer.on([&] { viewer.t().set_video_decoder_factory(&decoders, nullptr); });
  host.on([&] {
    host.t().set_video_encoder_factory(&encoders);
    ASSERT_TRUE(host.t().add_video_source(pictures, h264_formats()));
  });
  negotiate(viewer, host);
  ASSERT_TRUE(host.wait_connected());
}

// Threads of this process under the batch policy, by name.
std::vector<std::string> batch_threads() {
  std::vector<std::string> out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0 || sched_getscheduler(tid) != SCHED_BATCH) continue;
    std::ifstream comm("/proc/self/task/" + std::string(entry->d_name) + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  closedir(tasks);
  return out;
}

// Waits until `done` holds for the batch threads, looking again at each change of a streaming
// thread's policy; false at the deadline.
template <typename Pred>
bool batch_threads_reach(Pred done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  for (std::uint64_t seen = m1::streaming_policy_changes(); !done(batch_threads());) {
    if (std::chrono::steady_clock::now() > end) return false;
    seen = m1::wait_streaming_policy_change(seen, end);
  }
  return true;
}

const StatsObject* selected_pair_of(const StatsReport& r) {
  const StatsObject* transport = r.first("transport");
  if (!transport) return nullptr;
  const auto id = transport->text("selectedCandidatePairId");
  return id ? r.find(*id) : nullptr;
}

uint64_t counter(const StatsReport& r, const char* type, const char* kind, const char* name) {
  const StatsObject* o = r.first(type, kind);
  return o ? o->unsigned_integer(name).value_or(0) : 0;
}

// Asks for reports, one per a few received pictures, until `done` holds for one.
template <typename Pred>
StatsReport report_until(Side& side, CountingSink* pace, Pred done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  StatsReport r;
  while (std::chrono::steady_clock::now() < end) {
    r = side.stats();
    if (done(r)) return r;
    if (pace) {
      EXPECT_TRUE(pace->wait_more(5));
    }
  }
  ADD_FAILURE() << "report condition not reached";
  return r;
}

class GstTransportMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = make_gst_transport_factory();
    ASSERT_TRUE(factory_);
  }
  std::unique_ptr<PeerTransportFactory> factory_;
};

TEST_F(GstTransportMedia, ReportOfAConnectedPairCarriesPairStreamsAndGrowingCounters) {
  Side viewer(*factory_), host(*factory_);
  ASSERT_TRUE(viewer.made() && host.made());
  auto pictures = std::make_shared<MovingPictures>();
  auto shown = std::make_shared<CountingSink>();
  viewer.on([&] { viewer.t().set_video_sink(shown); });
  host.on([&] { ASSERT_TRUE(host.t().add_video_source(pictures, h264_formats())); });
  negotiate(viewer, host);
  ASSERT_TRUE(host.wait_connected());
  ASSERT_TRUE(viewer.wait_connected());
  ASSERT_TRUE(shown->wait_more(10));

  // The selected pair, as the observer heard it and as the report names it.
  ASSERT_TRUE(host.wait_pair());
  const SelectedCandidatePair heard = host.pairs().back();
  EXPECT_EQ(heard.local_type, "host");
  EXPECT_EQ(heard.remote_type, "host");
  EXPECT_EQ(heard.local_address, "127.0.0.1");
  EXPECT_EQ(heard.remote_address, "127.0.0.1");
  EXPECT_EQ(heard.local_protocol, "udp");

  // The host's round trip: its receiver reports' when they carry one (on 127.0.0.1 webrtcbin's
  // are 0), else the one the engine noted.
  host.on([&] { host.t().note_control_round_trip(0.003); });
  const StatsReport first = report_until(host, shown.get(), [](const StatsReport& r) {
    const StatsObject* pair = selected_pair_of(r);
    return pair && pair->number("currentRoundTripTime").value_or(0) > 0 && r.first("remote-inbound-rtp", "video");
  });
  const StatsObject* pair = selected_pair_of(first);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text("state"), "succeeded");
  EXPECT_EQ(pair->flag("nominated"), true);
  for (const char* id_name : {"localCandidateId", "remoteCandidateId"}) {
    const StatsObject* c = first.find(pair->text(id_name).value_or("?"));
    ASSERT_TRUE(c) << id_name;
    EXPECT_EQ(c->type, std::strcmp(id_name, "localCandidateId") == 0 ? "local-candidate" : "remote-candidate");
    EXPECT_EQ(c->text("candidateType"), "host");
    EXPECT_EQ(c->text("address"), "127.0.0.1");
    EXPECT_EQ(c->text("protocol"), "udp");
    EXPECT_FALSE(c->has("relayProtocol"));
  }
  const StatsObject* remote_inbound = first.first("remote-inbound-rtp", "video");
  EXPECT_TRUE(remote_inbound->has("fractionLost"));
  EXPECT_TRUE(remote_inbound->has("roundTripTime"));
  // The noted round trip only stands in while the receiver reports measured none.
  const double rtcp_rtt = remote_inbound->number("roundTripTime").value_or(0);
  EXPECT_DOUBLE_EQ(pair->number("currentRoundTripTime").value_or(0), rtcp_rtt > 0 ? rtcp_rtt : 0.003);

  const StatsObject* out = first.first("outbound-rtp", "video");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text("transportId"), first.first("transport")->id);
  EXPECT_EQ(out->integer("frameWidth"), 320);
  EXPECT_EQ(out->integer("frameHeight"), 240);
  EXPECT_GT(out->number("targetBitrate").value_or(0), 0);
  // No pacer: packets leave the send queue as soon as its thread runs, which on a loaded two-CPU
  // machine can wait tens of milliseconds for a CPU (60 ms a packet seen there).
  const double delay = out->number("totalPacketSendDelay").value_or(-1);
  EXPECT_GE(delay, 0);
  EXPECT_LT(delay / static_cast<double>(std::max<uint64_t>(1, counter(first, "outbound-rtp", "video", "packetsSent"))),
            0.25);

  // Counted as the host's pipeline sends, which a loaded machine can hold back while the viewer
  // still shows pictures sent before the first report: a later report is asked for until they grow.
  const auto grown = [&](const StatsReport& r) {
    for (const char* name : {"packetsSent", "bytesSent", "framesEncoded"}) {
      if (counter(r, "outbound-rtp", "video", name) <= counter(first, "outbound-rtp", "video", name)) return false;
    }
    return true;
  };
  ASSERT_TRUE(shown->wait_more(15));
  const StatsReport later = report_until(host, shown.get(), grown);
  EXPECT_GT(later.timestamp_us, first.timestamp_us);
  for (const auto& o : later.objects) {
    EXPECT_EQ(o.timestamp_us, later.timestamp_us) << o.type;
  }
  for (const char* name : {"packetsSent", "bytesSent", "framesEncoded"}) {
    EXPECT_GT(counter(later, "outbound-rtp", "video", name), counter(first, "outbound-rtp", "video", name)) << name;
  }
  EXPECT_TRUE(later.first("outbound-rtp", "video")->has("framesPerSecond"));

  // The viewer sends no media: its round trip is the one the engine notes, absent before that.
  const StatsReport v1 = viewer.stats();
  const StatsObject* vpair = selected_pair_of(v1);
  ASSERT_TRUE(vpair);
  EXPECT_FALSE(vpair->has("currentRoundTripTime"));
  const StatsObject* in1 = v1.first("inbound-rtp", "video");
  ASSERT_TRUE(in1);
  const StatsObject* codec = v1.find(in1->text("codecId").value_or("?"));
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->text("mimeType"), "video/H264");
  viewer.on([&] { viewer.t().note_control_round_trip(0.012); });
  ASSERT_TRUE(shown->wait_more(15));
  const StatsReport v2 = viewer.stats();
  EXPECT_GT(v2.timestamp_us, v1.timestamp_us);
  EXPECT_DOUBLE_EQ(selected_pair_of(v2)->number("currentRoundTripTime").value_or(0), 0.012);
  for (const char* name : {"packetsReceived", "bytesReceived", "framesDecoded"}) {
    EXPECT_GT(counter(v2, "inbound-rtp", "video", name), counter(v1, "inbound-rtp", "video", name)) << name;
  }
  const StatsObject* in2 = v2.first("inbound-rtp", "video");
  EXPECT_EQ(in2->integer("frameWidth"), 320);
  EXPECT_EQ(in2->integer("frameHeight"), 240);
  for (const char* name : {"packetsLost", "nackCount", "pliCount", "jitterBufferDelay", "jitterBufferTargetDelay",
                           "jitterBufferEmittedCount", "framesPerSecond"}) {
    EXPECT_TRUE(in2->has(name)) << name;
  }
  // The jitter buffer's figures and the frame rate are measured, not placeholders.
  const StatsReport buffered = report_until(viewer, shown.get(), [](const StatsReport& r) {
    const StatsObject* in = r.first("inbound-rtp", "video");
    return in && in->unsigned_integer("jitterBufferEmittedCount").value_or(0) >= 10 &&
           in->number("framesPerSecond").value_or(0) > 0;
  });
  const StatsObject* in3 = buffered.first("inbound-rtp", "video");
  const auto emitted = static_cast<double>(in3->unsigned_integer("jitterBufferEmittedCount").value_or(1));
  const double mean_delay = in3->number("jitterBufferDelay").value_or(-1) / emitted;
  EXPECT_GT(mean_delay, 0);
  EXPECT_LT(mean_delay, 0.5);
  EXPECT_NEAR(in3->number("jitterBufferTargetDelay").value_or(0) / emitted, 0.030, 1e-6);
  EXPECT_NEAR(in3->number("framesPerSecond").value_or(0), 30, 12);
  // The sender's rate is measured over at least half a second of reports, like the receiver's.
  const StatsReport sending = report_until(host, shown.get(), [](const StatsReport& r) {
    const StatsObject* out = r.first("outbound-rtp", "video");
    return out && out->number("framesPerSecond").value_or(0) > 0;
  });
  ASSERT_TRUE(sending.first("outbound-rtp", "video"));
  EXPECT_NEAR(sending.first("outbound-rtp", "video")->number("framesPerSecond").value_or(0), 30, 12);

  // The estimate is there once the viewer's feedback came, within the default limits.
  const StatsReport estimated = report_until(host, shown.get(), [](const StatsReport& r) {
    const StatsObject* p = selected_pair_of(r);
    return p && p->has("availableOutgoingBitrate");
  });
  const double avail = selected_pair_of(estimated)->number("availableOutgoingBitrate").value_or(0);
  EXPECT_GE(avail, 3000000);
  EXPECT_LE(avail, 45000000);
}

// Through hops with 20 ms each way and nothing noted by the engine: the host's round trip is the
// receiver reports', and their loss fraction follows 8 % loss of what the host sends.
TEST_F(GstTransportMedia, HostHearsRoundTripAndLossFromReceiverReports) {
  Hops hops;
  hops.delay = 20ms;
  Side viewer(*factory_), host(*factory_);
  viewer.route = [&](const std::string& c) { return hops.route(c, false); };
  host.route = [&](const std::string& c) { return hops.route(c, true); };
  auto pictures = std::make_shared<MovingPictures>();
  auto shown = std::make_shared<CountingSink>();
  viewer.on([&] { viewer.t().set_video_sink(shown); });
  host.on([&] { ASSERT_TRUE(host.t().add_video_source(pictures, h264_formats())); });
  negotiate(viewer, host);
  ASSERT_TRUE(host.wait_connected());
  ASSERT_TRUE(shown->wait_more(10));

  const StatsReport measured = report_until(host, shown.get(), [](const StatsReport& r) {
    const StatsObject* rin = r.first("remote-inbound-rtp", "video");
    return rin && rin->number("roundTripTime").value_or(0) > 0;
  });
  const double rtt = measured.first("remote-inbound-rtp", "video")->number("roundTripTime").value_or(0);
  EXPECT_GE(rtt, 0.038);
  EXPECT_LT(rtt, 0.2);
  ASSERT_TRUE(selected_pair_of(measured));
  EXPECT_DOUBLE_EQ(selected_pair_of(measured)->number("currentRoundTripTime").value_or(0), rtt);
  EXPECT_EQ(measured.first("remote-inbound-rtp", "video")->number("fractionLost"), 0.0);

  hops.set_host_to_viewer_loss(0.08);
  const StatsReport lossy = report_until(host, shown.get(), [](const StatsReport& r) {
    const StatsObject* rin = r.first("remote-inbound-rtp", "video");
    const double f = rin ? rin->number("fractionLost").value_or(0) : 0;
    return f >= 0.03 && f <= 0.16;
  });
  // Retransmission brings most lost packets back later, so the cumulative count stays low: the
  // fraction, counted at each report, is the figure that follows the path.
  EXPECT_TRUE(lossy.first("remote-inbound-rtp", "video"));
}

TEST_F(GstTransportMedia, SendLimitsReachTheEncoder) {
  RecordingEncoders encoders;
  Side viewer(*factory_), host(*factory_);
  auto pictures = std::make_shared<MovingPictures>();
  host.on([&] {
    host.t().set_video_encoder_factory(&encoders);
    ASSERT_TRUE(host.t().add_video_source(pictures, h264_formats()));
    EXPECT_FALSE(host.t().has_video_sender());
    EXPECT_TRUE(host.t().set_video_send_parameters({600000, 15, DegradationPreference::Balanced}));
  });
  negotiate(viewer, host);
  ASSERT_TRUE(host.wait_connected());
  host.on([&] {
    EXPECT_TRUE(host.t().has_video_sender());
    EXPECT_FALSE(host.t().set_bitrate({1000000, 2000000}));
  });
  viewer.on([&] {
    EXPECT_FALSE(viewer.t().has_video_sender());
    EXPECT_TRUE(viewer.t().set_video_send_parameters({600000, 15, DegradationPreference::Balanced}));
  });
  auto wait_rate = [&](uint32_t bps, double fps) {
    std::unique_lock lock(encoders.log->mutex);
    return encoders.log->cv.wait_for(lock, kDeadline, [&] { return encoders.log->has(bps, fps); });
  };
  // The sender's limit is below the start and the estimate's floor: it is what the encoder gets.
  host.on([&] { EXPECT_FALSE(host.t().set_video_send_parameters({600000, 15, DegradationPreference::Balanced})); });
  EXPECT_TRUE(wait_rate(600000, 15));
  // A connection maximum under the sender's limit wins.
  host.on([&] { EXPECT_FALSE(host.t().set_bitrate({std::nullopt, 400000})); });
  EXPECT_TRUE(wait_rate(400000, 15));
  const StatsReport r = report_until(
      host, nullptr, [](const StatsReport& rep) { return counter(rep, "outbound-rtp", "video", "framesEncoded") > 0; });
  EXPECT_EQ(r.first("outbound-rtp", "video")->number("targetBitrate"), 400000.0);
  // The size sent is the encoder's, not the source's 320x240.
  EXPECT_EQ(r.first("outbound-rtp", "video")->integer("frameWidth"), 160);
  EXPECT_EQ(r.first("outbound-rtp", "video")->integer("frameHeight"), 120);
  host.close();
  host.on([] {});
}

// A picture the host's encoder cut into slices reaches the viewer's decoder as one access unit
// holding every slice of it, byte for byte, as a picture of one slice does.
TEST_F(GstTransportMedia, PicturesOfSeveralSlicesReachTheDecoderWhole) {
  for (const int slices : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << slices << " slices");
    const auto units = sliced_key_frames(slices, 4);
    ASSERT_EQ(units.size(), 4u);
    std::vector<std::vector<std::vector<uint8_t>>> sent;
    for (const auto& u : units) {
      sent.push_back(slices_of(u.data(), u.size()));
      ASSERT_EQ(sent.back().size(), static_cast<size_t>(slices));
    }
    ReplayEncoders encoders(units);
    SliceRecorder decoders;
    Side viewer(*factory_), host(*factory_);
    auto pictures = std::make_shared<MovingPictures>();
    ASSERT_NO_FATAL_FAILURE(connect_video(viewer, decoders, host, encoders, pictures));
    constexpr size_t kUnits = 12;
    std::vector<std::vector<std::vector<uint8_t>>> received;
    {
      std::unique_lock lock(decoders.log->mutex);
      ASSERT_TRUE(decoders.log->cv.wait_for(lock, kDeadline, [&] { return decoders.log->units.size() >= kUnits; }));
      received = decoders.log->units;
    }
    for (size_t i = 0; i < received.size(); ++i)
      EXPECT_TRUE(std::find(sent.begin(), sent.end(), received[i]) != sent.end())
          << "access unit " << i << " holds " << received[i].size() << " slices, none of them a sent picture's";
    host.close();
    viewer.close();
  }
}

// A decoder of the viewer's factory that takes every access unit and never gives a picture or an
// error, as one does for pictures behind a key frame it never got.
class Pictureless final : public VideoDecoderFactory {
 public:
  class Decoder final : public VideoDecoder {
   public:
    bool configure(const VideoDecoderSettings&) override { return true; }
    int32_t register_decode_complete_callback(DecodedImageCallback) override { return kOk; }
    int32_t decode(const EncodedImage&, int64_t) override { return kOk; }
    int32_t release() override { return kOk; }
    VideoDecoderInfo decoder_info() const override { return {"pictureless", false}; }
  };
  std::vector<SdpVideoFormat> supported_formats() const override { return h264_formats(); }
  std::shared_ptr<VideoFrameSink> frame_sink() override { return nullptr; }
  std::unique_ptr<VideoDecoder> create(const SdpVideoFormat&) override { return std::make_unique<Decoder>(); }
};

// Until its first picture the viewer asks the host for key frames, again while none comes, but
// not faster than one a second.
TEST_F(GstTransportMedia, ViewerWithoutAPictureAsksForKeyFramesAtABoundedRate) {
  RecordingEncoders encoders;
  Pictureless decoders;
  Side viewer(*factory_), host(*factory_);
  auto pictures = std::make_shared<MovingPictures>();
  ASSERT_NO_FATAL_FAILURE(connect_video(viewer, decoders, host, encoders, pictures));
  const auto connected = std::chrono::steady_clock::now();
  report_until(host, nullptr,
               [](const StatsReport& r) { return counter(r, "outbound-rtp", "video", "pliCount") >= 2; });
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 1s);
  host.close();
  viewer.close();
}

// A 1 kHz tone at half scale pushed on the host comes out of the viewer's playout at 1 kHz and
// about the same level on both channels.
TEST_F(GstTransportMedia, AudioBlocksCrossAsOpus) {
  Side viewer(*factory_), host(*factory_);
  auto captured = std::make_shared<AudioBlockBuffer>();
  auto playout = std::make_shared<AudioBlockBuffer>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<float> heard;
  playout->set_listener([&] {
    int16_t block[AudioBlockBuffer::kBlockSamples];
    std::lock_guard lock(mutex);
    while (playout->pop(block))
      for (int16_t s : block) heard.push_back(static_cast<float>(s) / 32768.0f);
    cv.notify_all();
  });
  viewer.on([&] { viewer.t().set_audio_playout(playout); });
  host.on([&] { ASSERT_TRUE(host.t().add_audio_source(captured)); });
  negotiate(viewer, host);
  ASSERT_TRUE(host.wait_connected());

  std::atomic<bool> stop{false};
  std::thread tone([&] {
    auto next = std::chrono::steady_clock::now();
    int16_t block[AudioBlockBuffer::kBlockSamples];
    for (uint64_t frame = 0; !stop; next += 10ms) {
      for (size_t i = 0; i < AudioBlockBuffer::kBlockFrames; ++i, ++frame) {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(frame) / 48000.0);
        block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767));
      }
      captured->push(block);
      std::this_thread::sleep_until(next);
    }
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return heard.size() >= 2 * 48000 * 3 / 2; }));
  }
  const StatsReport sent = host.stats();
  stop = true;
  tone.join();
  playout->set_listener(nullptr);

  std::vector<float> tail;
  {
    std::lock_guard lock(mutex);
    tail.assign(heard.end() - 2 * 24000, heard.end());  // the last half second
  }
  for (size_t channel = 0; channel < 2; ++channel) {
    const std::vector<float> x = testing_support::channelOf(tail, 2, channel);
    EXPECT_NEAR(testing_support::fftPeak(x, 48000).hz(), 1000, 30) << channel;
    const double level_db = 20 * std::log10(testing_support::rms(x) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(level_db, 0, 1.0) << channel;
  }
  const StatsObject* out = sent.first("outbound-rtp", "audio");
  ASSERT_TRUE(out);
  EXPECT_GT(out->unsigned_integer("packetsSent").value_or(0), 50u);
  EXPECT_TRUE(out->has("totalPacketSendDelay"));
}

// Closing while sound is pushed and reports are asked for: no report after the close, the
// capture's pushes go on into a buffer nobody drains, nothing crashes.
TEST_F(GstTransportMedia, CloseWithSoundAndReportsInFlight) {
  auto viewer = std::make_unique<Side>(*factory_);
  auto host = std::make_unique<Side>(*factory_);
  auto captured = std::make_shared<AudioBlockBuffer>();
  auto playout = std::make_shared<AudioBlockBuffer>();
  viewer->on([&] { viewer->t().set_audio_playout(playout); });
  host->on([&] { ASSERT_TRUE(host->t().add_audio_source(captured)); });
  negotiate(*viewer, *host);
  ASSERT_TRUE(host->wait_connected());

  std::atomic<bool> stop{false}, closed{false};
  std::atomic<int> late{0};
  std::thread tone([&] {
    int16_t block[AudioBlockBuffer::kBlockSamples] = {};
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      captured->push(block);
      std::this_thread::sleep_until(next += 10ms);
    }
  });
  // Sound reached the viewer before the close (the listener's state outlives the transports).
  std::mutex mutex;
  std::condition_variable cv;
  bool heard = false;
  playout->set_listener([&] {
    std::lock_guard lock(mutex);
    heard = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return heard; }));
  }
  for (Side* side : {viewer.get(), host.get()})
    side->on([&, side] {
      for (int i = 0; i < 5; ++i)
        side->t().get_stats([&](StatsReport) {
          if (closed) ++late;
        });
      side->t().close();
    });
  closed = true;
  host.reset();
  viewer.reset();
  // Nothing takes the blocks now: the buffer fills to its bound and stays there.
  captured->clear();
  {
    int16_t block[AudioBlockBuffer::kBlockSamples] = {};
    for (int i = 0; i < 30; ++i) captured->push(block);
  }
  EXPECT_EQ(captured->size(), 20u);
  stop = true;
  tone.join();
  EXPECT_EQ(late, 0);
}

// Both sides relay only through coturn on 127.0.0.1: the pair's local candidate is a relay one
// reached over UDP.
TEST_F(GstTransportMedia, RelayPairReportsRelayCandidate) {
  testing_support::TurnServer turn({"u:p"});
  ASSERT_TRUE(turn.ready());
  TransportConfig config;
  config.ice_servers.push_back({{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "u", "p"});
  config.relay_only = true;
  Side viewer(*factory_, config), host(*factory_, config);
  negotiate(viewer, host);
  ASSERT_TRUE(host.wait_connected());
  ASSERT_TRUE(host.wait_pair());
  const SelectedCandidatePair heard = host.pairs().back();
  EXPECT_EQ(heard.local_type, "relay");
  EXPECT_EQ(heard.local_relay_protocol, "udp");
  const StatsReport r = host.stats();
  const StatsObject* pair = selected_pair_of(r);
  ASSERT_TRUE(pair);
  const StatsObject* local = r.find(pair->text("localCandidateId").value_or("?"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->text("candidateType"), "relay");
  EXPECT_EQ(local->text("relayProtocol"), "udp");
  EXPECT_EQ(local->text("address"), "127.0.0.1");
}

// A connection with only data channels is bulk work: its streaming threads (ICE, DTLS, SCTP, the
// queues between) run under the batch policy, so a woken one waits for the running one's slice
// instead of preempting it for every packet. Media keeps the normal policy, from the description
// that brings it on, and the threads go back to it as their loops end (GStreamer's pool gives
// them to other pipelines).
TEST_F(GstTransportMedia, OnlyAConnectionWithoutMediaRunsItsStreamingThreadsAsBatchWork) {
  ASSERT_TRUE(batch_threads().empty()) << "the process must start under the normal policy";
  // Each side has an ICE source, a queue after it, a DTLS encoder and an SCTP encoder.
  auto bulk = [](const std::vector<std::string>& names) {
    size_t streaming = 0;
    for (const auto& name : names)
      for (const char* kind : {"nicesrc", "queue", "dtlsenc", "sctpenc"}) streaming += name.rfind(kind, 0) == 0;
    return streaming >= 8;
  };
  auto none = [](const std::vector<std::string>& names) { return names.empty(); };
  {
    Side viewer(*factory_), host(*factory_);
    viewer.on([&] { ASSERT_TRUE(viewer.t().create_data_channel("files", {})); });
    exchange(viewer, host);
    ASSERT_TRUE(host.wait_connected());
    EXPECT_TRUE(batch_threads_reach(bulk)) << ::testing::PrintToString(batch_threads());
    // Video brought in by a later offer: the running threads go back at once.
    viewer.on([&] { ASSERT_TRUE(viewer.t().add_transceiver(MediaKind::Video, Direction::RecvOnly, h264_formats())); });
    exchange(viewer, host);
    EXPECT_TRUE(batch_threads_reach(none)) << ::testing::PrintToString(batch_threads());
  }
  {
    Side viewer(*factory_), host(*factory_);
    viewer.on([&] { ASSERT_TRUE(viewer.t().create_data_channel("files", {})); });
    exchange(viewer, host);
    ASSERT_TRUE(host.wait_connected());
    EXPECT_TRUE(batch_threads_reach(bulk)) << ::testing::PrintToString(batch_threads());
    viewer.close();
    host.close();
    EXPECT_EQ(batch_threads(), std::vector<std::string>{}) << "threads kept the batch policy after the connection";
  }
  {
    Side viewer(*factory_), host(*factory_);
    negotiate(viewer, host);
    ASSERT_TRUE(host.wait_connected());
    ASSERT_TRUE(viewer.wait_connected());
    EXPECT_EQ(batch_threads(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace m1
