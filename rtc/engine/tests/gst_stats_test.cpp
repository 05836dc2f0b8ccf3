// webrtcbin's statistics structure and the transport's own figures as one report with the
// standard names.

#include "gst_stats.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace m1 {
namespace {

GstStructure* entry(GstWebRTCStatsType type, const char* id) {
  return gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE, type, "id", G_TYPE_STRING,
                           id, "timestamp", G_TYPE_DOUBLE, 12.5, nullptr);
}

void put(GstStructure* report, GstStructure* e) {
  gst_structure_set(report, gst_structure_get_string(e, "id"), GST_TYPE_STRUCTURE, e, nullptr);
  gst_structure_free(e);
}

// What webrtcbin 1.22 gives a sender: codecs by clock rate, streams without a kind, ids-only
// transport and pair entries.
struct WebrtcReport {
  GstStructure* s = gst_structure_new_empty("application/x-webrtc-stats");
  WebrtcReport() {
    GstStructure* video_codec = entry(GST_WEBRTC_STATS_CODEC, "codec-v");
    gst_structure_set(video_codec, "clock-rate", G_TYPE_UINT, 90000u, "payload-type", G_TYPE_UINT, 102u, nullptr);
    put(s, video_codec);
    GstStructure* audio_codec = entry(GST_WEBRTC_STATS_CODEC, "codec-a");
    gst_structure_set(audio_codec, "clock-rate", G_TYPE_UINT, 48000u, nullptr);
    put(s, audio_codec);
    GstStructure* out = entry(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-v");
    gst_structure_set(out, "codec-id", G_TYPE_STRING, "codec-v", "transport-id", G_TYPE_STRING, "webrtc-transport",
                      "ssrc", G_TYPE_UINT, 11u, "packets-sent", G_TYPE_UINT64, guint64(40), "bytes-sent", G_TYPE_UINT64,
                      guint64(50000), "pli-count", G_TYPE_UINT, 1u, "nack-count", G_TYPE_UINT, 2u, nullptr);
    put(s, out);
    GstStructure* out_a = entry(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-a");
    gst_structure_set(out_a, "codec-id", G_TYPE_STRING, "codec-a", "ssrc", G_TYPE_UINT, 12u, "packets-sent",
                      G_TYPE_UINT64, guint64(100), nullptr);
    put(s, out_a);
    GstStructure* rr = entry(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "rr-v");
    gst_structure_set(rr, "local-id", G_TYPE_STRING, "out-v", "ssrc", G_TYPE_UINT, 11u, "fraction-lost", G_TYPE_DOUBLE,
                      0.25, "round-trip-time", G_TYPE_DOUBLE, 0.004, nullptr);
    put(s, rr);
    GstStructure* rr_a = entry(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "rr-a");  // known by its ssrc only
    gst_structure_set(rr_a, "ssrc", G_TYPE_UINT, 12u, "round-trip-time", G_TYPE_DOUBLE, 0.009, nullptr);
    put(s, rr_a);
    put(s, entry(GST_WEBRTC_STATS_TRANSPORT, "webrtc-transport"));
    put(s, entry(GST_WEBRTC_STATS_CANDIDATE_PAIR, "pair-ids-only"));
  }
  ~WebrtcReport() { gst_structure_free(s); }
};

TransportFigures sender_figures() {
  TransportFigures f;
  f.timestamp_us = 777;
  f.connected = true;
  f.pair = SelectedPairInfo{{"relay", "127.0.0.1", 5000, "udp", "tcp"}, {"host", "127.0.0.1", 6000, "udp", "udp"}};
  f.control_rtt_s = 0.5;
  f.available_bps = 2500000;
  f.video_send = VideoSendFigures{30, 3000000, 4, 0.002, 40, 320, 240, 29.5};
  f.audio_send = AudioSendFigures{0.001, 100};
  f.video_fmtp = "packetization-mode=1";
  return f;
}

class GstStats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(GstStats, SenderReportHasStandardObjectsAndNames) {
  WebrtcReport w;
  const StatsReport r = build_stats_report(w.s, sender_figures());
  EXPECT_EQ(r.timestamp_us, 777);
  for (const auto& o : r.objects) {
    EXPECT_EQ(o.timestamp_us, 777) << o.id;
    EXPECT_NE(o.id, "pair-ids-only");  // webrtcbin's own pair and transport entries are left out
    EXPECT_NE(o.id, "webrtc-transport");
  }
  const StatsObject* transport = r.first("transport");
  ASSERT_TRUE(transport);
  const StatsObject* pair = r.find(transport->text("selectedCandidatePairId").value_or("?"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->type, "candidate-pair");
  EXPECT_EQ(pair->text("state"), "succeeded");
  EXPECT_EQ(pair->flag("nominated"), true);
  EXPECT_DOUBLE_EQ(pair->number("currentRoundTripTime").value_or(0), 0.004);  // the video's RTCP wins
  EXPECT_DOUBLE_EQ(pair->number("availableOutgoingBitrate").value_or(0), 2500000);
  const StatsObject* local = r.find(pair->text("localCandidateId").value_or("?"));
  const StatsObject* remote = r.find(pair->text("remoteCandidateId").value_or("?"));
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->type, "local-candidate");
  EXPECT_EQ(local->text("candidateType"), "relay");
  EXPECT_EQ(local->text("relayProtocol"), "tcp");
  EXPECT_EQ(remote->type, "remote-candidate");
  EXPECT_FALSE(remote->has("relayProtocol"));  // a host candidate has none

  const StatsObject* out = r.first("outbound-rtp", "video");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text("transportId"), transport->id);
  EXPECT_EQ(out->unsigned_integer("packetsSent"), 40u);
  EXPECT_EQ(out->unsigned_integer("bytesSent"), 50000u);
  EXPECT_EQ(out->unsigned_integer("nackCount"), 2u);
  EXPECT_EQ(out->unsigned_integer("pliCount"), 4u);  // the requests the encoder saw
  EXPECT_EQ(out->unsigned_integer("framesEncoded"), 30u);
  EXPECT_DOUBLE_EQ(out->number("targetBitrate").value_or(0), 3000000);
  EXPECT_DOUBLE_EQ(out->number("totalPacketSendDelay").value_or(-1), 0.002);
  EXPECT_EQ(out->integer("frameWidth"), 320);
  const StatsObject* codec = r.find(out->text("codecId").value_or("?"));
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->text("mimeType"), "video/H264");
  EXPECT_EQ(codec->text("sdpFmtpLine"), "packetization-mode=1");
  EXPECT_EQ(r.find("codec-a")->text("mimeType"), "audio/opus");

