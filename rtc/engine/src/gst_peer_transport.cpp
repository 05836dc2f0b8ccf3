// The peer transport on GStreamer's webrtcbin with libnice.
//
// webrtcbin signals arrive on its own threads; every observer call is posted to the owner's task
// runner, and action signals are only emitted from that runner, never from webrtcbin's threads.

#include <algorithm>
#include <array>
#include <cmath>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <optional>
#define GST_USE_UNSTABLE_API
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/webrtc/webrtc.h>
#include <map>
#include <mutex>
#include <nice/agent.h>
#include <string>

#include "command_line.h"
#include "engine_log.h"
#include "gst_stats.h"
#include "h264_level.h"
#include "m1/peer_transport.h"
#include "m1/video_codec_settings.h"
#include "m1/video_receive.h"
#include "sdp_tools.h"
#include "send_rate_estimator.h"
#include "streaming_thread_policy.h"
#include "video_encode_queue.h"

namespace m1 {
namespace {

// Desktop video: frames are shown on arrival, the jitter buffer only has to absorb loopback/LAN jitter.
constexpr guint kJitterLatencyMs = 30;
// The rate an encoder of the host's factory starts at (no congestion controller changes it yet).
constexpr uint32_t kStartBitrateKbps = 3000;
// Receive-only video transceivers number their formats from here.
constexpr int kFirstVideoPayloadType = 96;
// How long a teardown waits for the TURN servers to take their allocations back.
constexpr guint kTurnReleaseMs = 1000;
// Until told otherwise the connection may send this much; the encoder starts at the start rate.
constexpr uint32_t kDefaultMaxBitrate = 45000000;
// The raw-picture branch sends at level 3.1, whose limit OpenH264 enforces.
constexpr uint32_t kRawMaxBitrate = 14000000;
// Opus as the engine sends it: 10 ms frames at 128 kbit/s.
constexpr int kAudioBitrate = 128000;
constexpr int kOpusPayloadType = 111;
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The header-extension id the viewer offers transport-wide sequence numbers under.
constexpr int kTwccExtensionId = 3;
// Regular RTCP (sender and receiver reports) down to this interval, not the 5 s default, and
// transport-wide feedback at this one (see space_rtcp).
constexpr guint64 kRtcpIntervalNs = 250 * GST_MSECOND;
constexpr guint64 kTwccFeedbackIntervalNs = 500 * GST_MSECOND;

std::once_flag g_init_once;
bool g_init_ok = false;

bool ensure_gst() {
  std::call_once(g_init_once, [] {
    GError* error = nullptr;
    g_init_ok = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!g_init_ok) return;
    // The system clock starts its one thread on the first wait of its kind, and the thread keeps
    // the starter's scheduling for the life of the process: started here, it never takes the
    // batch policy of a bulk connection's streaming thread.
    GstClock* clock = gst_system_clock_obtain();
    GstClockID started = gst_clock_new_single_shot_id(clock, 0);
    gst_clock_id_wait_async(
        started, +[](GstClock*, GstClockTime, GstClockID, gpointer) -> gboolean { return TRUE; }, nullptr, nullptr);
    gst_clock_id_unref(started);
    gst_object_unref(clock);
  });
  return g_init_ok;
}

// GLib and GStreamer lock with futexes ThreadSanitizer cannot see. What this file hands
// webrtcbin's threads through them (a promise's context, a sent message's keep-alive) is
// published and taken up under this lock as well, so the order is visible to it too. Held only
// for the instant of each hand-over.
std::mutex g_hand_over_mutex;
void hand_over_fence() { std::lock_guard lock(g_hand_over_mutex); }

// Shared between a wrapper and the callbacks it registered; callbacks post only while `alive`.
struct Core {
  std::mutex mutex;
  TaskRunner* runner = nullptr;
  bool alive = true;
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (alive) runner->post(std::move(task));
  }
  void kill() {
    std::lock_guard lock(mutex);
    alive = false;
  }
  bool alive_now() {
    std::lock_guard lock(mutex);
    return alive;
  }
};
using CorePtr = std::shared_ptr<Core>;

void free_core_ref(gpointer data, GClosure*) { delete static_cast<CorePtr*>(data); }

template <typename Callback>
gulong connect(gpointer instance, const char* signal, Callback cb, const CorePtr& core) {
  auto* data = new CorePtr(core);
  // A signal connected while the element's threads already run (the ICE transport's) hands them
  // `data` through GLib's own locks: the callback takes it up after a fence of its own.
  hand_over_fence();
  return g_signal_connect_data(instance, signal, G_CALLBACK(cb), data, free_core_ref, GConnectFlags(0));
}

bool has_element(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

void set_if_present(GstElement* e, const char* property, const char* value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), property))
    gst_util_set_object_arg(G_OBJECT(e), property, value);
}

std::string caps_for_formats(const std::vector<SdpVideoFormat>& formats) {
  std::string caps;
  int pt = kFirstVideoPayloadType;
  for (const auto& f : formats) {
    if (f.name != "H264" && f.name != "H265") continue;
    if (!caps.empty()) caps += ";";
    caps += "application/x-rtp,media=video,clock-rate=90000,encoding-name=" + f.name +
            ",payload=" + std::to_string(pt++) + ",extmap-" + std::to_string(kTwccExtensionId) + "=(string)" + kTwccUri;
    for (const auto& [k, v] : f.parameters) caps += "," + k + "=(string)" + v;
  }
  return caps;
}

// ---- data channel -------------------------------------------------------------------------------

struct ChannelCore : Core {
  DataChannelObserver* observer = nullptr;  // runner thread only
  GstWebRTCDataChannel* channel = nullptr;  // valid while alive
  std::atomic<bool> error{false};
  // Set on webrtcbin's receiving thread at the first message over kMaxMessageSize: 1.22 hands a
  // longer message over in pieces, so every later one may be its rest and nothing more is taken.
  std::atomic<bool> oversized{false};
  // The association under the channel ended (an SCTP or DTLS error, the connection failed or
  // closed): webrtcbin 1.22 leaves such a channel open, so this wrapper reports it closed.
  std::atomic<bool> severed{false};
  // A channel the peer opened reads open in webrtcbin before its DCEP ACK is queued: anything
  // sent then can leave ahead of the ACK, which a standard peer refuses. It reads connecting here
  // until the ACK has passed into the SCTP encoder (StreamWatch).
  std::atomic<bool> awaiting_ack{false};
  // Messages that arrive before the channel reports open are held until it does (runner thread).
  bool opened = false;
  std::vector<std::pair<std::shared_ptr<GBytes>, bool>> held;
  bool is_open() const {
    GstWebRTCDataChannelState s;
    g_object_get(channel, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && !awaiting_ack;
  }
};

// Which SCTP streams have sent anything yet: a probe on each of the SCTP encoder's stream pads
// sees the stream's first message go in. On a stream the peer opened that message is webrtcbin's
// DCEP ACK, and whatever is sent after it is queued behind it.
struct StreamWatch {
  std::mutex mutex;
  struct Stream {
    bool sent = false;
    std::weak_ptr<ChannelCore> waiting;  // a peer-opened channel held until then
  };
  std::map<guint, Stream> streams;

  // webrtcbin's thread: the encoder made the pad of a stream; nothing has gone through it yet.
  static void watch_pad(const std::shared_ptr<StreamWatch>& watch, GstPad* pad) {
    guint id = 0;
    gchar* name = gst_pad_get_name(pad);
    const bool stream_pad = GST_PAD_IS_SINK(pad) && name && std::sscanf(name, "sink_%u", &id) == 1;
    g_free(name);
    if (!stream_pad) return;
    {
      std::lock_guard lock(watch->mutex);
      watch->streams[id] = {};
    }
    struct Probe {
      std::shared_ptr<StreamWatch> watch;
      guint id;
    };
    auto* probe = new Probe{watch, id};
    // Made here, read on the pad's streaming thread: handed over through the fence.
    hand_over_fence();
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad*, GstPadProbeInfo*, gpointer data) {
          hand_over_fence();
          const auto* probe = static_cast<Probe*>(data);
          probe->watch->first_sent(probe->id);
          return GST_PAD_PROBE_REMOVE;
        },
        probe, +[](gpointer data) { delete static_cast<Probe*>(data); });
  }
  // A streaming thread: the stream's first message is going into the encoder.
  void first_sent(guint id);
  // webrtcbin's thread, as it hands over a channel the peer opened: true when the channel must
  // wait for its stream's first message (the ACK), which then announces it open.
  bool hold_until_sent(guint id, const std::shared_ptr<ChannelCore>& channel) {
    std::lock_guard lock(mutex);
    const auto it = streams.find(id);
    if (it == streams.end() || it->second.sent) return false;  // no pad seen: as webrtcbin says
    it->second.waiting = channel;
    channel->awaiting_ack = true;
    return true;
  }
};

class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(GstWebRTCDataChannel* channel, TaskRunner& runner) : channel_(channel) {
    core_ = std::make_shared<ChannelCore>();
    core_->runner = &runner;
    core_->channel = channel_;
    CorePtr base = core_;
    handlers_.push_back(connect(
        channel_, "on-open", +[](GstWebRTCDataChannel*, gpointer d) { notify(d); }, base));
    handlers_.push_back(connect(
        channel_, "on-close", +[](GstWebRTCDataChannel*, gpointer d) { notify(d); }, base));
    handlers_.push_back(connect(
        channel_, "on-error",
        +[](GstWebRTCDataChannel*, GError*, gpointer d) {
          static_cast<ChannelCore*>(static_cast<CorePtr*>(d)->get())->error = true;
          notify(d);
        },
        base));
    handlers_.push_back(connect(
        channel_, "on-buffered-amount-low",
        +[](GstWebRTCDataChannel*, gpointer d) {
          auto core = shared_of(d);
          core->post([core] {
            if (core->alive_now() && core->observer) core->observer->on_buffered_amount_low();
          });
        },
        base));
    handlers_.push_back(connect(
        channel_, "on-message-data",
        +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
          gsize size = 0;
          const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
          receive(d, data, data ? size : 0, true);
        },
        base));
    handlers_.push_back(connect(
        channel_, "on-message-string",
        +[](GstWebRTCDataChannel*, const gchar* text, gpointer d) {
          receive(d, text, text ? std::strlen(text) : 0, false);
        },
        base));
  }

  ~GstDataChannel() override {
    core_->kill();
    for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
    gst_object_unref(channel_);
  }

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
  }
  DataChannelState state() const override {
    if (core_->severed) return DataChannelState::Closed;
    GstWebRTCDataChannelState s;
    g_object_get(channel_, "ready-state", &s, nullptr);
    switch (s) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return core_->awaiting_ack ? DataChannelState::Connecting : DataChannelState::Open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::Closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return DataChannelState::Closed;
      default:
        return DataChannelState::Connecting;
    }
  }
  bool has_error() const override { return core_->error; }
  uint64_t buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }
  bool send(const uint8_t* data, size_t size, bool binary) override {
    // Larger messages break message boundaries in this stack.
    if (size > kMaxMessageSize || core_->severed) return false;
    GError* error = nullptr;
    gboolean ok;
    if (binary) {
      GBytes* bytes = g_bytes_new(data, size);
      ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
      g_bytes_unref(bytes);
    } else {
      std::string text(reinterpret_cast<const char*>(data), size);
      if (text.find('\0') != std::string::npos) return false;
      ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    }
    if (error) g_error_free(error);
    return ok;
  }
  bool send_view(const uint8_t* data, size_t size, std::shared_ptr<const void> keep) override {
    if (size > kMaxMessageSize || core_->severed) return false;
    auto* held = new std::shared_ptr<const void>(std::move(keep));
    hand_over_fence();
    GBytes* bytes = g_bytes_new_with_free_func(
        data, size,
        +[](gpointer p) {
          hand_over_fence();
          delete static_cast<std::shared_ptr<const void>*>(p);
        },
        held);
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (error) g_error_free(error);
    return ok;
  }
  void set_buffered_amount_low_threshold(uint64_t bytes) override {
    g_object_set(channel_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
  }
  // Emitting the close action from webrtcbin's own thread would deadlock; this runs on the owner's.
  void close() override { gst_webrtc_data_channel_close(channel_); }
  void set_observer(DataChannelObserver* observer) override { core_->observer = observer; }
  const std::shared_ptr<ChannelCore>& channel_core() const { return core_; }

 private:
  static ChannelCore* core_of(gpointer d) { return static_cast<ChannelCore*>(static_cast<CorePtr*>(d)->get()); }
  static std::shared_ptr<ChannelCore> shared_of(gpointer d) {
    return std::static_pointer_cast<ChannelCore>(*static_cast<CorePtr*>(d));
  }
  static void notify(gpointer d) { announce(shared_of(d)); }

 public:
  // The channel's state may have changed: its owner hears so, and messages held for its opening
  // are handed over once it reads open.
  static void announce(const std::shared_ptr<ChannelCore>& core) {
    core->post([core] {
      if (!core->alive_now()) return;
      if (!core->opened && core->is_open()) core->opened = true;
      if (core->observer) core->observer->on_state_change();
      hand_over_held(core);
    });
  }

 private:
  // The message's bytes were written on the SCTP thread and reached this one under GStreamer's
  // locks; GLib copies them, so that no access of ours pairs with that hand-over.
  static std::shared_ptr<GBytes> copy_of(const void* data, size_t size) {
    return std::shared_ptr<GBytes>(g_bytes_new(data, size), g_bytes_unref);
  }
  // A message over the limit is the peer's fault: it and all that follows on the channel are
  // dropped, what came before is handed on first, then the owner is told and the channel closed.
  static void receive(gpointer d, const void* data, size_t size, bool binary) {
    auto core = shared_of(d);
    if (core->oversized) return;
    if (size <= kMaxMessageSize) return deliver(d, copy_of(data, size), binary);
    core->oversized = true;
    core->post([core, size] {
      if (!core->alive_now()) return;
      hand_over_held(core);
      gst_webrtc_data_channel_close(core->channel);
      if (core->observer) core->observer->on_oversized_message(size);
    });
  }
  static void deliver(gpointer d, std::shared_ptr<GBytes> bytes, bool binary) {
    auto core = shared_of(d);
    core->post([core, bytes = std::move(bytes), binary] {
      if (!core->alive_now()) return;
      if (!core->opened) {
        // A peer may send as soon as its side is open; ours reports open a moment later.
        if (!core->is_open()) {
          core->held.emplace_back(bytes, binary);
          return;
        }
        // Open now, and the announcement that hands over what was held may still be queued
        // behind this message: what came first goes first.
        core->opened = true;
        hand_over_held(core);
      }
      hand_over(core, bytes, binary);
    });
  }
  static void hand_over_held(const std::shared_ptr<ChannelCore>& core) {
    auto held = std::move(core->held);
    core->held.clear();
    for (const auto& [bytes, binary] : held) hand_over(core, bytes, binary);
  }
  static void hand_over(const std::shared_ptr<ChannelCore>& core, const std::shared_ptr<GBytes>& bytes, bool binary) {
    if (!core->observer) return;
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes.get(), &size);
    static const uint8_t empty = 0;
    core->observer->on_message(data ? static_cast<const uint8_t*>(data) : &empty, size, binary);
  }

  GstWebRTCDataChannel* channel_;
  std::shared_ptr<ChannelCore> core_;
  std::vector<gulong> handlers_;
};

