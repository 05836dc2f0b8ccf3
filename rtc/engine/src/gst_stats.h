#pragma once

// Turns webrtcbin's statistics structure and the transport's own counters into a report with the
// standard statistics names. webrtcbin's own transport and candidate entries hold ids only, so
// those objects are made from the ICE agent's selected pair instead.

#include <cstdint>
#include <gst/gst.h>
#include <optional>
#include <string>

#include "m1/peer_transport.h"

namespace m1 {

struct IceCandidateInfo {
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string address;
  uint32_t port = 0;
  std::string protocol;        // "udp", "tcp"
  std::string relay_protocol;  // of a relay candidate
};

struct SelectedPairInfo {
  IceCandidateInfo local;
  IceCandidateInfo remote;
  bool operator==(const SelectedPairInfo& o) const;
};

struct VideoSendFigures {
  uint64_t frames_encoded = 0;
  uint32_t target_bps = 0;
  uint32_t pli_count = 0;
  double packet_send_delay_s = 0;  // summed over the RTP packets sent
  uint64_t packets_timed = 0;
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0;
};

struct AudioSendFigures {
  double packet_send_delay_s = 0;
  uint64_t packets_timed = 0;
};

struct ReceiveFigures {
  uint64_t frames_decoded = 0;  // video: pictures out of the decoder; audio: unused
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0;
  double jitter_buffer_delay_s = 0;
  double jitter_buffer_target_delay_s = 0;
  uint64_t jitter_buffer_emitted = 0;
};

struct TransportFigures {
  int64_t timestamp_us = 0;
  bool connected = false;
  std::optional<SelectedPairInfo> pair;
  std::optional<double> control_rtt_s;
  std::optional<double> available_bps;
  std::optional<VideoSendFigures> video_send;
  std::optional<AudioSendFigures> audio_send;
  std::optional<ReceiveFigures> video_receive;
  std::optional<ReceiveFigures> audio_receive;
  // Codec names of the negotiated streams, for codec entries that do not carry them.
  std::string video_mime = "video/H264";
  std::string video_fmtp;
};

// webrtcbin's member names ("packets-sent") in the standard's spelling ("packetsSent").
std::string camel_case_name(const char* dashed);

// `webrtc` may be null (no report from webrtcbin): the report then holds the pair and the
// transport's own figures only.
StatsReport build_stats_report(const GstStructure* webrtc, const TransportFigures& figures);

SelectedCandidatePair to_selected_pair(const SelectedPairInfo& pair);

// What the sender's transport-wide feedback said, from the RTP session's "twcc-stats".
struct TwccFigures {
  std::optional<double> loss;
  std::optional<double> delay_gradient_ms;
  std::optional<double> send_bps;
  uint32_t packets_sent = 0;  // in the feedback window the figures cover
  uint32_t packets_lost = 0;
};

// Loss over at least a second of feedback windows: one short window of a few dozen packets
// swings far around the path's loss (8 % loss reads 0-20 %), and the estimator cuts on what it
// is given. A window with no figures adds nothing; the result is empty until a second is full.
class WindowedLoss {
 public:
  static constexpr int64_t kSpanMs = 1000;
  std::optional<double> add(int64_t now_ms, uint32_t sent, uint32_t lost);

 private:
  int64_t since_ms_ = -1;
  uint64_t sent_ = 0;
  uint64_t lost_ = 0;
};
TwccFigures read_twcc_stats(const GstStructure* twcc);

}  // namespace m1