  const StatsObject* out_a = r.first("outbound-rtp", "audio");
  ASSERT_TRUE(out_a);
  EXPECT_DOUBLE_EQ(out_a->number("totalPacketSendDelay").value_or(-1), 0.001);
  EXPECT_FALSE(out_a->has("framesEncoded"));
  const StatsObject* rr = r.first("remote-inbound-rtp", "video");
  ASSERT_TRUE(rr);
  EXPECT_DOUBLE_EQ(rr->number("fractionLost").value_or(0), 0.25);
  EXPECT_TRUE(r.first("remote-inbound-rtp", "audio"));
}

TEST_F(GstStats, RoundTripFallsBackToTheControlChannelAndPairNeedsConnection) {
  TransportFigures f = sender_figures();
  f.connected = false;
  f.available_bps.reset();
  const StatsReport r = build_stats_report(nullptr, f);  // no RTCP at all
  const StatsObject* pair = r.first("candidate-pair");
  ASSERT_TRUE(pair);
  EXPECT_DOUBLE_EQ(pair->number("currentRoundTripTime").value_or(0), 0.5);
  EXPECT_EQ(pair->text("state"), "in-progress");
  EXPECT_EQ(pair->flag("nominated"), false);
  EXPECT_FALSE(pair->has("availableOutgoingBitrate"));

  f.control_rtt_s.reset();
  EXPECT_FALSE(build_stats_report(nullptr, f).first("candidate-pair")->has("currentRoundTripTime"));
  f.pair.reset();
  const StatsReport none = build_stats_report(nullptr, f);
  EXPECT_FALSE(none.first("transport"));
  EXPECT_FALSE(none.first("candidate-pair"));
}