void StreamWatch::first_sent(guint id) {
  std::shared_ptr<ChannelCore> channel;
  {
    std::lock_guard lock(mutex);
    auto& stream = streams[id];
    stream.sent = true;
    channel = stream.waiting.lock();
    stream.waiting.reset();
  }
  if (!channel) return;
  channel->awaiting_ack = false;
  GstDataChannel::announce(channel);
}

// ---- media counters ----------------------------------------------------------------------------

// Time RTP packets spend in a send queue: stamped going in, summed coming out (a queue keeps order).
struct PacketDelay {
  std::mutex mutex;
  std::deque<std::pair<int64_t, guint>> waiting;  // entry time, packets
  double total_s = 0;
  uint64_t packets = 0;
  static constexpr size_t kMaxWaiting = 4096;

  void enter(guint n) {
    std::lock_guard lock(mutex);
    if (waiting.size() >= kMaxWaiting) waiting.pop_front();
    waiting.emplace_back(g_get_monotonic_time(), n);
  }
  void leave(guint n) {
    const int64_t now = g_get_monotonic_time();
    std::lock_guard lock(mutex);
    if (waiting.empty()) return;
    total_s += static_cast<double>(now - waiting.front().first) / 1e6 * n;
    packets += n;
    waiting.pop_front();
  }
  void flush() {
    std::lock_guard lock(mutex);
    waiting.clear();
  }
  std::pair<double, uint64_t> read() {
    std::lock_guard lock(mutex);
    return {total_s, packets};
  }
};
using PacketDelayPtr = std::shared_ptr<PacketDelay>;

guint packets_in(GstPadProbeInfo* info) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) return gst_buffer_list_length(list);
  return 1;
}

// A send queue between a payloader and webrtcbin whose probes time each packet's stay.
GstElement* make_send_queue(const PacketDelayPtr& delay) {
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  if (!queue) return nullptr;
  GstPad* sink = gst_element_get_static_pad(queue, "sink");
  gst_pad_add_probe(
      sink,
      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& d = **static_cast<PacketDelayPtr*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST))
          d.enter(packets_in(info));
        else if (GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info); e && GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_STOP)
          d.flush();
        return GST_PAD_PROBE_OK;
      },
      new PacketDelayPtr(delay), [](gpointer data) { delete static_cast<PacketDelayPtr*>(data); });
  gst_object_unref(sink);
  GstPad* src = gst_element_get_static_pad(queue, "src");
  gst_pad_add_probe(
      src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        (*static_cast<PacketDelayPtr*>(data))->leave(packets_in(info));
        return GST_PAD_PROBE_OK;
      },
      new PacketDelayPtr(delay), [](gpointer data) { delete static_cast<PacketDelayPtr*>(data); });
  gst_object_unref(src);
  return queue;
}

// What one jitter buffer held back: from a frame's first packet in to its last packet out.
struct JitterWatch {
  std::mutex mutex;
  int kind = -1;  // 0 audio, 1 video, -1 not known yet
  std::array<int64_t, 1024> arrival{};
  uint32_t frame_rtp = 0;
  int64_t frame_first_us = -1;
  double delay_s = 0;
  uint64_t emitted = 0;  // video: frames; audio: samples
};
using JitterWatchPtr = std::shared_ptr<JitterWatch>;

struct RtpHeader {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  int payload_type = 0;
};
std::optional<RtpHeader> rtp_header(GstBuffer* buffer) {
  uint8_t h[8];
  if (gst_buffer_extract(buffer, 0, h, sizeof h) != sizeof h || (h[0] >> 6) != 2) return std::nullopt;
  return RtpHeader{static_cast<uint16_t>(h[2] << 8 | h[3]),
                   uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7], (h[1] & 0x80) != 0,
                   h[1] & 0x7f};
}

template <typename F>
void for_each_buffer(GstPadProbeInfo* info, F f) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) f(b);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) f(gst_buffer_list_get(list, i));
  }
}

// 1 video, 0 audio, -1 while the pad has no caps: by the caps' media, else by the clock rate.
int media_kind(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return -1;
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  int kind = -1;
  gint clock = 0;
  if (const char* media = gst_structure_get_string(st, "media"))
    kind = std::strcmp(media, "video") == 0 ? 1 : 0;
  else if (gst_structure_get_int(st, "clock-rate", &clock))
    kind = clock == 90000 ? 1 : 0;
  gst_caps_unref(caps);
  return kind;
}

// A receiver's transport-wide feedback goes out as early RTCP, and in 1.22 an early packet sent
// when a regular one is due replaces it: with feedback after every frame the regular receiver
// reports, the only ones with report blocks, almost never go, and the sender hears neither loss
// nor a round trip. Feedback on its own slower clock leaves room for them.
void space_rtcp(GstElement* session) {
  g_object_set(session, "rtcp-min-interval", kRtcpIntervalNs, nullptr);
  GObject* internal = nullptr;
  g_object_get(session, "internal-session", &internal, nullptr);
  if (!internal) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(internal), "twcc-feedback-interval"))
    g_object_set(internal, "twcc-feedback-interval", kTwccFeedbackIntervalNs, nullptr);
  g_object_unref(internal);
}

void watch_jitter_buffer(GstElement* jitterbuffer, const JitterWatchPtr& watch) {
  constexpr auto kBuffers = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  GstPad* sink = gst_element_get_static_pad(jitterbuffer, "sink");
  if (sink) {
    gst_pad_add_probe(
        sink, kBuffers,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto& w = **static_cast<JitterWatchPtr*>(data);
          const int64_t now = g_get_monotonic_time();
          std::lock_guard lock(w.mutex);
          if (w.kind < 0) w.kind = media_kind(pad);
          for_each_buffer(info, [&](GstBuffer* b) {
            const auto h = rtp_header(b);
            if (!h) return;
            // rtpbin's jitter buffers carry caps without the media: the payload type tells it
            // (sound is always Opus under its one type, see the offer).
            if (w.kind < 0) w.kind = h->payload_type == kOpusPayloadType ? 0 : 1;
            w.arrival[h->seq % w.arrival.size()] = now;
          });
          return GST_PAD_PROBE_OK;
        },
        new JitterWatchPtr(watch), [](gpointer data) { delete static_cast<JitterWatchPtr*>(data); });
    gst_object_unref(sink);
  }
  GstPad* src = gst_element_get_static_pad(jitterbuffer, "src");
  if (!src) return;
  gst_pad_add_probe(
      src, kBuffers,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& w = **static_cast<JitterWatchPtr*>(data);
        const int64_t now = g_get_monotonic_time();
        std::lock_guard lock(w.mutex);
        if (w.kind < 0) w.kind = media_kind(pad);
        if (w.kind < 0) return GST_PAD_PROBE_OK;
        for_each_buffer(info, [&](GstBuffer* b) {
          const auto h = rtp_header(b);
          if (!h) return;
          const int64_t in = w.arrival[h->seq % w.arrival.size()];
          if (in <= 0 || in > now) return;
          if (w.kind == 0) {
            // Each Opus packet is 10 ms: the standard counts audio in samples.
            w.delay_s += static_cast<double>(now - in) / 1e6 * 480;
            w.emitted += 480;
            return;
          }
          if (w.frame_first_us < 0 || h->timestamp != w.frame_rtp) {
            w.frame_rtp = h->timestamp;
            w.frame_first_us = in;
          }
          if (h->marker) {
            w.delay_s += static_cast<double>(now - w.frame_first_us) / 1e6;
            ++w.emitted;
            w.frame_first_us = -1;
          }
        });
        return GST_PAD_PROBE_OK;
      },
      new JitterWatchPtr(watch), [](gpointer data) { delete static_cast<JitterWatchPtr*>(data); });
  gst_object_unref(src);
}

// The host's captured sound on its way into the Opus encoder. The buffer's listener may still be
// running when the transport closes, so the source element is handed over under a lock.
struct AudioSendBranch {
  std::mutex mutex;
  GstElement* appsrc = nullptr;  // held; null once closed
  std::shared_ptr<AudioBlockBuffer> blocks;
  uint64_t pushed = 0;
  GstClockTime base = GST_CLOCK_TIME_NONE;

  void drain() {
    std::lock_guard lock(mutex);
    if (!appsrc) return;
    std::array<int16_t, AudioBlockBuffer::kBlockSamples> block;
    while (blocks->pop(block.data())) {
      if (base == GST_CLOCK_TIME_NONE) {
        // Timestamps run from the pipeline's running time at the first block, by the block count.
        GstClock* clock = gst_element_get_clock(appsrc);
        const GstClockTime now = clock ? gst_clock_get_time(clock) : 0;
        if (clock) gst_object_unref(clock);
        const GstClockTime base_time = gst_element_get_base_time(appsrc);
        base = now > base_time ? now - base_time : 0;
      }
      GstBuffer* buffer = gst_buffer_new_memdup(block.data(), sizeof block);
      constexpr GstClockTime kBlock = GST_SECOND * AudioBlockBuffer::kBlockFrames / AudioBlockBuffer::kRate;
      GST_BUFFER_PTS(buffer) = base + pushed * kBlock;
      GST_BUFFER_DURATION(buffer) = kBlock;
      ++pushed;
      gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    }
  }
  void close() {
    blocks->set_listener(nullptr);
    std::lock_guard lock(mutex);
    if (appsrc) gst_object_unref(appsrc);
    appsrc = nullptr;
  }
};

// The viewer's decoded sound, cut into the playout buffer's blocks on the appsink's thread.
struct AudioPlayoutBranch {
  std::shared_ptr<AudioBlockBuffer> playout;
  std::vector<int16_t> partial;
  void take(const int16_t* samples, size_t count) {
    partial.insert(partial.end(), samples, samples + count);
    size_t used = 0;
    for (; partial.size() - used >= AudioBlockBuffer::kBlockSamples; used += AudioBlockBuffer::kBlockSamples)
      playout->push(partial.data() + used);
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(used));
  }
};

