#pragma once

// Synthetic statistics reports for a link: one transport, its selected pair and candidates, and
// the streams a test asks for, with W3C member names.

#include <map>
#include <optional>
#include <string>

#include "m1/peer_transport.h"

namespace m1::stats_fixture {

// Reports for a host or viewer link: one transport, its selected pair and candidates, and the
// streams a case asks for.
struct Link {
  std::string pair_id = "P1";
  std::string pair_state = "succeeded";
  std::optional<double> rtt_s = 0.012;
  double avail_bps = 25000000;
  std::string local_type = "host", remote_type = "host";
  std::string local_address = "192.168.1.2", remote_address = "192.168.1.3";
  std::string protocol = "udp", relay_protocol;
};

struct Out {
  std::string id = "O1";
  int64_t ts_us = 0;
  std::optional<uint64_t> bytes;
  uint64_t packets = 0;
  std::optional<double> delay_s;
  uint32_t frames = 0;
  double target_bps = 0;
  uint32_t pli = 0;
};

struct In {
  std::string id = "I1";
  uint64_t bytes = 0;
  uint64_t packets = 0;
  int64_t lost = 0;
  double fps = 0;
};

inline StatsObject object(std::string type, std::string id, int64_t ts_us, std::map<std::string, StatsValue> members) {
  StatsObject o;
  o.type = std::move(type);
  o.id = std::move(id);
  o.timestamp_us = ts_us;
  o.members = std::move(members);
  return o;
}

inline StatsReport report(int64_t ts_us, const Link& link, const std::optional<Out>& out,
                          const std::optional<In>& in = {}, std::optional<double> remote_fraction_lost = {}) {
  StatsReport r;
  r.timestamp_us = ts_us;
  r.objects.push_back(object("transport", "T1", ts_us, {{"selectedCandidatePairId", link.pair_id}}));
  std::map<std::string, StatsValue> pair = {{"state", link.pair_state},
                                            {"nominated", true},
                                            {"availableOutgoingBitrate", link.avail_bps},
                                            {"localCandidateId", std::string("L1")},
                                            {"remoteCandidateId", std::string("R1")}};
  if (link.rtt_s) pair["currentRoundTripTime"] = *link.rtt_s;
  r.objects.push_back(object("candidate-pair", link.pair_id, ts_us, pair));
  std::map<std::string, StatsValue> local = {
      {"candidateType", link.local_type}, {"address", link.local_address}, {"protocol", link.protocol}};
  if (!link.relay_protocol.empty()) local["relayProtocol"] = link.relay_protocol;
  r.objects.push_back(object("local-candidate", "L1", ts_us, local));
  r.objects.push_back(
      object("remote-candidate", "R1", ts_us, {{"candidateType", link.remote_type}, {"ip", link.remote_address}}));
  if (out) {
    std::map<std::string, StatsValue> m = {{"kind", std::string("video")},     {"transportId", std::string("T1")},
                                           {"packetsSent", out->packets},      {"framesEncoded", uint64_t{out->frames}},
                                           {"targetBitrate", out->target_bps}, {"pliCount", uint64_t{out->pli}}};
    if (out->bytes) m["bytesSent"] = *out->bytes;
    if (out->delay_s) m["totalPacketSendDelay"] = *out->delay_s;
    r.objects.push_back(object("outbound-rtp", out->id, out->ts_us ? out->ts_us : ts_us, m));
  }
  if (in)
    r.objects.push_back(object("inbound-rtp", in->id, ts_us,
                               {{"kind", std::string("video")},
                                {"transportId", std::string("T1")},
                                {"bytesReceived", in->bytes},
                                {"packetsReceived", in->packets},
                                {"packetsLost", in->lost},
                                {"framesPerSecond", in->fps}}));
  if (remote_fraction_lost)
    r.objects.push_back(object("remote-inbound-rtp", "RI1", ts_us,
                               {{"kind", std::string("video")}, {"fractionLost", *remote_fraction_lost}}));
  return r;
}

}  // namespace m1::stats_fixture
