#include "gst_stats.h"

#define GST_USE_UNSTABLE_API
#include <algorithm>
#include <cstring>
#include <gst/webrtc/webrtc.h>
#include <vector>

namespace m1 {
namespace {

constexpr const char* kTransportId = "T01";

const char* type_name(int type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    default:
      // Transports, pairs and candidates are made from the agent's own view; the rest is unused.
      return nullptr;
  }
}

std::optional<StatsValue> value_of(const GValue* v) {
  if (G_VALUE_HOLDS_UINT(v)) return StatsValue(uint64_t{g_value_get_uint(v)});
  if (G_VALUE_HOLDS_UINT64(v)) return StatsValue(uint64_t{g_value_get_uint64(v)});
  if (G_VALUE_HOLDS_INT(v)) return StatsValue(int64_t{g_value_get_int(v)});
  if (G_VALUE_HOLDS_INT64(v)) return StatsValue(int64_t{g_value_get_int64(v)});
  if (G_VALUE_HOLDS_DOUBLE(v)) return StatsValue(g_value_get_double(v));
  if (G_VALUE_HOLDS_FLOAT(v)) return StatsValue(static_cast<double>(g_value_get_float(v)));
  if (G_VALUE_HOLDS_BOOLEAN(v)) return StatsValue(g_value_get_boolean(v) != FALSE);
  if (G_VALUE_HOLDS_STRING(v)) {
    const char* s = g_value_get_string(v);
    return StatsValue(std::string(s ? s : ""));
  }
  return std::nullopt;
}

std::optional<StatsObject> convert(const GstStructure* s) {
  gint type = 0;
  if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type)) return std::nullopt;
  const char* name = type_name(type);
  const char* id = gst_structure_get_string(s, "id");
  if (!name || !id) return std::nullopt;
  StatsObject o;
  o.type = name;
  o.id = id;
  gst_structure_foreach(
      s,
      +[](GQuark field, const GValue* value, gpointer data) -> gboolean {
        const char* key = g_quark_to_string(field);
        if (std::strcmp(key, "type") == 0 || std::strcmp(key, "id") == 0 || std::strcmp(key, "timestamp") == 0)
          return TRUE;
        if (auto v = value_of(value)) static_cast<StatsObject*>(data)->members[camel_case_name(key)] = *v;
        return TRUE;
      },
      &o);
  GstStructure* source = nullptr;
  if (o.type == "inbound-rtp" && gst_structure_get(s, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr) &&
      source) {
    // The peer's RTCP-only source (a receiver's reports) is listed as a stream too: not one.
    gboolean sender = TRUE;
    const bool silent = gst_structure_get_boolean(source, "is-sender", &sender) && !sender &&
                        o.unsigned_integer("packetsReceived").value_or(0) == 0;
    // webrtcbin keeps an inbound stream's loss only in the RTP source's own figures.
    gint lost = 0;
    if (!o.has("packetsLost") && gst_structure_get_int(source, "packets-lost", &lost))
      o.members["packetsLost"] = int64_t{lost};
    gst_structure_free(source);
    if (silent) return std::nullopt;
  }
  return o;
}

std::string candidate_id(const char* side, const IceCandidateInfo& c) {
  return std::string(side) + "_" + c.type + "_" + c.protocol + "_" + c.address + "_" + std::to_string(c.port);
}

StatsObject candidate_object(const char* type, const std::string& id, const IceCandidateInfo& c) {
  StatsObject o;
  o.type = type;
  o.id = id;
  o.members["candidateType"] = c.type;
  o.members["address"] = c.address;
  o.members["port"] = int64_t{c.port};
  o.members["protocol"] = c.protocol;
  if (c.type == "relay" && !c.relay_protocol.empty()) o.members["relayProtocol"] = c.relay_protocol;
  return o;
}

// A codec entry's media, from its name or else its clock (90 kHz is video's, Opus runs at 48 kHz).
std::string codec_kind(const StatsObject& codec) {
  if (auto mime = codec.text("mimeType")) {
    if (mime->rfind("video/", 0) == 0) return "video";
    if (mime->rfind("audio/", 0) == 0) return "audio";
  }
  const auto clock = codec.unsigned_integer("clockRate");
  if (clock == 90000u) return "video";
  if (clock) return "audio";
  return {};
}

bool is_rtp(const StatsObject& o) {
  return o.type == "inbound-rtp" || o.type == "outbound-rtp" || o.type == "remote-inbound-rtp" ||
         o.type == "remote-outbound-rtp";
}