// The first section of `media` in an SDP text, as its lines.
std::vector<std::string> section_lines(const std::string& sdp, const std::string& media) {
  std::vector<std::string> out;
  bool inside = false;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line.rfind("m=", 0) == 0) {
      if (inside) break;
      // Port 0 does not mean rejected here: bundled sections after the first are offered so.
      inside = line.rfind("m=" + media + " ", 0) == 0;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// The id of the header extension `uri` in the first `media` section of an offer.
std::optional<int> offered_extension(const std::string& sdp, const std::string& media, const std::string& uri) {
  for (const auto& line : section_lines(sdp, media)) {
    if (line.rfind("a=extmap:", 0) != 0) continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space + 1, uri.size(), uri) != 0) continue;
    const auto id = parse_u64(line.substr(9, line.find_first_of("/ ", 9) - 9));
    if (id && *id >= 1 && *id <= 14) return static_cast<int>(*id);
  }
  return std::nullopt;
}

// The payload type of Opus in the first audio section of an offer.
std::optional<int> offered_opus(const std::string& sdp) {
  for (const auto& line : section_lines(sdp, "audio")) {
    if (line.rfind("a=rtpmap:", 0) != 0) continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string codec = line.substr(space + 1);
    for (char& c : codec) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (codec.rfind("opus/48000", 0) != 0) continue;
    const auto pt = parse_u64(line.substr(9, space - 9));
    if (pt && *pt >= 96 && *pt <= 127) return static_cast<int>(*pt);
  }
  return std::nullopt;
}

// True when the description has an audio or video section (sent, received or refused).
bool carries_media(const std::string& sdp) {
  for (const char* kind : {"m=audio", "m=video"})
    if (sdp.rfind(kind, 0) == 0 || sdp.find(std::string("\n") + kind) != std::string::npos) return true;
  return false;
}

// ---- peer connection ----------------------------------------------------------------------------

struct TransportCore : Core {
  std::shared_ptr<StreamWatch> stream_watch = std::make_shared<StreamWatch>();
  std::shared_ptr<StreamingThreadPolicy> threads = std::make_shared<StreamingThreadPolicy>();
  std::mutex channels_mutex;  // channels are made on the runner and on webrtcbin's thread
  std::vector<std::weak_ptr<ChannelCore>> channels;
  void add_channel(const std::shared_ptr<ChannelCore>& channel) {
    std::lock_guard lock(channels_mutex);
    std::erase_if(channels, [](const std::weak_ptr<ChannelCore>& c) { return c.expired(); });
    channels.push_back(channel);
  }
  PeerTransportObserver* observer = nullptr;
  std::shared_ptr<VideoFrameSink> video_sink;  // read on streaming threads
  std::mutex sink_mutex;                       // guards the three fields around it
  VideoDecoderFactory* decoder_factory = nullptr;
  std::shared_ptr<ReceiveTimeline> timeline;
  GstElement* pipeline = nullptr;
  int last_state = 0;                        // runner thread only
  std::atomic<bool> media_connected{false};  // read by the video source's thread
  // Statistics counted on streaming threads.
  PacketDelayPtr video_send_delay = std::make_shared<PacketDelay>();
  PacketDelayPtr audio_send_delay = std::make_shared<PacketDelay>();
  std::atomic<uint32_t> pli_count{0};
  std::atomic<uint64_t> raw_frames_encoded{0};
  std::atomic<uint64_t> frames_decoded{0};
  std::atomic<int32_t> decoded_width{0}, decoded_height{0};
  std::mutex jitter_mutex;
  std::vector<JitterWatchPtr> jitter_watches;
  std::shared_ptr<AudioBlockBuffer> playout;  // guarded by sink_mutex
  // Runner thread only: told of connection and selected-pair changes while alive.
  std::function<void()> on_route_event;
};

std::string sdp_to_text(GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

struct PromiseContext {
  std::shared_ptr<TransportCore> core;
  std::function<void(GstPromise*)> on_reply;  // called on webrtcbin's thread
};

GstPromise* make_promise(std::shared_ptr<TransportCore> core, std::function<void(GstPromise*)> on_reply) {
  auto* ctx = new PromiseContext{std::move(core), std::move(on_reply)};
  hand_over_fence();
  return gst_promise_new_with_change_func(
      +[](GstPromise* promise, gpointer data) {
        hand_over_fence();
        static_cast<PromiseContext*>(data)->on_reply(promise);
        hand_over_fence();
      },
      ctx,
      +[](gpointer data) {
        hand_over_fence();
        delete static_cast<PromiseContext*>(data);
      });
}

TransportError promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return {2, "interrupted"};
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return {};
  GError* error = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    TransportError e{1, error ? error->message : "error"};
    if (error) g_error_free(error);
    return e;
  }
  return {};
}

// The factory name of an SCTP or DTLS element of webrtcbin's, as a static text; null for others.
const char* association_element(GstObject* source) {
  if (!source || !GST_IS_ELEMENT(source)) return nullptr;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  if (!name) return nullptr;
  for (const char* known : {"sctpenc", "sctpdec", "dtlsenc", "dtlsdec", "dtlssrtpenc", "dtlssrtpdec"})
    if (std::strcmp(name, known) == 0) return known;
  return nullptr;
}

// Every channel of the connection reads closed from now on, and its owner hears so at once
// (runner thread).
void sever_channels(const std::shared_ptr<TransportCore>& core, const char* reason) {
  std::vector<std::shared_ptr<ChannelCore>> live;
  {
    std::lock_guard lock(core->channels_mutex);
    for (const auto& weak : core->channels)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  size_t count = 0;
  for (const auto& c : live) {
    if (c->severed.exchange(true)) continue;
    ++count;
    if (c->alive_now() && c->observer) c->observer->on_state_change();
  }
  if (count > 0) transport_log.info("rtc_data_channels_closed reason=%s count=%zu", reason, count);
}

// The connection the bus's handler reports to. The handler runs on whichever thread posts, the
// SCTP library's own among them, which learn of this only through GStreamer's locks: a lock of
// our own makes the hand-over plain to the thread sanitizer too.
class BusTarget {
 public:
  explicit BusTarget(const std::shared_ptr<TransportCore>& core) : threads_(core->threads) {
    std::lock_guard hold(lock_);
    core_ = core;
  }
  std::shared_ptr<TransportCore> get() {
    std::lock_guard hold(lock_);
    return core_.lock();
  }
  // The policy is held for as long as the bus: the threads leave their loops while the
  // connection is torn down.
  void thread_status(GstStreamStatusType type) {
    std::lock_guard hold(lock_);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) threads_->entered();
    if (type == GST_STREAM_STATUS_TYPE_LEAVE) threads_->leaving();
  }
  // After the last handler that read it.
  ~BusTarget() { std::lock_guard hold(lock_); }

 private:
  std::mutex lock_;
  std::weak_ptr<TransportCore> core_;
  const std::shared_ptr<StreamingThreadPolicy> threads_;
};

class GstPeerTransport final : public IPeerTransport {
 public:
  GstPeerTransport(const TransportOptions& options, PeerTransportObserver& observer, TaskRunner& runner)
      : runner_(runner) {
    core_ = std::make_shared<TransportCore>();
    core_->runner = &runner;
    core_->observer = &observer;
    options_ = options;
    estimator_.set_limits(kStartBitrateKbps * 1000, kDefaultMaxBitrate);
  }