TEST_F(GstStats, ReceiverStreamsGetDecodedAndJitterFigures) {
  GstStructure* s = gst_structure_new_empty("application/x-webrtc-stats");
  GstStructure* codec = entry(GST_WEBRTC_STATS_CODEC, "c");
  gst_structure_set(codec, "clock-rate", G_TYPE_UINT, 90000u, nullptr);
  put(s, codec);
  GstStructure* in = entry(GST_WEBRTC_STATS_INBOUND_RTP, "in-v");
  gst_structure_set(in, "codec-id", G_TYPE_STRING, "c", "packets-received", G_TYPE_UINT64, guint64(9), "packets-lost",
                    G_TYPE_INT64, gint64(-1), nullptr);
  put(s, in);
  TransportFigures f;
  f.timestamp_us = 5;
  f.video_receive = ReceiveFigures{7, 640, 360, 30, 0.21, 0.21, 7};
  const StatsReport r = build_stats_report(s, f);
  gst_structure_free(s);
  const StatsObject* o = r.first("inbound-rtp", "video");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->unsigned_integer("packetsReceived"), 9u);
  EXPECT_EQ(o->integer("packetsLost"), -1);  // duplicates make it negative, as the standard allows
  EXPECT_EQ(o->unsigned_integer("framesDecoded"), 7u);
  EXPECT_EQ(o->integer("frameHeight"), 360);
  EXPECT_DOUBLE_EQ(o->number("jitterBufferDelay").value_or(0), 0.21);
  EXPECT_EQ(o->unsigned_integer("jitterBufferEmittedCount"), 7u);
}

TEST(GstStatsNames, DashedNamesInStandardSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"packets-sent", "packetsSent"}, {"round-trip-time", "roundTripTime"},
      {"codec-id", "codecId"},         {"ssrc", "ssrc"},
      {"-leading", "leading"},         {"", ""}};
  for (auto [in, out] : cases) {
    EXPECT_EQ(camel_case_name(in), out) << in;
  }
}

TEST(GstStatsTwcc, FeedbackFiguresNeedSentPackets) {
  gst_init(nullptr, nullptr);
  GstStructure* t = gst_structure_new("twcc-stats", "packets-sent", G_TYPE_UINT, 100u, "packet-loss-pct", G_TYPE_DOUBLE,
                                      12.0, "avg-delta-of-delta", G_TYPE_INT64, gint64(2500000), "bitrate-sent",
                                      G_TYPE_UINT, 800000u, nullptr);
  const TwccFigures f = read_twcc_stats(t);
  EXPECT_DOUBLE_EQ(f.loss.value_or(-1), 0.12);
  EXPECT_DOUBLE_EQ(f.delay_gradient_ms.value_or(-1), 2.5);
  EXPECT_DOUBLE_EQ(f.send_bps.value_or(-1), 800000);
  gst_structure_set(t, "packets-sent", G_TYPE_UINT, 0u, nullptr);
  EXPECT_FALSE(read_twcc_stats(t).loss);
  gst_structure_free(t);
  EXPECT_FALSE(read_twcc_stats(nullptr).loss);
}

// Loss handed to the estimator covers a second of feedback windows at least.
TEST(WindowedLoss, SumsWindowsOverASecond) {
  struct Step {
    int64_t at_ms;
    uint32_t sent, lost;
    std::optional<double> expect;
  };
  const std::vector<Step> steps = {
      {0, 30, 3, {}},       {500, 30, 1, {}},    {1000, 40, 4, 0.08},  // (3 + 1 + 4) / 100
      {1200, 0, 0, {}},                                                // a window without packets
      {1500, 50, 5, {}},    {2000, 50, 15, 0.2}, {1000, 10, 1, {}},    // the clock went back: anew
      {2000, 10, 30, 0.55},                                            // (1 + 10) / 20: no more lost than sent
  };
  WindowedLoss w;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto got = w.add(steps[i].at_ms, steps[i].sent, steps[i].lost);
    ASSERT_EQ(got.has_value(), steps[i].expect.has_value()) << i;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *steps[i].expect) << i;
    }
  }
}

}  // namespace
}  // namespace m1