void add_receive(StatsObject& o, const ReceiveFigures& f, bool video) {
  if (video) {
    o.members["framesDecoded"] = f.frames_decoded;
    o.members["frameWidth"] = int64_t{f.width};
    o.members["frameHeight"] = int64_t{f.height};
    o.members["framesPerSecond"] = f.fps;
  }
  o.members["jitterBufferDelay"] = f.jitter_buffer_delay_s;
  o.members["jitterBufferTargetDelay"] = f.jitter_buffer_target_delay_s;
  o.members["jitterBufferEmittedCount"] = f.jitter_buffer_emitted;
}

}  // namespace

bool SelectedPairInfo::operator==(const SelectedPairInfo& o) const {
  auto same = [](const IceCandidateInfo& a, const IceCandidateInfo& b) {
    return a.type == b.type && a.address == b.address && a.port == b.port && a.protocol == b.protocol &&
           a.relay_protocol == b.relay_protocol;
  };
  return same(local, o.local) && same(remote, o.remote);
}

std::string camel_case_name(const char* dashed) {
  std::string out;
  bool upper = false;
  for (const char* p = dashed; *p; ++p) {
    if (*p == '-' || *p == '_') {
      upper = !out.empty();
      continue;
    }
    out += upper && *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    upper = false;
  }
  return out;
}

StatsReport build_stats_report(const GstStructure* webrtc, const TransportFigures& f) {
  StatsReport report;
  report.timestamp_us = f.timestamp_us;
  std::vector<StatsObject> media;
  if (webrtc)
    gst_structure_foreach(
        webrtc,
        +[](GQuark, const GValue* value, gpointer data) -> gboolean {
          if (GST_VALUE_HOLDS_STRUCTURE(value))
            if (auto o = convert(gst_value_get_structure(value)))
              static_cast<std::vector<StatsObject>*>(data)->push_back(std::move(*o));
          return TRUE;
        },
        &media);

  // Kinds: codecs first, then the streams that name them, then the peer's view of those streams.
  std::map<std::string, std::string> kind_of_codec, kind_of_stream, kind_of_ssrc;
  for (auto& o : media)
    if (o.type == "codec") kind_of_codec[o.id] = codec_kind(o);
  // A receiver's codec entry may be bare: the stream that names it tells its media.
  for (const auto& o : media)
    if ((o.type == "inbound-rtp" || o.type == "outbound-rtp") && o.has("kind"))
      if (auto codec = o.text("codecId"); codec && kind_of_codec[*codec].empty())
        kind_of_codec[*codec] = *o.text("kind");
  for (auto& o : media)
    if (o.type == "codec") {
      const std::string kind = kind_of_codec[o.id];
      if (!o.has("mimeType")) {
        if (kind == "video") o.members["mimeType"] = f.video_mime;
        if (kind == "audio") o.members["mimeType"] = std::string("audio/opus");
      }
      if (kind == "video" && !o.has("sdpFmtpLine") && !f.video_fmtp.empty()) o.members["sdpFmtpLine"] = f.video_fmtp;
    }
  for (auto& o : media) {
    if (o.type != "inbound-rtp" && o.type != "outbound-rtp") continue;
    if (!o.has("kind"))
      if (auto codec = o.text("codecId"); codec && !kind_of_codec[*codec].empty())
        o.members["kind"] = kind_of_codec[*codec];
    const std::string kind = o.text("kind").value_or("");
    kind_of_stream[o.id] = kind;
    if (auto ssrc = o.unsigned_integer("ssrc")) kind_of_ssrc[std::to_string(*ssrc)] = kind;
  }
  for (auto& o : media) {
    if ((o.type != "remote-inbound-rtp" && o.type != "remote-outbound-rtp") || o.has("kind")) continue;
    std::string kind;
    if (auto local = o.text("localId")) kind = kind_of_stream[*local];
    if (kind.empty())
      if (auto ssrc = o.unsigned_integer("ssrc")) kind = kind_of_ssrc[std::to_string(*ssrc)];
    if (!kind.empty()) o.members["kind"] = kind;
  }

  // The sender's round trip from receiver reports, the video stream's first.
  std::optional<double> rtcp_rtt;
  for (const char* kind : {"video", "audio"})
    for (const auto& o : media)
      if (!rtcp_rtt && o.type == "remote-inbound-rtp" && o.text("kind") == kind)
        if (auto rtt = o.number("roundTripTime"); rtt && *rtt > 0) rtcp_rtt = *rtt;

  if (f.pair) {
    const std::string local_id = candidate_id("IL", f.pair->local);
    const std::string remote_id = candidate_id("IR", f.pair->remote);
    const std::string pair_id = "CP_" + local_id + "_" + remote_id;
    StatsObject transport;
    transport.type = "transport";
    transport.id = kTransportId;
    transport.members["selectedCandidatePairId"] = pair_id;
    transport.members["dtlsState"] = std::string(f.connected ? "connected" : "connecting");
    report.objects.push_back(std::move(transport));

    StatsObject pair;
    pair.type = "candidate-pair";
    pair.id = pair_id;
    pair.members["transportId"] = std::string(kTransportId);
    pair.members["localCandidateId"] = local_id;
    pair.members["remoteCandidateId"] = remote_id;
    pair.members["state"] = std::string(f.connected ? "succeeded" : "in-progress");
    pair.members["nominated"] = f.connected;
    if (const auto rtt = rtcp_rtt ? rtcp_rtt : f.control_rtt_s) pair.members["currentRoundTripTime"] = *rtt;
    if (f.available_bps) pair.members["availableOutgoingBitrate"] = *f.available_bps;
    report.objects.push_back(std::move(pair));
    report.objects.push_back(candidate_object("local-candidate", local_id, f.pair->local));
    report.objects.push_back(candidate_object("remote-candidate", remote_id, f.pair->remote));
  }

  for (auto& o : media) {
    if (is_rtp(o)) o.members["transportId"] = std::string(kTransportId);
    const auto kind = o.text("kind").value_or("");
    if (o.type == "outbound-rtp" && kind == "video" && f.video_send) {
      const auto& v = *f.video_send;
      o.members["framesEncoded"] = v.frames_encoded;
      o.members["targetBitrate"] = static_cast<double>(v.target_bps);
      o.members["pliCount"] = uint64_t{v.pli_count};
      o.members["totalPacketSendDelay"] = v.packet_send_delay_s;
      o.members["frameWidth"] = int64_t{v.width};
      o.members["frameHeight"] = int64_t{v.height};
      o.members["framesPerSecond"] = v.fps;
    } else if (o.type == "outbound-rtp" && kind == "audio" && f.audio_send) {
      o.members["totalPacketSendDelay"] = f.audio_send->packet_send_delay_s;
    } else if (o.type == "inbound-rtp" && kind == "video" && f.video_receive) {
      add_receive(o, *f.video_receive, true);
    } else if (o.type == "inbound-rtp" && kind == "audio" && f.audio_receive) {
      add_receive(o, *f.audio_receive, false);
    }
    report.objects.push_back(std::move(o));
  }
  for (auto& o : report.objects) o.timestamp_us = f.timestamp_us;
  return report;
}