  bool build() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return false;
    core_->pipeline = pipeline_;
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    g_object_set(webrtc_, "latency", kJitterLatencyMs, nullptr);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    auto* target = new BusTarget(core_);
    hand_over_fence();
    gst_bus_set_sync_handler(
        bus,
        +[](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
          // Posted by the streaming thread itself as its loop starts and ends.
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STREAM_STATUS) {
            GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
            GstElement* owner = nullptr;
            gst_message_parse_stream_status(msg, &type, &owner);
            hand_over_fence();  // the target was made on the runner
            static_cast<BusTarget*>(data)->thread_status(type);
          }
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(msg, &err, &debug);
            // One line: the element's own texts may hold line breaks.
            std::string why = err && err->message ? err->message : "";
            if (debug) why.append(" (").append(debug).append(")");
            std::replace(why.begin(), why.end(), '\n', ' ');
            transport_log.error("rtc_gst_error source=%s why=%s", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), why.c_str());
            if (err) g_error_free(err);
            g_free(debug);
            // The association's elements fail when the peer aborts it or its DTLS session ends:
            // every channel on it is gone, and webrtcbin would not say so.
            if (const char* element = association_element(GST_MESSAGE_SRC(msg)))
              if (auto core = static_cast<BusTarget*>(data)->get())
                core->post([core, element] {
                  if (core->alive_now()) sever_channels(core, element);
                });
          }
          // Dropping here leaves references to the pipeline behind in 1.22, so it never
          // finalises (nor its ICE agent's thread and sockets); passed messages are flushed when
          // the pipeline goes to NULL.
          return GST_BUS_PASS;
        },
        target, +[](gpointer data) { delete static_cast<BusTarget*>(data); });
    gst_object_unref(bus);

    if (!configure_ice_agent()) return false;
    if (!set_configuration(options_.config)) return false;
    watch_rtp_bin();
    core_->on_route_event = [this] { refresh_selected_pair(); };

    handlers_.push_back(connect(
        webrtc_, "on-ice-candidate",
        +[](GstElement*, guint mline, gchar* candidate, gpointer d) {
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          std::string text = candidate ? candidate : "";
          core->post([core, mline, text] {
            if (core->alive_now()) GstPeerTransport::local_candidate(core, mline, text);
          });
        },
        core_));
    handlers_.push_back(connect(
        webrtc_, "notify::connection-state",
        +[](GstElement*, GParamSpec*, gpointer d) {
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          core->post([core] {
            if (core->alive_now()) connection_changed(core);
          });
        },
        core_));
    // The SCTP encoder is made with the first description that has an association; each stream's
    // pad is watched from its making on, before anything is sent through it.
    handlers_.push_back(connect(
        webrtc_, "deep-element-added",
        +[](GstBin*, GstBin*, GstElement* element, gpointer d) {
          const char* name = association_element(GST_OBJECT(element));
          if (!name || std::strcmp(name, "sctpenc") != 0) return;
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          auto* watch = new std::shared_ptr<StreamWatch>(core->stream_watch);
          // The encoder's pads are made on another of webrtcbin's threads.
          hand_over_fence();
          g_signal_connect_data(
              element, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer watch) {
                hand_over_fence();
                StreamWatch::watch_pad(*static_cast<std::shared_ptr<StreamWatch>*>(watch), pad);
              }),
              watch, +[](gpointer watch, GClosure*) { delete static_cast<std::shared_ptr<StreamWatch>*>(watch); },
              GConnectFlags(0));
        },
        core_));
    handlers_.push_back(connect(
        webrtc_, "on-data-channel",
        +[](GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          std::lock_guard lock(core->mutex);
          if (!core->alive) return;
          auto wrapper =
              std::make_shared<GstDataChannel>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)), *core->runner);
          gint id = -1;
          g_object_get(channel, "id", &id, nullptr);
          if (id >= 0) core->stream_watch->hold_until_sent(static_cast<guint>(id), wrapper->channel_core());
          core->add_channel(wrapper->channel_core());
          core->runner->post([core, wrapper] {
            if (core->alive_now() && core->observer) core->observer->on_data_channel(wrapper);
          });
        },
        core_));
    handlers_.push_back(connect(
        webrtc_, "pad-added",
        +[](GstElement*, GstPad* pad, gpointer d) {
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) link_receiver(core, pad);
        },
        core_));
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  ~GstPeerTransport() override { close(); }

  // libnice maps ports on the LAN's router through UPnP unless told not to (SSDP multicast and a
  // socket on every interface, whatever addresses ICE gathers on): a remote-desktop peer must
  // never ask a router to open ports, so a transport whose agent cannot be told is not made.
  // The agent gathers only on the addresses the engine's network filter kept (an address given to
  // the agent replaces its own interface list); test configurations give 127.0.0.1 alone.
  bool configure_ice_agent() {
    GstObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return false;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    const bool upnp_off = agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp");
    if (upnp_off) g_object_set(agent, "upnp", FALSE, nullptr);
    if (agent) g_object_unref(agent);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gboolean addresses_ok = TRUE;
    for (const auto& address : options_.local_addresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
      addresses_ok = addresses_ok && ok;
    }
    gst_object_unref(ice);
    if (!upnp_off) transport_log.error("rtc_ice_agent_unusable reason=%s", "upnp");
    if (!addresses_ok) transport_log.error("rtc_ice_agent_unusable reason=%s", "local_address");
    if (options_.local_addresses.empty()) transport_log.warning("rtc_network_filter kept=0");
    return upnp_off && addresses_ok;
  }

  bool add_transceiver(MediaKind kind, Direction direction, const std::vector<SdpVideoFormat>& formats) override {
    std::string text = kind == MediaKind::Video
                           ? caps_for_formats(formats)
                           : "application/x-rtp,media=audio,clock-rate=48000,encoding-name=opus,payload=111,"
                             "encoding-params=(string)2";
    if (text.empty()) return false;
    GstCaps* caps = gst_caps_from_string(text.c_str());
    if (!caps) return false;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", to_gst(direction), caps, &trans);
    gst_caps_unref(caps);
    if (!trans) return false;
    gst_object_unref(trans);
    return true;
  }

  // The encoder branch joins webrtcbin only when a remote offer shows the payload type: webrtcbin
  // answers with a transceiver of ours only if its codec preferences and the payloader's caps
  // carry the offer's payload type, and otherwise answers the section inactive.
  bool add_video_source(std::shared_ptr<VideoTrackSource> source, const std::vector<SdpVideoFormat>& formats) override {
    if (!source) return false;
    video_formats_.clear();
    for (const auto& f : formats)
      if (f.name == "H264") video_formats_.push_back(f);  // this backend encodes H.264 only
    if (video_formats_.empty()) return false;
    for (const char* name : {"appsrc", "videoconvert", "capsfilter", "rtph264pay"})
      if (!has_element(name)) return false;
    if (!has_element("openh264enc") && !has_element("x264enc")) return false;
    source_ = std::move(source);
    has_video_ = true;
    return true;
  }

  void set_video_encoder_factory(VideoEncoderFactory* factory) override { encoder_factory_ = factory; }

  bool can_send_video(const std::string& offer) const override { return sendable_format(offer).has_value(); }

  bool set_video_direction(Direction direction) override {
    if (video_transceiver_) {
      g_object_set(video_transceiver_, "direction", to_gst(direction), nullptr);
      return true;
    }
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &trans);
    if (!trans) return false;
    g_object_set(trans, "direction", to_gst(direction), nullptr);
    gst_object_unref(trans);
    return true;
  }

  bool has_video_transceiver() const override {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &trans);
    if (!trans) return false;
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(trans, "kind", &kind, nullptr);
    gst_object_unref(trans);
    return kind == GST_WEBRTC_KIND_VIDEO || has_video_;
  }

  void set_video_sink(std::shared_ptr<VideoFrameSink> sink) override {
    std::lock_guard lock(core_->sink_mutex);
    core_->video_sink = std::move(sink);
  }

  void set_video_decoder_factory(VideoDecoderFactory* factory, std::shared_ptr<ReceiveTimeline> timeline) override {
    std::lock_guard lock(core_->sink_mutex);
    core_->decoder_factory = factory;
    core_->timeline = std::move(timeline);
  }

  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, const DataChannelInit& init) override {
    GstStructure* opts =
        gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
    if (init.max_retransmits >= 0)
      gst_structure_set(opts, "max-retransmits", G_TYPE_INT, init.max_retransmits, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &channel);
    gst_structure_free(opts);
    if (!channel) return nullptr;
    auto wrapper = std::make_shared<GstDataChannel>(channel, runner_);
    core_->add_channel(wrapper->channel_core());
    return wrapper;
  }

  void create_offer(bool, DescriptionCallback done) override { create("create-offer", "offer", std::move(done)); }
  // webrtcbin lists an answer's BUNDLE group in section order, so an offer that tagged another
  // section than its first would get an answer naming another tag; the group is put in order.
  void create_answer(DescriptionCallback done) override {
    const std::string offer = description_text("remote-description");
    create("create-answer", "answer",
           [offer, done = std::move(done)](std::optional<SessionDescription> d, TransportError error) {
             if (d) d->sdp = tag_answer_bundles_as_offered(d->sdp, offer);
             done(std::move(d), std::move(error));
           });
  }

  void set_local_description(const SessionDescription& d, DoneCallback done) override {
    if (carries_media(d.sdp)) core_->threads->carry_media();
    apply("set-local-description", d, std::move(done));
  }
  void set_remote_description(const SessionDescription& d, DoneCallback done) override {
    // Before the branches below start threads of their own.
    if (carries_media(d.sdp)) core_->threads->carry_media();
    if (d.type == SdpType::Offer && has_video_) prepare_video(d.sdp);
    if (d.type == SdpType::Offer && audio_blocks_ && !audio_) link_audio(d.sdp);
    apply("set-remote-description", d, std::move(done));
  }

  bool parse_description(const std::string& sdp) const override {
    // GStreamer's parser accepts nearly anything: require the session lines and "x=" framing too.
    if (sdp.rfind("v=0\r\n", 0) != 0 || sdp.find("\r\no=") == std::string::npos ||
        sdp.find("\r\ns=") == std::string::npos)
      return false;
    size_t pos = 0;
    while (pos < sdp.size()) {
      size_t end = sdp.find("\r\n", pos);
      if (end == std::string::npos) return false;
      if (end - pos < 2 || sdp[pos] < 'a' || sdp[pos] > 'z' || sdp[pos + 1] != '=') return false;
      pos = end + 2;
    }
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    gst_sdp_message_free(msg);
    return true;
  }

  TransportError add_ice_candidate(const IceCandidate& c) override {
    int32_t mline = c.sdp_mline_index;
    std::string remote = description_text("remote-description");
    if (!c.sdp_mid.empty()) {
      if (auto found = sdp_mline_for_mid(remote, c.sdp_mid)) mline = *found;
    }
    if (mline < 0) return {1, "bad mline"};
    std::string text = c.candidate.rfind("a=", 0) == 0 ? c.candidate.substr(2) : c.candidate;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mline), text.c_str());
    return {};
  }

  SignalingState signaling_state() const override {
    GstWebRTCSignalingState s = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(webrtc_, "signaling-state", &s, nullptr);
    switch (s) {
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
        return SignalingState::HaveLocalOffer;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
        return SignalingState::HaveRemoteOffer;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
        return SignalingState::HaveLocalPranswer;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
        return SignalingState::HaveRemotePranswer;
      case GST_WEBRTC_SIGNALING_STATE_CLOSED:
        return SignalingState::Closed;
      default:
        return SignalingState::Stable;
    }
  }

  // webrtcbin takes one STUN server (the list's first) and any number of TURN servers, each as a
  // URI with its credentials percent-escaped in the user part. It has no knob of the engine's
  // tuning: that is said once per process.
  bool set_configuration(const TransportConfig& config) override {
    static std::once_flag tuning_once;
    if (config.tuning.applied)
      std::call_once(tuning_once, [] {
        transport_log.info(
            "rtc_ice_tuning_unavailable fields=continual_gathering_policy,turn_port_prune_policy,"
            "presume_writable_when_fully_relayed,enable_ice_renomination,vpn_preference,vpn_list");
      });
    bool stun_set = false;
    size_t stun_unused = 0;
    for (const auto& server : config.ice_servers) {
      for (const auto& url : server.urls) {
        if (url.rfind("stun:", 0) == 0 && stun_set) {
          ++stun_unused;
        } else if (url.rfind("stun:", 0) == 0) {
          std::string u = "stun://" + url.substr(5);
          g_object_set(webrtc_, "stun-server", u.c_str(), nullptr);
          stun_set = true;
        } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
          const bool tls = url.rfind("turns:", 0) == 0;
          gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
          gchar* pass = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
          std::string u = std::string(tls ? "turns://" : "turn://") + user + ":" + pass + "@" + url.substr(tls ? 6 : 5);
          g_free(user);
          g_free(pass);
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", u.c_str(), &ok);
          if (!ok) {
            transport_log.error("rtc_ice_server_refused kind=%s", tls ? "turns" : "turn");
            return false;
          }
          uses_turn_ = true;
          turn_protocol_ = tls ? "tls" : url.find("transport=tcp") != std::string::npos ? "tcp" : "udp";
        }
      }
    }
    if (stun_unused > 0) transport_log.info("rtc_ice_stun_unused count=%zu", stun_unused);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", config.relay_only ? "relay" : "all");
    return true;
  }

  // webrtcbin 1.22 ignores the ICE-restart offer option; recovery has to rebuild the transport.
  bool restart_ice() override { return false; }
  // webrtcbin 1.22 refuses rollback descriptions.
  bool can_rollback() const override { return false; }

  // webrtcbin's report comes on its own thread; it is finished on the runner with the agent's
  // selected pair and this transport's own counters.
  void get_stats(std::function<void(StatsReport)> done) override {
    if (!webrtc_) return;
    auto core = core_;
    GstPromise* promise = make_promise(core, [this, core, done](GstPromise* p) {
      std::shared_ptr<GstStructure> copy;
      if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
        if (const GstStructure* reply = gst_promise_get_reply(p))
          copy.reset(gst_structure_copy(reply), gst_structure_free);
      core->post([this, core, done, copy] {
        if (core->alive_now()) done(finish_report(copy.get()));
      });
    });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  void note_control_round_trip(double seconds) override {
    if (std::isfinite(seconds) && seconds > 0) control_rtt_s_ = seconds;
  }

  TransportError set_bitrate(const BitrateSettings& settings) override {
    if (!pipeline_) return {1, "closed"};
    if ((settings.start_bps && *settings.start_bps < 0) || (settings.max_bps && *settings.max_bps <= 0))
      return {2, "invalid bitrate"};
    estimator_.set_limits(settings.start_bps ? static_cast<uint32_t>(*settings.start_bps) : 0,
                          settings.max_bps ? static_cast<uint32_t>(*settings.max_bps) : 0);
    if (settings.max_bps) connection_max_bps_ = static_cast<uint32_t>(*settings.max_bps);
    apply_rates();
    return {};
  }

  bool has_video_sender() const override { return pay_ != nullptr; }

  TransportError set_video_send_parameters(const VideoSendParameters& parameters) override {
    if (!pipeline_ || !pay_) return {1, "no video sender"};
    send_parameters_ = parameters;
    apply_rates();
    return {};
  }

  bool add_audio_source(std::shared_ptr<AudioBlockBuffer> captured) override {
    if (!captured || !pipeline_) return false;
    for (const char* name : {"appsrc", "audioconvert", "opusenc", "rtpopuspay", "queue"})
      if (!has_element(name)) return false;
    audio_blocks_ = std::move(captured);
    return true;
  }

  void set_audio_playout(std::shared_ptr<AudioBlockBuffer> playout) override {
    std::lock_guard lock(core_->sink_mutex);
    core_->playout = std::move(playout);
  }

  void close() override {
    if (!pipeline_) return;
    core_->kill();
    core_->observer = nullptr;
    core_->on_route_event = nullptr;
    {
      std::lock_guard lock(core_->sink_mutex);
      core_->video_sink.reset();
      core_->playout.reset();
    }
    if (source_) source_->set_sink(nullptr);
    // The capture side may be pushing a block right now; after this no block reaches the encoder.
    if (audio_) audio_->close();
    // The encoder thread ends before the pipeline it pushes into stops.
    encode_queue_.reset();
    if (uses_turn_) release_turn_allocations();
    stop_sctp_traffic();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (gulong id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    if (ice_transport_) {
      g_signal_handler_disconnect(ice_transport_, pair_handler_);
      gst_object_unref(ice_transport_);
      ice_transport_ = nullptr;
    }
    if (rtp_bin_) gst_object_unref(rtp_bin_);
    rtp_bin_ = nullptr;
    raw_encoder_ = nullptr;
    if (appsrc_) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
    if (video_transceiver_) gst_object_unref(video_transceiver_);
    video_transceiver_ = nullptr;
    pay_ = nullptr;
    gst_object_unref(pipeline_);
    core_->pipeline = nullptr;
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }

  // Nothing the peer still sends reaches the SCTP decoder from here on, and nothing waits to be
  // sent in the SCTP encoder. While the pipeline stops, a message on a stream without a pad makes
  // the decoder add one it can no longer activate, and GStreamer 1.22 then aborts the process.
  // The decoder's stream lock waits out a packet in flight.
  void stop_sctp_traffic() {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
      switch (gst_iterator_next(elements, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          const char* name = association_element(GST_OBJECT(element));
          GstPad* sink =
              name && std::strcmp(name, "sctpdec") == 0 ? gst_element_get_static_pad(element, "sink") : nullptr;
          if (sink) {
            gst_pad_add_probe(
                sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
            GST_PAD_STREAM_LOCK(sink);
            GST_PAD_STREAM_UNLOCK(sink);
            gst_object_unref(sink);
          }
          // A channel's send waits inside the SCTP encoder for room in the association, which
          // never comes once the peer is gone, and the pipeline cannot stop while it waits:
          // flushing its pads ends the wait at once.
          if (name && std::strcmp(name, "sctpenc") == 0)
            gst_element_foreach_sink_pad(
                element,
                +[](GstElement*, GstPad* pad, gpointer) -> gboolean {
                  gst_pad_send_event(pad, gst_event_new_flush_start());
                  return TRUE;
                },
                nullptr);
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(elements);
          break;
        default:
          more = false;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }

  // A relay keeps an allocation until it expires unless told: asked to close, libnice sends each
  // TURN server a refresh of lifetime 0 and answers in the calling thread's context, which is
  // run here until it does, within a bound. Nothing waits on it after the bound.
  void release_turn_allocations() {
    GstObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent) return;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool released = false, late = false;
    nice_agent_close_async(
        NICE_AGENT(agent), +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; },
        &released);
    GSource* bound = g_timeout_source_new(kTurnReleaseMs);
    g_source_set_callback(
        bound,
        +[](gpointer over) -> gboolean {
          *static_cast<bool*>(over) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(bound, context);
    while (!released && !late) g_main_context_iteration(context, TRUE);
    g_source_destroy(bound);
    g_source_unref(bound);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(agent);
    if (!released) transport_log.warning("rtc_turn_release_timeout bound_ms=%u", kTurnReleaseMs);
  }

  // The offered format the video source will be sent in: the first local format (in preference
  // order) the offer carries at a dynamic payload type, which is all rtph264pay produces; a format
  // already on the wire is kept while the offer still carries it.
  std::optional<SdpPayloadFormat> sendable_format(const std::string& offer) const {
    return choose_video_format(offer, video_formats_, video_payload_type_);
  }

  // Codec preferences naming exactly the offered format, so the answer keeps its payload type and
  // states the profile (values go in typed, never through caps text).
  GstCaps* preferences_for(const SdpPayloadFormat& f) const {
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT,
                                        90000, "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT,
                                        static_cast<int>(*parse_u64(f.payload_type)), nullptr);
    // webrtcbin answers with the extension only when the preferences name it.
    if (twcc_id_)
      gst_caps_set_simple(caps, ("extmap-" + std::to_string(*twcc_id_)).c_str(), G_TYPE_STRING, kTwccUri, nullptr);
    for (const auto& [key, value] : f.format.parameters) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (k == "profile-level-id" || k == "packetization-mode")
        gst_caps_set_simple(caps, k.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    return caps;
  }

  void prepare_video(const std::string& offer) {
    if (!pay_) twcc_id_ = offered_extension(offer, "video", kTwccUri);
    const auto format = sendable_format(offer);
    if (!format) {
      transport_log.warning("rtc_video_format_unmatched");
      return;
    }
    if (!pay_) {
      if (!link_video(*format)) transport_log.error("rtc_gst_error source=%s", "video_branch");
      return;
    }
    if (format->payload_type == video_payload_type_) return;
    // A renegotiation moved the format to another payload type.
    GstCaps* prefs = preferences_for(*format);
    g_object_set(video_transceiver_, "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    g_object_set(pay_, "pt", static_cast<guint>(*parse_u64(format->payload_type)), nullptr);
    video_payload_type_ = format->payload_type;
  }

  // With an encoder of the host's factory: access units -> appsrc -> rtph264pay; else raw
  // pictures -> appsrc -> videoconvert -> encoder -> constrained-baseline H.264 -> rtph264pay.
  // Either branch goes to its own sendonly transceiver on the offered payload type.
  bool link_video(const SdpPayloadFormat& format) {
    if (encoder_factory_) {
      if (auto encoder = encoder_factory_->create(format.format)) return link_encoded_video(format, std::move(encoder));
    }
    return link_raw_video(format);
  }

  // Elements joining a playing pipeline start from the sink end: a source started first pushes
  // into a peer that is not active yet, gets "flushing" back and pauses its task for good, so the
  // branch never sends a picture.
  template <size_t N>
  static void start_downstream_first(GstElement* (&chain)[N]) {
    for (size_t i = N; i-- > 0;) gst_element_sync_state_with_parent(chain[i]);
  }

  bool link_encoded_video(const SdpPayloadFormat& format, std::unique_ptr<VideoEncoder> encoder) {
    GstElement* chain[] = {gst_element_factory_make("appsrc", nullptr), gst_element_factory_make("rtph264pay", nullptr),
                           make_send_queue(core_->video_send_delay)};
    for (GstElement* e : chain)
      if (!e) {
        for (GstElement* made : chain)
          if (made) gst_object_unref(gst_object_ref_sink(made));
        return false;
      }
    auto [src, pay, send_queue] = chain;
    // The encoders of the host's factory write constrained baseline at the offered level (the
    // payloader takes only what the transceiver's preferences allow).
    const auto offered = format.format.parameters.find("profile-level-id");
    const std::string level = h264_caps_level(
        offered == format.format.parameters.end() ? std::nullopt : std::optional<std::string_view>(offered->second));
    const std::string caps_text =
        "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)" + level;
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    g_object_set(src, "caps", caps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "max-buffers",
                 guint64(8), "block", FALSE, nullptr);
    gst_caps_unref(caps);
    // The parameter sets go once at the head of each key frame (below), not before each slice.
    g_object_set(pay, "config-interval", 0, "pt", static_cast<guint>(*parse_u64(format.payload_type)), nullptr);
    add_twcc_extension(pay);
    gst_bin_add_many(GST_BIN(pipeline_), src, pay, send_queue, nullptr);
    if (!gst_element_link_many(src, pay, send_queue, nullptr) || !attach_payloader(format, pay, send_queue))
      return false;
    start_downstream_first(chain);

    GstElement* appsrc = GST_ELEMENT(gst_object_ref(src));
    appsrc_ = appsrc;
    VideoEncoderSettings settings;
    settings.width = source_->width();
    settings.height = source_->height();
    settings.max_fps = static_cast<uint32_t>(source_->fps() > 0 ? source_->fps() : 30);
    settings.start_bitrate_kbps = estimator_.start_bps() / 1000;
    encode_queue_ = std::make_shared<VideoEncodeQueue>(
        std::move(encoder), settings, [appsrc, sets = H264ParameterSets()](const EncodedImage& image) mutable {
          const auto [data, size] = sets.carry(image.data, image.size, image.key_frame);
          GstBuffer* buffer = gst_buffer_new_memdup(data, size);
          if (!image.key_frame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
          return gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) == GST_FLOW_OK;
        });
    // Picture loss: rtph264pay turns the peer's PLI into an upstream force-key-unit event.
    GstPad* src_pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(
        src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          const GstStructure* st = event ? gst_event_get_structure(event) : nullptr;
          if (st && gst_structure_has_name(st, "GstForceKeyUnit"))
            if (auto queue = static_cast<std::weak_ptr<VideoEncodeQueue>*>(data)->lock()) queue->request_key_frame();
          return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<VideoEncodeQueue>(encode_queue_),
        [](gpointer data) { delete static_cast<std::weak_ptr<VideoEncodeQueue>*>(data); });
    gst_object_unref(src_pad);
    // As a WebRTC sender does, the encoder starts with the first frame once the peer is
    // reachable: its initialisation (and any failure of it) comes after the connection.
    std::weak_ptr<VideoEncodeQueue> queue = encode_queue_;
    std::weak_ptr<TransportCore> core = core_;
    source_->set_sink([queue, core](const VideoFrame& frame) {
      auto c = core.lock();
      if (!c || !c->media_connected) return;
      if (auto q = queue.lock()) q->push(frame);
    });
    applied_bps_ = 0;
    apply_rates();
    return true;
  }

  // Transport-wide sequence numbers on every packet, when the offer asked for them: the peer's
  // feedback on them is what the send-rate estimate runs on.
  void add_twcc_extension(GstElement* pay) const {
    if (!twcc_id_) return;
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTwccUri);
    if (!ext) {
      transport_log.warning("rtc_twcc_unavailable reason=%s", "extension");
      return;
    }
    gst_rtp_header_extension_set_id(ext, static_cast<guint>(*twcc_id_));
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }

  // Puts the payloader on a new sendonly transceiver whose preferences name exactly `format`.
  bool attach_payloader(const SdpPayloadFormat& format, GstElement* pay, GstElement* tail) {
    GstPadTemplate* templ = gst_element_get_pad_template(webrtc_, "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, nullptr);
    if (!sink) return false;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (!trans) {
      gst_object_unref(sink);
      return false;
    }
    GstCaps* prefs = preferences_for(format);
    g_object_set(trans, "codec-preferences", prefs, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 nullptr);
    gst_caps_unref(prefs);
    if (video_transceiver_) gst_object_unref(video_transceiver_);
    video_transceiver_ = trans;
    GstPad* tail_src = gst_element_get_static_pad(tail, "src");
    const bool linked = gst_pad_link(tail_src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(tail_src);
    gst_object_unref(sink);
    if (!linked) return false;
    watch_key_frames(pay, core_);
    pay_ = pay;
    video_payload_type_ = format.payload_type;
    return true;
  }

  // The peer's picture-loss requests as the payloader passes them to the encoder, and the key
  // frame that answers each, with the delta frames sent in between: the sign that a viewer's
  // request was honoured (a periodic key frame rarely comes that soon).
  struct KeyFrameWatch {
    std::atomic<bool> requested{false};
    std::atomic<uint32_t> deltas{0};
    std::weak_ptr<TransportCore> core;
  };
  static void watch_key_frames(GstElement* pay, const std::shared_ptr<TransportCore>& core) {
    GstPad* pay_sink = gst_element_get_static_pad(pay, "sink");
    gst_pad_add_probe(
        pay_sink, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto& w = *static_cast<KeyFrameWatch*>(data);
          auto counted = w.core.lock();
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (!w.requested.load()) return GST_PAD_PROBE_OK;
            if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
              ++w.deltas;
            } else if (w.requested.exchange(false)) {
              transport_log.info("rtc_video_key_frame_sent deltas_after_request=%u", w.deltas.exchange(0));
            }
            return GST_PAD_PROBE_OK;
          }
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          const GstStructure* st = event ? gst_event_get_structure(event) : nullptr;
          if (st && gst_structure_has_name(st, "GstForceKeyUnit")) {
            transport_log.info("rtc_video_key_frame_request source=peer");
            if (counted) ++counted->pli_count;
            if (!w.requested.exchange(true)) w.deltas = 0;
          }
          return GST_PAD_PROBE_OK;
        },
        new KeyFrameWatch{{}, {}, core}, [](gpointer data) { delete static_cast<KeyFrameWatch*>(data); });
    gst_object_unref(pay_sink);
  }

  bool link_raw_video(const SdpPayloadFormat& format) {
    const char* encoder_name = has_element("openh264enc") ? "openh264enc" : "x264enc";
    GstElement* chain[] = {
        gst_element_factory_make("appsrc", nullptr),     gst_element_factory_make("videoconvert", nullptr),
        gst_element_factory_make(encoder_name, nullptr), gst_element_factory_make("capsfilter", nullptr),
        gst_element_factory_make("rtph264pay", nullptr), make_send_queue(core_->video_send_delay)};
    for (GstElement* e : chain)
      if (!e) {
        for (GstElement* made : chain)
          if (made) gst_object_unref(gst_object_ref_sink(made));
        return false;
      }
    auto [src, convert, encoder, encoded_caps, pay, queue] = chain;
    std::string raw = "video/x-raw,format=I420,width=" + std::to_string(source_->width()) +
                      ",height=" + std::to_string(source_->height()) + ",framerate=" + std::to_string(source_->fps()) +
                      "/1";
    GstCaps* raw_caps = gst_caps_from_string(raw.c_str());
    g_object_set(src, "caps", raw_caps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "max-buffers",
                 guint64(4), "block", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    gst_caps_unref(raw_caps);
    if (std::strcmp(encoder_name, "openh264enc") == 0) {
      set_if_present(encoder, "usage-type", "screen");
      set_if_present(encoder, "complexity", "low");
      set_if_present(encoder, "gop-size", "30");
      set_if_present(encoder, "bitrate", "4000000");
    } else {
      gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
      gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
      g_object_set(encoder, "key-int-max", 30u, "bitrate", 4000u, nullptr);
    }
    // A constrained-baseline stream is a valid stream of every profile this backend matches.
    GstCaps* h264_caps = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
    g_object_set(encoded_caps, "caps", h264_caps, nullptr);
    gst_caps_unref(h264_caps);
    g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(*parse_u64(format.payload_type)), nullptr);
    add_twcc_extension(pay);
    gst_bin_add_many(GST_BIN(pipeline_), src, convert, encoder, encoded_caps, pay, queue, nullptr);
    if (!gst_element_link_many(src, convert, encoder, encoded_caps, pay, queue, nullptr)) return false;
    if (!attach_payloader(format, pay, queue)) return false;
    start_downstream_first(chain);
    raw_encoder_ = encoder;
    raw_encoder_kbps_ = std::strcmp(encoder_name, "x264enc") == 0;
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(
        encoded, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          if (auto core = static_cast<std::weak_ptr<TransportCore>*>(data)->lock()) ++core->raw_frames_encoded;
          return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<TransportCore>(core_),
        [](gpointer data) { delete static_cast<std::weak_ptr<TransportCore>*>(data); });
    gst_object_unref(encoded);

    GstElement* appsrc = GST_ELEMENT(gst_object_ref(src));
    source_->set_sink([appsrc](const VideoFrame& frame) {
      GstBuffer* buffer = gst_buffer_new_memdup(frame.data, frame.size);
      gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    });
    appsrc_ = appsrc;
    transport_log.info("rtc_video_branch encoder=%s", encoder_name);
    applied_bps_ = 0;
    apply_rates();
    return true;
  }

  // ---- statistics, send rate, audio --------------------------------------------------------------

  // Frames per second of a count, over windows of at least half a second.
  struct RateWindow {
    int64_t since_us = 0;
    uint64_t since_count = 0;
    double fps = 0;
    double update(uint64_t count, int64_t now_us) {
      if (since_us == 0 || count < since_count) {
        since_us = now_us;
        since_count = count;
      } else if (now_us - since_us >= 500000) {
        fps = static_cast<double>(count - since_count) * 1e6 / static_cast<double>(now_us - since_us);
        since_us = now_us;
        since_count = count;
      }
      return fps;
    }
  };

  StatsReport finish_report(const GstStructure* webrtc) {
    const int64_t now_us = std::max<int64_t>(g_get_monotonic_time(), last_report_us_ + 1);
    last_report_us_ = now_us;
    refresh_selected_pair();
    TransportFigures f;
    f.timestamp_us = now_us;
    f.connected = core_->last_state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    f.pair = last_pair_;
    f.control_rtt_s = control_rtt_s_;
    if (pay_) {
      VideoSendFigures v;
      v.frames_encoded = encode_queue_ ? encode_queue_->frames_encoded() : core_->raw_frames_encoded.load();
      v.target_bps = target_bitrate();
      v.pli_count = core_->pli_count;
      std::tie(v.packet_send_delay_s, v.packets_timed) = core_->video_send_delay->read();
      // The size sent is the encoder's: the host's encoders scale what they are given.
      const VideoSize sent =
          encode_queue_ ? encode_queue_->output_size() : VideoSize{source_->width(), source_->height()};
      v.width = sent.width;
      v.height = sent.height;
      v.fps = send_rate_.update(v.frames_encoded, now_us);
      f.video_send = v;
      if (const auto format = sendable_format(description_text("remote-description"))) {
        for (const auto& [key, value] : format->format.parameters)
          f.video_fmtp += (f.video_fmtp.empty() ? "" : ";") + key + "=" + value;
      }
    }
    if (audio_) {
      AudioSendFigures a;
      std::tie(a.packet_send_delay_s, a.packets_timed) = core_->audio_send_delay->read();
      f.audio_send = a;
    }
    ReceiveFigures video, audio;
    {
      std::lock_guard lock(core_->jitter_mutex);
      for (const auto& w : core_->jitter_watches) {
        std::lock_guard hold(w->mutex);
        if (w->kind < 0) continue;
        ReceiveFigures& r = w->kind == 1 ? video : audio;
        r.jitter_buffer_delay_s += w->delay_s;
        r.jitter_buffer_emitted += w->emitted;
      }
    }
    const double target_s = kJitterLatencyMs / 1000.0;
    video.jitter_buffer_target_delay_s = target_s * static_cast<double>(video.jitter_buffer_emitted);
    audio.jitter_buffer_target_delay_s = target_s * static_cast<double>(audio.jitter_buffer_emitted);
    video.frames_decoded = core_->frames_decoded;
    video.width = core_->decoded_width;
    video.height = core_->decoded_height;
    video.fps = receive_rate_.update(video.frames_decoded, now_us);
    f.video_receive = video;
    f.audio_receive = audio;

    StatsReport report = build_stats_report(webrtc, f);
    if (pay_) update_estimate(report, now_us);
    if (estimator_.has_data())
      for (auto& o : report.objects)
        if (o.type == "candidate-pair")
          o.members["availableOutgoingBitrate"] = static_cast<double>(estimator_.estimate_bps());
    return report;
  }

  // Transport-wide feedback when the peer gives it; else the receiver reports' loss (taken once
  // per new report) and the send rate measured here.
  void update_estimate(const StatsReport& report, int64_t now_us) {
    CongestionSample c;
    c.now_ms = now_us / 1000;
    const TwccFigures twcc = read_twcc();
    if (twcc.loss || twcc.delay_gradient_ms) {
      c.loss = twcc_loss_.add(c.now_ms, twcc.packets_sent, twcc.packets_lost);
      c.delay_gradient_ms = twcc.delay_gradient_ms;
      c.send_bps = twcc.send_bps;
      if (!twcc_logged_) transport_log.info("rtc_send_estimate source=%s", "twcc");
      twcc_logged_ = true;
    } else if (const StatsObject* rr = report.first("remote-inbound-rtp", "video")) {
      const std::string signature = std::to_string(rr->number("fractionLost").value_or(-1)) + "/" +
                                    std::to_string(rr->integer("packetsLost").value_or(-1)) + "/" +
                                    std::to_string(rr->number("jitter").value_or(-1));
      if (signature != last_receiver_report_ && rr->has("fractionLost")) c.loss = rr->number("fractionLost");
      last_receiver_report_ = signature;
      if (const StatsObject* out = report.first("outbound-rtp", "video"))
        if (auto bytes = out->unsigned_integer("bytesSent")) {
          if (last_bytes_us_ > 0 && now_us > last_bytes_us_ && *bytes >= last_bytes_sent_)
            c.send_bps =
                static_cast<double>(*bytes - last_bytes_sent_) * 8e6 / static_cast<double>(now_us - last_bytes_us_);
          last_bytes_sent_ = *bytes;
          last_bytes_us_ = now_us;
        }
    }
    estimator_.update(c);
    apply_rates();
  }

  TwccFigures read_twcc() {
    if (!rtp_bin_) return {};
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtp_bin_, "get-session", 0u, &session);
    if (!session) return {};
    GstStructure* st = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "twcc-stats"))
      g_object_get(session, "twcc-stats", &st, nullptr);
    gst_object_unref(session);
    TwccFigures out = read_twcc_stats(st);
    if (st) gst_structure_free(st);
    return out;
  }

  uint32_t target_bitrate() const {
    if (encode_queue_) return encode_queue_->target_bitrate();
    if (!raw_encoder_) return 0;
    guint rate = 0;
    g_object_get(raw_encoder_, "bitrate", &rate, nullptr);
    return raw_encoder_kbps_ ? rate * 1000 : rate;
  }

  // The encoder follows the smallest of the sender's limit, the connection's limit and the
  // estimate (the start rate until there is one).
  void apply_rates() {
    if (!pay_) return;
    uint32_t rate = std::min(estimator_.estimate_bps(), connection_max_bps_);
    if (send_parameters_.max_bitrate_bps > 0) rate = std::min(rate, send_parameters_.max_bitrate_bps);
    const double fps = send_parameters_.max_fps > 0 ? send_parameters_.max_fps : std::max(source_->fps(), 1);
    if (rate == applied_bps_ && fps == applied_fps_) return;
    applied_bps_ = rate;
    applied_fps_ = fps;
    if (encode_queue_)
      encode_queue_->set_rates(rate, fps);
    else if (raw_encoder_)
      g_object_set(raw_encoder_, "bitrate",
                   raw_encoder_kbps_ ? std::max(rate / 1000, 1u) : std::min(rate, kRawMaxBitrate), nullptr);
  }

  void watch_rtp_bin() {
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (!rtp_bin_ && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(e);
      if (factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpbin") == 0)
        rtp_bin_ = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (!rtp_bin_) {
      transport_log.warning("rtc_stats_unavailable part=%s", "rtpbin");
      return;
    }
    // webrtcbin makes its sessions inside rtpbin when a description is applied.
    connect(
        rtp_bin_, "element-added",
        +[](GstBin*, GstElement* element, gpointer) {
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpsession") == 0)
            space_rtcp(element);
        },
        core_);
    connect(
        rtp_bin_, "new-jitterbuffer",
        +[](GstElement*, GstElement* jitterbuffer, guint, guint, gpointer d) {
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          auto watch = std::make_shared<JitterWatch>();
          watch_jitter_buffer(jitterbuffer, watch);
          std::lock_guard lock(core->jitter_mutex);
          core->jitter_watches.push_back(std::move(watch));
        },
        core_);
  }

  // The ICE transport under the bundle, and its selected-pair signal, once negotiation made it.
  GstWebRTCICETransport* ice_transport() {
    if (ice_transport_ || !webrtc_) return ice_transport_;
    GstWebRTCDTLSTransport* dtls = nullptr;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &trans);
    if (trans) {
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(trans, "sender", &sender, nullptr);
      if (sender) {
        g_object_get(sender, "transport", &dtls, nullptr);
        gst_object_unref(sender);
      }
      gst_object_unref(trans);
    }
    if (!dtls) {
      GstWebRTCSCTPTransport* sctp = nullptr;
      g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
      if (sctp) {
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
      }
    }
    if (!dtls) return nullptr;
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    gst_object_unref(dtls);
    if (!ice) return nullptr;
    ice_transport_ = ice;
    pair_handler_ = connect(
        ice, "on-selected-candidate-pair-change",
        +[](GstWebRTCICETransport*, gpointer d) {
          hand_over_fence();
          auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
          core->post([core] {
            if (core->alive_now() && core->on_route_event) core->on_route_event();
          });
        },
        core_);
    return ice_transport_;
  }

  std::optional<SelectedPairInfo> selected_pair() {
    GstWebRTCICETransport* transport = ice_transport();
    if (!transport || !g_object_class_find_property(G_OBJECT_GET_CLASS(transport), "stream")) return std::nullopt;
    GstWebRTCICEStream* stream = nullptr;
    g_object_get(transport, "stream", &stream, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    std::optional<SelectedPairInfo> out;
    GstWebRTCICECandidateStats *local = nullptr, *remote = nullptr;
    if (stream && ice && gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote) && local && remote) {
      auto info = [](const GstWebRTCICECandidateStats* c) {
        IceCandidateInfo i;
        i.type = c->type ? c->type : "";
        i.address = c->ipaddr ? c->ipaddr : "";
        i.port = c->port;
        i.protocol = c->proto ? c->proto : "";
        i.relay_protocol = c->relay_proto ? c->relay_proto : "";
        return i;
      };
      out = SelectedPairInfo{info(local), info(remote)};
      // webrtcbin 1.22 names no relay protocol ("none"): it is the way to the TURN servers given.
      if (out->local.type == "relay" && (out->local.relay_protocol.empty() || out->local.relay_protocol == "none"))
        out->local.relay_protocol = turn_protocol_;
    }
    if (local) gst_webrtc_ice_candidate_stats_free(local);
    if (remote) gst_webrtc_ice_candidate_stats_free(remote);
    if (ice) gst_object_unref(ice);
    if (stream) gst_object_unref(stream);
    return out;
  }

  void refresh_selected_pair() {
    if (!webrtc_) return;
    auto pair = selected_pair();
    if (!pair || (last_pair_ && *last_pair_ == *pair)) return;
    last_pair_ = pair;
    if (core_->observer) core_->observer->on_selected_pair(to_selected_pair(*pair));
  }

  // Captured blocks -> Opus in 10 ms frames at 128 kbit/s -> a sendonly transceiver on the
  // offer's Opus payload type.
  void link_audio(const std::string& offer) {
    const auto pt = offered_opus(offer);
    if (!pt) {
      transport_log.warning("rtc_audio_format_unmatched");
      return;
    }
    GstElement* chain[] = {gst_element_factory_make("appsrc", nullptr),
                           gst_element_factory_make("audioconvert", nullptr),
                           gst_element_factory_make("opusenc", nullptr),
                           gst_element_factory_make("rtpopuspay", nullptr), make_send_queue(core_->audio_send_delay)};
    for (GstElement* e : chain)
      if (!e) {
        for (GstElement* made : chain)
          if (made) gst_object_unref(gst_object_ref_sink(made));
        transport_log.error("rtc_gst_error source=%s", "audio_branch");
        return;
      }
    auto [src, convert, encoder, pay, queue] = chain;
    GstCaps* pcm = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
    // At most 200 ms waits in the source; a full one drops the block (the capture never waits).
    g_object_set(src, "caps", pcm, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "max-bytes", guint64(AudioBlockBuffer::kRate / 5 * AudioBlockBuffer::kChannels * sizeof(int16_t)),
                 nullptr);
    gst_caps_unref(pcm);
    g_object_set(encoder, "bitrate", kAudioBitrate, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", "10");
    gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "restricted-lowdelay");
    g_object_set(pay, "pt", static_cast<guint>(*pt), nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), src, convert, encoder, pay, queue, nullptr);
    if (!gst_element_link_many(src, convert, encoder, pay, queue, nullptr)) {
      transport_log.error("rtc_gst_error source=%s", "audio_branch");
      return;
    }
    GstPadTemplate* templ = gst_element_get_pad_template(webrtc_, "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, nullptr);
    if (!sink) return;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      GstCaps* prefs =
          gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "clock-rate", G_TYPE_INT, 48000,
                              "encoding-name", G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, *pt, nullptr);
      g_object_set(trans, "codec-preferences", prefs, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   nullptr);
      gst_caps_unref(prefs);
      gst_object_unref(trans);
    }
    GstPad* queue_src = gst_element_get_static_pad(queue, "src");
    const bool linked = gst_pad_link(queue_src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(queue_src);
    gst_object_unref(sink);
    if (!linked) {
      transport_log.error("rtc_gst_error source=%s", "audio_branch");
      return;
    }
    start_downstream_first(chain);
    audio_ = std::make_shared<AudioSendBranch>();
    audio_->appsrc = GST_ELEMENT(gst_object_ref(src));
    audio_->blocks = audio_blocks_;
    std::weak_ptr<AudioSendBranch> branch = audio_;
    audio_blocks_->set_listener([branch] {
      if (auto b = branch.lock()) b->drain();
    });
  }

  // Local candidates get their sdpMid from the local description (webrtcbin reports the index only).
  static void local_candidate(const std::shared_ptr<TransportCore>& core, guint mline, const std::string& text) {
    if (!core->observer || !core->pipeline) return;
    IceCandidate c;
    c.sdp_mline_index = static_cast<int32_t>(mline);
    c.candidate = text;
    if (auto mid = sdp_mid_for_mline(local_sdp_of(core), c.sdp_mline_index)) c.sdp_mid = *mid;
    core->observer->on_ice_candidate(c);
  }

 private:
  static GstElement* webrtc_of(const std::shared_ptr<TransportCore>& core) {
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(core->pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement* e = GST_ELEMENT(g_value_get_object(&item));
      if (std::strcmp(G_OBJECT_TYPE_NAME(e), "GstWebRTCBin") == 0) found = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  }

  static std::string local_sdp_of(const std::shared_ptr<TransportCore>& core) {
    GstElement* webrtc = webrtc_of(core);
    if (!webrtc) return {};
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    std::string text = sdp_to_text(desc);
    if (desc) gst_webrtc_session_description_free(desc);
    gst_object_unref(webrtc);
    return text;
  }

  static void connection_changed(const std::shared_ptr<TransportCore>& core) {
    if (!core->observer || !core->pipeline) return;
    GstElement* webrtc = webrtc_of(core);
    if (!webrtc) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    gst_object_unref(webrtc);
    static_assert(GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED == 2 && GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED == 5);
    if (core->last_state == static_cast<int>(s)) return;
    core->last_state = static_cast<int>(s);
    core->media_connected = s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) sever_channels(core, "connection_failed");
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) sever_channels(core, "connection_closed");
    core->observer->on_connection_change(static_cast<PeerConnectionState>(s));
    if (core->alive_now() && core->on_route_event) core->on_route_event();
  }

  // The stream an RTP pad carries, as SDP names it (codec name and fmtp parameters).
  static SdpVideoFormat format_of(const GstStructure* s) {
    SdpVideoFormat format;
    if (const char* name = gst_structure_get_string(s, "encoding-name")) format.name = name;
    for (const char* key : {"profile-level-id", "packetization-mode", "level-asymmetry-allowed", "profile-id",
                            "tier-flag", "level-id", "tx-mode"})
      if (const char* value = gst_structure_get_string(s, key)) format.parameters[key] = value;
    // webrtcbin gives the H.264 profile by name instead of profile-level-id (the level aside).
    const char* profile = gst_structure_get_string(s, "profile");
    if (format.name == "H264" && profile && !format.parameters.count("profile-level-id")) {
      static constexpr std::pair<const char*, const char*> kIds[] = {{"constrained-baseline", "42e01f"},
                                                                     {"baseline", "42001f"},
                                                                     {"main", "4d001f"},
                                                                     {"high", "64001f"},
                                                                     {"constrained-high", "640c1f"}};
      for (auto [name, id] : kIds)
        if (std::strcmp(profile, name) == 0) format.parameters["profile-level-id"] = id;
    }
    return format;
  }

  // What the access-unit branch shares with its pad probe and appsink: the decoder, and the RTP
  // time of each packet by the presentation time the jitter buffer gave it (the depayloader keeps
  // that time on the access unit it completes).
  // With the per-frame trace on, each access unit also reports when its last packet reached the
  // depayloader (out of the jitter buffer), when it came out of the parser and when its decode
  // returned, on the monotonic clock.
  struct ReceiveBranch {
    struct Time {
      GstClockTime pts;
      uint32_t rtp;
      int64_t last_packet_us;
    };
    std::weak_ptr<TransportCore> core;
    std::unique_ptr<AccessUnitReceiver> receiver;
    std::atomic<bool> pictured{false};  // the decoder gave a picture
    std::mutex times_mutex;
    std::deque<Time> times;
    uint32_t last_rtp = 0;
    int64_t last_packet_us = 0;
    const bool trace = std::getenv("M1_WIN_TRACE") != nullptr;
    static constexpr size_t kTimes = 64;

    void note(GstBuffer* buffer) {
      uint8_t header[8];
      if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header || (header[0] >> 6) != 2) return;
      const uint32_t rtp = uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
      const int64_t now_us = trace ? g_get_monotonic_time() : 0;
      std::lock_guard lock(times_mutex);
      last_rtp = rtp;
      last_packet_us = now_us;
      if (!GST_BUFFER_PTS_IS_VALID(buffer)) return;
      if (!times.empty() && times.back().pts == GST_BUFFER_PTS(buffer)) {
        times.back().last_packet_us = now_us;
        return;
      }
      times.push_back({GST_BUFFER_PTS(buffer), rtp, now_us});
      if (times.size() > kTimes) times.pop_front();
    }
    Time time_of(GstBuffer* buffer) {
      std::lock_guard lock(times_mutex);
      if (GST_BUFFER_PTS_IS_VALID(buffer))
        for (auto it = times.rbegin(); it != times.rend(); ++it)
          if (it->pts == GST_BUFFER_PTS(buffer)) return *it;
      return {GST_CLOCK_TIME_NONE, last_rtp, last_packet_us};
    }
  };
  using BranchPtr = std::shared_ptr<ReceiveBranch>;

  // Picture loss at the viewer: an upstream force-key-unit, which the RTP session sends as PLI.
  static void request_key_frame(GstElement* appsink) {
    GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE,
                                        "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT, 0u, nullptr);
    gst_element_send_event(appsink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }

  // A stream whose first pictures never reached the decoder (lost before this side took packets
  // in, or held back on the way) stays black behind a still host screen, which sends nothing more
  // unless asked: until the first picture, a key frame is asked for once a second.
  struct FirstPictureWatch {
    std::weak_ptr<ReceiveBranch> branch;
    GWeakRef appsink;
  };
  static constexpr GstClockTime kFirstPictureWait = GST_SECOND;
  static void watch_first_picture(const BranchPtr& branch, GstElement* appsink) {
    auto* watch = new FirstPictureWatch{branch, {}};
    g_weak_ref_init(&watch->appsink, appsink);
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + kFirstPictureWait, kFirstPictureWait);
    hand_over_fence();
    gst_clock_id_wait_async(
        id,
        +[](GstClock*, GstClockTime, GstClockID id, gpointer data) -> gboolean {
          hand_over_fence();
          auto& w = *static_cast<FirstPictureWatch*>(data);
          auto branch = w.branch.lock();
          auto* sink = static_cast<GstElement*>(g_weak_ref_get(&w.appsink));
          if (branch && sink && !branch->pictured) {
            transport_log.info("rtc_video_picture_loss reason=no_first_picture");
            request_key_frame(sink);
          } else {
            gst_clock_id_unschedule(id);
          }
          if (sink) gst_object_unref(sink);
          return TRUE;
        },
        watch,
        +[](gpointer data) {
          hand_over_fence();
          auto* w = static_cast<FirstPictureWatch*>(data);
          g_weak_ref_clear(&w->appsink);
          delete w;
        });
    gst_clock_id_unref(id);
    gst_object_unref(clock);
  }

  // Received H.264 for a decoder of the viewer's factory: depayload and parse into whole
  // byte-stream access units, none dropped, decoded on the appsink's streaming thread.
  static bool link_access_units(const std::shared_ptr<TransportCore>& core, GstPad* pad,
                                std::unique_ptr<VideoDecoder> decoder, std::shared_ptr<ReceiveTimeline> timeline) {
    GstElement* chain[] = {
        gst_element_factory_make("rtph264depay", nullptr), gst_element_factory_make("h264parse", nullptr),
        gst_element_factory_make("capsfilter", nullptr), gst_element_factory_make("appsink", nullptr)};
    for (GstElement* e : chain)
      if (!e) {
        for (GstElement* made : chain)
          if (made) gst_object_unref(gst_object_ref_sink(made));
        return false;
      }
    auto [depay, parse, filter, sink] = chain;
    GstCaps* au = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", au, nullptr);
    gst_caps_unref(au);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers", 0u, "drop", FALSE, nullptr);

    auto branch = std::make_shared<ReceiveBranch>();
    branch->core = core;
    std::weak_ptr<TransportCore> weak = core;
    branch->receiver = std::make_unique<AccessUnitReceiver>(
        std::move(decoder), std::move(timeline),
        [weak, pictured = &branch->pictured](const VideoFrame& frame) -> int32_t {
          *pictured = true;
          auto c = weak.lock();
          if (!c) return 0;
          std::shared_ptr<VideoFrameSink> target;
          {
            std::lock_guard lock(c->sink_mutex);
            target = c->video_sink;
          }
          ++c->frames_decoded;
          c->decoded_width = frame.width;
          c->decoded_height = frame.height;
          if (target) target->on_frame(frame);
          return 0;
        },
        [appsink = chain[3]] {
          transport_log.info("rtc_video_picture_loss reason=decode_error");
          request_key_frame(appsink);
        });
    VideoDecoderSettings settings;
    settings.cores = 2;
    if (!branch->receiver->start(settings)) {
      for (GstElement* e : chain) gst_object_unref(gst_object_ref_sink(e));
      return false;
    }

    GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
    gst_pad_add_probe(
        depay_sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto& b = **static_cast<BranchPtr*>(data);
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            b.note(GST_PAD_PROBE_INFO_BUFFER(info));
          } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) b.note(gst_buffer_list_get(list, i));
          }
          return GST_PAD_PROBE_OK;
        },
        new BranchPtr(branch), [](gpointer data) { delete static_cast<BranchPtr*>(data); });
    gst_object_unref(depay_sink);

    g_signal_connect_data(
        sink, "new-sample", G_CALLBACK(+[](GstElement* appsink, gpointer data) -> GstFlowReturn {
          auto& b = **static_cast<BranchPtr*>(data);
          GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
          if (!sample) return GST_FLOW_OK;
          GstBuffer* buffer = gst_sample_get_buffer(sample);
          GstMapInfo map;
          if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            const int64_t now_us = g_get_monotonic_time();
            const ReceiveBranch::Time time = b.time_of(buffer);
            b.receiver->on_access_unit(map.data, map.size, key, time.rtp, now_us / 1000);
            if (b.trace)
              transport_log.info("rtc_video_frame_received rtp=%u depay_us=%lld received_us=%lld decoded_us=%lld",
                                 time.rtp, static_cast<long long>(time.last_packet_us), static_cast<long long>(now_us),
                                 static_cast<long long>(g_get_monotonic_time()));
            gst_buffer_unmap(buffer, &map);
          }
          gst_sample_unref(sample);
          return GST_FLOW_OK;
        }),
        new BranchPtr(branch), +[](gpointer data, GClosure*) { delete static_cast<BranchPtr*>(data); },
        GConnectFlags(0));

    GstElement* pipeline = core->pipeline;
    for (GstElement* e : chain) gst_bin_add(GST_BIN(pipeline), e);
    if (!gst_element_link_many(depay, parse, filter, sink, nullptr)) return false;
    for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
    GstPad* first = gst_element_get_static_pad(depay, "sink");
    const bool linked = gst_pad_link(pad, first) == GST_PAD_LINK_OK;
    gst_object_unref(first);
    if (linked) watch_first_picture(branch, sink);
    return linked;
  }

  // Received RTP: depayload, parse and decode to I420 for the frame sink.
  static void link_receiver(const std::shared_ptr<TransportCore>& core, GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(s, "media");
    const char* encoding = gst_structure_get_string(s, "encoding-name");
    const bool video = media && std::strcmp(media, "video") == 0;
    const bool h265 = encoding && std::strcmp(encoding, "H265") == 0;
    std::unique_ptr<VideoDecoder> decoder;
    std::shared_ptr<ReceiveTimeline> timeline;
    if (video && encoding && std::strcmp(encoding, "H264") == 0) {
      std::lock_guard lock(core->sink_mutex);
      if (core->decoder_factory) decoder = core->decoder_factory->create(format_of(s));
      timeline = core->timeline;
    }
    gst_caps_unref(caps);
    if (decoder) {
      if (link_access_units(core, pad, std::move(decoder), std::move(timeline))) return;
      transport_log.error("rtc_gst_error source=%s", "video_receive_branch");
      return;
    }
    if (!video && encoding && g_ascii_strcasecmp(encoding, "OPUS") == 0) {
      std::shared_ptr<AudioBlockBuffer> playout;
      {
        std::lock_guard lock(core->sink_mutex);
        playout = core->playout;
      }
      if (playout) {
        if (!link_playout(core, pad, std::move(playout)))
          transport_log.error("rtc_gst_error source=%s", "audio_playout");
        return;
      }
    }
    GstElement* pipeline = core->pipeline;
    GstElement* chain[6];
    int n = 0;
    if (video) {
      chain[n++] = gst_element_factory_make(h265 ? "rtph265depay" : "rtph264depay", nullptr);
      chain[n++] = gst_element_factory_make(h265 ? "h265parse" : "h264parse", nullptr);
      chain[n++] = gst_element_factory_make(h265 ? "avdec_h265" : "avdec_h264", nullptr);
      chain[n++] = gst_element_factory_make("videoconvert", nullptr);
      chain[n++] = gst_element_factory_make("appsink", nullptr);
    } else {
      chain[n++] = gst_element_factory_make("fakesink", nullptr);
    }
    for (int i = 0; i < n; ++i)
      if (!chain[i]) return;
    GstElement* sink = chain[n - 1];
    if (video) {
      GstCaps* i420 = gst_caps_from_string("video/x-raw,format=I420");
      g_object_set(sink, "caps", i420, "sync", FALSE, "emit-signals", TRUE, "max-buffers", 2u, "drop", TRUE, nullptr);
      gst_caps_unref(i420);
      connect(
          sink, "new-sample",
          +[](GstElement* appsink, gpointer d) -> GstFlowReturn {
            auto core = std::static_pointer_cast<TransportCore>(*static_cast<CorePtr*>(d));
            GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
            if (!sample) return GST_FLOW_OK;
            std::shared_ptr<VideoFrameSink> target;
            {
              std::lock_guard lock(core->sink_mutex);
              target = core->video_sink;
            }
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            ++core->frames_decoded;
            gint w = 0, h = 0;
            if (gst_structure_get_int(st, "width", &w) && gst_structure_get_int(st, "height", &h)) {
              core->decoded_width = w;
              core->decoded_height = h;
            }
            GstMapInfo map;
            if (target && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
              VideoFrame frame;
              gst_structure_get_int(st, "width", &frame.width);
              gst_structure_get_int(st, "height", &frame.height);
              frame.timestamp_us = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1000 : 0;
              frame.data = map.data;
              frame.size = map.size;
              target->on_frame(frame);
              gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
            return GST_FLOW_OK;
          },
          core);
    } else {
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    }
    for (int i = 0; i < n; ++i) gst_bin_add(GST_BIN(pipeline), chain[i]);
    for (int i = 0; i + 1 < n; ++i) gst_element_link(chain[i], chain[i + 1]);
    for (int i = 0; i < n; ++i) gst_element_sync_state_with_parent(chain[i]);
    GstPad* first = gst_element_get_static_pad(chain[0], "sink");
    gst_pad_link(pad, first);
    gst_object_unref(first);
  }

  // Received Opus -> 48 kHz stereo 16-bit blocks in the playout buffer. The appsink drops rather
  // than waits, and the buffer drops its oldest block: the streaming thread never blocks.
  static bool link_playout(const std::shared_ptr<TransportCore>& core, GstPad* pad,
                           std::shared_ptr<AudioBlockBuffer> playout) {
    GstElement* chain[] = {
        gst_element_factory_make("rtpopusdepay", nullptr), gst_element_factory_make("opusdec", nullptr),
        gst_element_factory_make("audioconvert", nullptr), gst_element_factory_make("audioresample", nullptr),
        gst_element_factory_make("appsink", nullptr)};
    for (GstElement* e : chain)
      if (!e) {
        for (GstElement* made : chain)
          if (made) gst_object_unref(gst_object_ref_sink(made));
        return false;
      }
    GstElement* sink = chain[4];
    GstCaps* pcm = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
    g_object_set(sink, "caps", pcm, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers", 20u, "drop",
                 TRUE, nullptr);
    gst_caps_unref(pcm);
    auto* branch = new AudioPlayoutBranch{std::move(playout), {}};
    g_signal_connect_data(
        sink, "new-sample", G_CALLBACK(+[](GstElement* appsink, gpointer data) -> GstFlowReturn {
          GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
          if (!sample) return GST_FLOW_OK;
          GstBuffer* buffer = gst_sample_get_buffer(sample);
          GstMapInfo map;
          if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            static_cast<AudioPlayoutBranch*>(data)->take(reinterpret_cast<const int16_t*>(map.data),
                                                         map.size / sizeof(int16_t));
            gst_buffer_unmap(buffer, &map);
          }
          gst_sample_unref(sample);
          return GST_FLOW_OK;
        }),
        branch, +[](gpointer data, GClosure*) { delete static_cast<AudioPlayoutBranch*>(data); }, GConnectFlags(0));
    for (GstElement* e : chain) gst_bin_add(GST_BIN(core->pipeline), e);
    if (!gst_element_link_many(chain[0], chain[1], chain[2], chain[3], chain[4], nullptr)) return false;
    for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
    GstPad* first = gst_element_get_static_pad(chain[0], "sink");
    const bool linked = gst_pad_link(pad, first) == GST_PAD_LINK_OK;
    gst_object_unref(first);
    return linked;
  }

  static GstWebRTCRTPTransceiverDirection to_gst(Direction d) {
    switch (d) {
      case Direction::SendOnly:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
      case Direction::RecvOnly:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
      case Direction::Inactive:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
      default:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    }
  }

  std::string description_text(const char* property) const {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, property, &desc, nullptr);
    std::string text = sdp_to_text(desc);
    if (desc) gst_webrtc_session_description_free(desc);
    return text;
  }

  void create(const char* signal, const char* field, DescriptionCallback done) {
    auto core = core_;
    std::string key = field;
    GstPromise* promise = make_promise(core, [core, key, done](GstPromise* p) {
      std::optional<SessionDescription> result;
      TransportError error = promise_error(p);
      const GstStructure* reply = gst_promise_get_reply(p);
      GstWebRTCSessionDescription* desc = nullptr;
      if (!error && reply && gst_structure_has_field(reply, key.c_str()))
        gst_structure_get(reply, key.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
      if (desc) {
        // webrtcbin 1.22 cuts longer received messages apart: the peer learns the limit.
        result = SessionDescription{key == "offer" ? SdpType::Offer : SdpType::Answer,
                                    announce_max_message_size(sdp_to_text(desc), kMaxMessageSize)};
        gst_webrtc_session_description_free(desc);
      } else if (!error) {
        error = {1, "no description"};
      }
      core->post([core, done, result, error] {
        if (core->alive_now()) done(result, error);
      });
    });
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
    gst_promise_unref(promise);
  }

  void apply(const char* signal, const SessionDescription& d, DoneCallback done) {
    GstWebRTCSDPType type = d.type == SdpType::Offer    ? GST_WEBRTC_SDP_TYPE_OFFER
                            : d.type == SdpType::Answer ? GST_WEBRTC_SDP_TYPE_ANSWER
                                                        : GST_WEBRTC_SDP_TYPE_ROLLBACK;
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (type != GST_WEBRTC_SDP_TYPE_ROLLBACK &&
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()), d.sdp.size(), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      auto core = core_;
      runner_.post([core, done] {
        if (core->alive_now()) done({3, "parse"});
      });
      return;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    auto core = core_;
    GstPromise* promise = make_promise(core, [core, done](GstPromise* p) {
      TransportError error = promise_error(p);
      core->post([core, done, error] {
        if (core->alive_now()) done(error);
      });
    });
    g_signal_emit_by_name(webrtc_, signal, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  }

  TaskRunner& runner_;
  TransportOptions options_;
  std::shared_ptr<TransportCore> core_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* appsrc_ = nullptr;
  std::shared_ptr<VideoTrackSource> source_;
  std::vector<SdpVideoFormat> video_formats_;             // what the source can be sent as
  GstElement* pay_ = nullptr;                             // owned by the pipeline, once linked
  GstWebRTCRTPTransceiver* video_transceiver_ = nullptr;  // held, once linked
  std::string video_payload_type_;
  bool has_video_ = false;
  bool uses_turn_ = false;     // a TURN server was configured: its allocations are released at close
  std::string turn_protocol_;  // how the last TURN server given is reached
  VideoEncoderFactory* encoder_factory_ = nullptr;
  std::shared_ptr<VideoEncodeQueue> encode_queue_;  // with an encoder of the host's factory
  std::vector<gulong> handlers_;
  // Send rate (runner thread).
  SendRateEstimator estimator_;
  uint32_t connection_max_bps_ = kDefaultMaxBitrate;
  VideoSendParameters send_parameters_;  // zero limits: none
  uint32_t applied_bps_ = 0;
  double applied_fps_ = 0;
  std::optional<int> twcc_id_;         // the offer's id of the transport-wide sequence extension
  GstElement* raw_encoder_ = nullptr;  // owned by the pipeline (raw-picture branch)
  bool raw_encoder_kbps_ = false;
  bool twcc_logged_ = false;
  WindowedLoss twcc_loss_;
  uint64_t last_bytes_sent_ = 0;
  int64_t last_bytes_us_ = 0;
  std::string last_receiver_report_;
  // Audio.
  std::shared_ptr<AudioBlockBuffer> audio_blocks_;
  std::shared_ptr<AudioSendBranch> audio_;
  // Statistics (runner thread).
  GstElement* rtp_bin_ = nullptr;
  GstWebRTCICETransport* ice_transport_ = nullptr;
  gulong pair_handler_ = 0;
  std::optional<SelectedPairInfo> last_pair_;
  std::optional<double> control_rtt_s_;
  int64_t last_report_us_ = 0;
  RateWindow send_rate_, receive_rate_;
};

class GstTransportFactory final : public PeerTransportFactory {
 public:
  std::unique_ptr<IPeerTransport> create(const TransportOptions& options, PeerTransportObserver& observer,
                                         TaskRunner& runner) override {
    auto t = std::make_unique<GstPeerTransport>(options, observer, runner);
    if (!t->build()) return nullptr;
    return t;
  }
};

}  // namespace

std::unique_ptr<PeerTransportFactory> make_gst_transport_factory() {
  if (!ensure_gst()) return nullptr;
  return std::make_unique<GstTransportFactory>();
}

}  // namespace m1
