#include "network_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine_log.h"
#include "link_budget.h"

namespace m1 {

namespace {

double num(const StatsObject& o, const char* name) { return o.number(name).value_or(0); }
uint64_t u64(const StatsObject& o, const char* name) { return o.unsigned_integer(name).value_or(0); }
int64_t i64(const StatsObject& o, const char* name) { return o.integer(name).value_or(0); }
uint32_t u32(const StatsObject& o, const char* name) {
  return static_cast<uint32_t>(std::min<uint64_t>(u64(o, name), UINT32_MAX));
}
std::string txt(const StatsObject& o, const char* name) { return o.text(name).value_or(std::string()); }

const StatsObject* find_typed(const StatsReport& report, const std::string& id, const char* type) {
  if (id.empty()) return nullptr;
  const StatsObject* o = report.find(id);
  return o && o->type == type ? o : nullptr;
}

// Whether the fmtp line carries the parameter exactly (not as a prefix of another value).
bool fmtp_has(const std::string& line, const std::string& parameter) {
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    size_t a = start, b = end;
    while (a < b && (line[a] == ' ' || line[a] == '\t')) ++a;
    while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t')) --b;
    if (line.compare(a, b - a, parameter) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string codec_name(const StatsReport& report, const StatsObject& stream) {
  const StatsObject* codec = find_typed(report, txt(stream, "codecId"), "codec");
  if (!codec) return "unknown";
  const std::string mime = txt(*codec, "mimeType");
  if (mime == "video/H264") return "h264";
  if (mime == "video/H265") return fmtp_has(txt(*codec, "sdpFmtpLine"), "profile-id=2") ? "h265_main10" : "h265";
  return "unknown";
}

}  // namespace

bool StatsLogSwitch::enabled() {
  std::call_once(once_, [this] { enabled_ = probe_ && probe_(); });
  return enabled_;
}

StatsLogSwitch& process_stats_log_switch() {
  static StatsLogSwitch* s = new StatsLogSwitch(
      [] { return std::getenv("M1_STATS_LOG") != nullptr || std::getenv("M1_WIN_TRACE") != nullptr; });
  return *s;
}

std::string general_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

NetworkStats::NetworkStats(std::shared_ptr<LinkMeasurements> measurements,
                           std::function<void(std::string_view)> text_callback, bool is_viewer,
                           StatsLogSwitch* log_switch)
    : measurements_(std::move(measurements)),
      text_callback_(std::move(text_callback)),
      is_viewer_(is_viewer),
      log_switch_(log_switch ? log_switch : &process_stats_log_switch()) {}

void NetworkStats::request(IPeerTransport& transport, uint64_t route_count, int64_t request_ms) {
  requested_route_count_ = route_count;
  transport.get_stats([self = shared_from_this(), route_count, request_ms](StatsReport report) {
    self->on_report(report, route_count, request_ms);
  });
}

void NetworkStats::on_report(const StatsReport& report, uint64_t route_count, int64_t request_ms) {
  if (route_count != requested_route_count_ || report.timestamp_us <= last_report_us_) return;
  last_report_us_ = report.timestamp_us;
  update_measurements(report, route_count, request_ms);
  if (log_switch_->enabled()) write_lines(report, measurements_->snapshot().route);
}

void NetworkStats::update_measurements(const StatsReport& report, uint64_t R, int64_t T) {
  const StatsObject* out = report.first("outbound-rtp", "video");
  const StatsObject* in = report.first("inbound-rtp", "video");
  const StatsObject* preferred = nullptr;
  if (out)
    preferred = find_typed(report, txt(*out, "transportId"), "transport");
  else if (in)
    preferred = find_typed(report, txt(*in, "transportId"), "transport");

  const StatsObject* transport = nullptr;
  const StatsObject* pair = nullptr;
  for (const auto& t : report.objects) {
    if (t.type != "transport" || !t.has("selectedCandidatePairId")) continue;
    if (preferred && preferred->has("selectedCandidatePairId") && &t != preferred) continue;
    const StatsObject* p = find_typed(report, txt(t, "selectedCandidatePairId"), "candidate-pair");
    if (!p || txt(*p, "state") != "succeeded") continue;
    transport = &t;
    pair = p;
    break;
  }
  if (!pair) {
    pair_id_.clear();
    out_sample_ms_ = 0;
    return;
  }

  LinkSnapshot m;
  m.rtt_s = num(*pair, "currentRoundTripTime");
  m.avail_bps = num(*pair, "availableOutgoingBitrate");
  m.sample_ms = T;
  m.route_count = R;

  const StatsObject* local = find_typed(report, txt(*pair, "localCandidateId"), "local-candidate");
  const StatsObject* remote = find_typed(report, txt(*pair, "remoteCandidateId"), "remote-candidate");
  if (local && remote) {
    const std::string lt = txt(*local, "candidateType"), rt = txt(*remote, "candidateType");
    auto address = [](const StatsObject& c) { return c.has("address") ? txt(c, "address") : txt(c, "ip"); };
    const std::string protocol = lt == "relay"   ? txt(*local, "relayProtocol")
                                 : rt == "relay" ? txt(*remote, "relayProtocol")
                                                 : txt(*local, "protocol");
    const RouteClass c = classify_route(lt, rt, address(*local), address(*remote), protocol);
    m.route = c.route;
    m.transport = c.transport;
  }

  if (out && (!out->has("transportId") || txt(*out, "transportId") == transport->id)) {
    const bool same_series = R == out_route_count_ && pair_id_ == pair->id && out_stream_id_ == out->id;
    out_route_count_ = R;
    m.pli_count = u32(*out, "pliCount");
    const uint32_t frames = u32(*out, "framesEncoded");
    if (same_series && frames > out_frames_encoded_) m.target_bps = num(*out, "targetBitrate");
    out_frames_encoded_ = frames;
    // Halves round up: 2500 us is 3 ms, 2499 us 2 ms.
    int64_t t = out->timestamp_us >= 0 ? (out->timestamp_us + 500) / 1000 : -((-out->timestamp_us + 499) / 1000);
    if (out->has("bytesSent")) {
      const uint64_t bytes = u64(*out, "bytesSent");
      if (same_series && out_sample_ms_ > 0 && out_sample_ms_ < t && bytes >= out_bytes_)
        m.send_bps = static_cast<double>(bytes - out_bytes_) * 8000.0 / static_cast<double>(t - out_sample_ms_);
      out_bytes_ = bytes;
    } else {
      t = 0;
    }
    out_sample_ms_ = t;
    const uint64_t packets = u64(*out, "packetsSent");
    const double delay = num(*out, "totalPacketSendDelay");
    if (!same_series || !out->has("totalPacketSendDelay") || packets < out_packets_ || delay < out_send_delay_s_) {
      pair_id_ = pair->id;
      out_stream_id_ = out->id;
      queue_ms_ = -1;
      queue_sample_ms_ = 0;
    } else if (packets > out_packets_) {
      queue_ms_ = (delay - out_send_delay_s_) * 1000.0 / static_cast<double>(packets - out_packets_);
      queue_sample_ms_ = T;
    }
    out_packets_ = packets;
    out_send_delay_s_ = delay;
    m.queue_ms = queue_ms_;
    m.queue_sample_ms = queue_sample_ms_;
  } else {
    pair_id_.clear();
    out_sample_ms_ = 0;
  }

  for (const auto& o : report.objects)
    if (o.type == "remote-inbound-rtp" && txt(o, "kind") == "video") m.loss = std::max(m.loss, num(o, "fractionLost"));

  if (in) {
    if (in->id != in_stream_id_) {
      in_stream_id_ = in->id;
      in_has_sample_ = false;
      in_sample_ms_ = 0;
    }
    m.recv_fps = num(*in, "framesPerSecond");
    const uint64_t bytes = u64(*in, "bytesReceived");
    if (in_sample_ms_ >= 1 && in_sample_ms_ < T && bytes >= in_bytes_)
      m.recv_kbps = static_cast<double>(bytes - in_bytes_) * 8.0 / static_cast<double>(T - in_sample_ms_);
    in_bytes_ = bytes;
    in_sample_ms_ = T;
    const uint64_t packets = u64(*in, "packetsReceived");
    const int64_t lost = i64(*in, "packetsLost");
    if (in_has_sample_ && packets > in_packets_) in_last_media_ms_ = T;
    m.last_media_ms = in_last_media_ms_;
    if (in_has_sample_ && packets >= in_packets_ && lost >= in_lost_) {
      const double l = static_cast<double>(lost - in_lost_), p = static_cast<double>(packets - in_packets_);
      if (l + p != 0) m.loss = l / (l + p);
    }
    in_packets_ = packets;
    in_lost_ = lost;
    in_has_sample_ = true;
  }

  measurements_->store(m);

  if (is_viewer_ && text_callback_ && pair->has("currentRoundTripTime")) {
    const char* word = m.route == kRouteTurnRelay ? "relay" : route_name(m.route);
    const std::string text = std::string("link\tstats\t") + word + "\t" + general_number(m.rtt_s * 1000) + "\t" +
                             general_number(m.recv_fps) + "\t" + general_number(m.recv_kbps) + "\t" +
                             general_number(m.loss * 100);
    text_callback_(text);
  }
}

void NetworkStats::write_lines(const StatsReport& report, int32_t route) const {
  for (const auto& o : report.objects)
    if (o.type == "candidate-pair" && o.flag("nominated").value_or(false) && o.has("currentRoundTripTime"))
      engine_log.info("rtc_path_stats route=%s rtt_ms=%.3f", route_name(route), num(o, "currentRoundTripTime") * 1000);
  for (const auto& o : report.objects) {
    if (o.type != "inbound-rtp") continue;
    const std::string kind = txt(o, "kind");
    if (kind == "video")
      engine_log.info(
          "rtc_receive_stats size=%ux%u codec=%s frames=%u fps=%.2f lost=%lld nack=%u pli=%u jitter_delay_s=%.6f "
          "jitter_target_s=%.6f jitter_frames=%llu",
          u32(o, "frameWidth"), u32(o, "frameHeight"), codec_name(report, o).c_str(), u32(o, "framesDecoded"),
          num(o, "framesPerSecond"), static_cast<long long>(i64(o, "packetsLost")), u32(o, "nackCount"),
          u32(o, "pliCount"), num(o, "jitterBufferDelay"), num(o, "jitterBufferTargetDelay"),
          static_cast<unsigned long long>(u64(o, "jitterBufferEmittedCount")));
    else if (kind == "audio")
      engine_log.info("rtc_audio_stats direction=recv packets=%llu lost=%lld jitter_delay_s=%.6f",
                      static_cast<unsigned long long>(u64(o, "packetsReceived")),
                      static_cast<long long>(i64(o, "packetsLost")), num(o, "jitterBufferDelay"));
  }
  for (const auto& o : report.objects) {
    if (o.type != "outbound-rtp") continue;
    const std::string kind = txt(o, "kind");
    if (kind == "video")
      engine_log.info(
          "rtc_send_stats size=%ux%u frames=%u fps=%.2f target_bps=%.0f nack=%u pli=%u send_queue_s=%.6f "
          "packets=%llu bytes=%llu",
          u32(o, "frameWidth"), u32(o, "frameHeight"), u32(o, "framesEncoded"), num(o, "framesPerSecond"),
          num(o, "targetBitrate"), u32(o, "nackCount"), u32(o, "pliCount"), num(o, "totalPacketSendDelay"),
          static_cast<unsigned long long>(u64(o, "packetsSent")), static_cast<unsigned long long>(u64(o, "bytesSent")));
    else if (kind == "audio")
      engine_log.info("rtc_audio_stats direction=send packets=%llu send_delay_s=%.6f",
                      static_cast<unsigned long long>(u64(o, "packetsSent")), num(o, "totalPacketSendDelay"));
  }
}

}  // namespace m1