SelectedCandidatePair to_selected_pair(const SelectedPairInfo& p) {
  SelectedCandidatePair out;
  out.local_type = p.local.type;
  out.remote_type = p.remote.type;
  out.local_address = p.local.address;
  out.remote_address = p.remote.address;
  out.local_protocol = p.local.protocol;
  if (p.local.type == "relay") out.local_relay_protocol = p.local.relay_protocol;
  if (p.remote.type == "relay") out.remote_relay_protocol = p.remote.relay_protocol;
  return out;
}

TwccFigures read_twcc_stats(const GstStructure* twcc) {
  TwccFigures out;
  if (!twcc) return out;
  guint sent = 0;
  if (!gst_structure_get_uint(twcc, "packets-sent", &sent) || sent == 0) return out;
  gdouble pct = 0;
  if (gst_structure_get_double(twcc, "packet-loss-pct", &pct) && pct >= 0) out.loss = pct / 100.0;
  // The lowest value stands for "not measured yet".
  gint64 dod = 0;
  if (gst_structure_get_int64(twcc, "avg-delta-of-delta", &dod) && dod != G_MININT64)
    out.delay_gradient_ms = static_cast<double>(dod) / 1e6;
  guint rate = 0;
  if (gst_structure_get_uint(twcc, "bitrate-sent", &rate) && rate > 0) out.send_bps = rate;
  guint received = 0;
  out.packets_sent = sent;
  if (gst_structure_get_uint(twcc, "packets-recv", &received) && received <= sent) out.packets_lost = sent - received;
  return out;
}

std::optional<double> WindowedLoss::add(int64_t now_ms, uint32_t sent, uint32_t lost) {
  if (sent == 0) return std::nullopt;
  if (since_ms_ < 0 || now_ms < since_ms_) {
    since_ms_ = now_ms;
    sent_ = lost_ = 0;
  }
  sent_ += sent;
  lost_ += std::min(lost, sent);
  if (now_ms - since_ms_ < kSpanMs) return std::nullopt;
  const double loss = static_cast<double>(lost_) / static_cast<double>(sent_);
  since_ms_ = now_ms;
  sent_ = lost_ = 0;
  return loss;
}

}  // namespace m1
