#include "sdp_tools.h"

#include <gtest/gtest.h>

namespace m1 {
namespace {

TEST(TuneOpusSdp, CompletesInsertsAndRejoinsLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"completes in order", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;"
       "maxaveragebitrate=128000;usedtx=0\r\n"},
      {"inserts after rtpmap", "m=audio 9 X 111\na=rtpmap:111 opus/48000/2\na=mid:1\n",
       "m=audio 9 X 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
       "stereo=1;sprop-stereo=1;maxaveragebitrate=128000;usedtx=0\r\na=mid:1\r\n"},
      {"keeps usedtx=1", "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 usedtx=1\r\n",
       "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 usedtx=1;stereo=1;sprop-stereo=1;maxaveragebitrate=128000\r\n"},
      {"sprop-stereo counts as stereo", "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 sprop-stereo=0\r\n",
       "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 sprop-stereo=0;maxaveragebitrate=128000;usedtx=0\r\n"},
      {"no opus, empty lines dropped", "v=0\n\n\r\nm=video 9 X 96\r\na=rtpmap:96 H264/90000",
       "v=0\r\nm=video 9 X 96\r\na=rtpmap:96 H264/90000\r\n"},
      {"case-sensitive encoding", "a=rtpmap:96 OPUS/48000/2\r\n", "a=rtpmap:96 OPUS/48000/2\r\n"},
      {"other payload's fmtp untouched",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:1111 x=1\r\na=fmtp:111 "
       "stereo=1;sprop-stereo=1;maxaveragebitrate=1;usedtx=0\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:1111 x=1\r\na=fmtp:111 "
       "stereo=1;sprop-stereo=1;maxaveragebitrate=1;usedtx=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tune_opus_sdp(c.in), c.out);
  }
}

TEST(NegotiatedVideoCodec, FirstCodecOfFirstLiveVideoSection) {
  const std::string h264 = "v=0\r\nm=video 9 X 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H265/90000\r\n";
  const std::string rejected_then_hevc10 =
      "v=0\r\nm=video 0 X 96\r\na=rtpmap:96 H264/90000\r\nm=video 9 X 98\r\na=rtpmap:98 H265/90000\r\n"
      "a=fmtp:98 profile-id=2;level-id=153\r\n";
  const std::string hevc_main = "m=video 9 X 98\r\na=rtpmap:98 H265/90000\r\na=fmtp:98 profile-id=1\r\n";
  const std::string vp8 = "m=video 9 X 100\r\na=rtpmap:100 VP8/90000\r\n";
  const std::string lower = "m=video 9 X 96\r\na=rtpmap:96 h264/90000\r\n";
  const std::string none = "m=application 9 X webrtc-datachannel\r\n";
  EXPECT_EQ(negotiated_video_codec(h264), 1);
  EXPECT_EQ(negotiated_video_codec(rejected_then_hevc10), 3);
  EXPECT_EQ(negotiated_video_codec(hevc_main), 2);
  EXPECT_EQ(negotiated_video_codec(vp8), 0);
  EXPECT_EQ(negotiated_video_codec(lower), 0);
  EXPECT_EQ(negotiated_video_codec(none), 0);
  EXPECT_STREQ(codec_text_name(3), "h265_main10");
  EXPECT_STREQ(codec_text_name(0), "none");
}

TEST(Candidates, ParseAndClassify) {
  struct Case {
    const char* text;
    bool parses;
    bool private_host;
  };
  const Case cases[] = {
      {"candidate:1 1 UDP 2015364095 192.168.1.5 5000 typ host", true, true},
      {"candidate:1 1 UDP 2015364095 10.0.0.1 5000 typ host", true, true},
      {"candidate:1 1 UDP 2015364095 172.16.0.1 5000 typ host", true, true},
      {"candidate:1 1 UDP 2015364095 172.32.0.1 5000 typ host", true, false},
      {"candidate:1 1 UDP 2015364095 192.168.1.5 5000 typ srflx raddr 0.0.0.0 rport 0", true, false},
      {"candidate:1 1 UDP 2015364095 127.0.0.1 5000 typ host", true, false},
      {"a=candidate:1 1 UDP 1 fe80::1 5000 typ host", true, false},
      {"candidate:1 1 UDP 1 192.168.1.5 70000 typ host", false, false},
      {"candidate:1 1 UDP 1 not-an-ip 5000 typ host", false, false},
      {"candidate:1 1 UDP 1 192.168.1.5 5000 type host", false, false},
      {"candidate:1 1 UDP 1 192.168.1.5 5000 typ bogus", false, false},
      {"candidate:1 1 UDP", false, false},
      {"", false, false},
      {"hello", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_candidate(c.text).has_value(), c.parses);
    EXPECT_EQ(is_private_host_candidate(IceCandidate{"0", 0, c.text}), c.private_host);
  }
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("127.8.9.1"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_FALSE(is_loopback_address("192.168.0.1"));
}

TEST(SdpMid, MapsBetweenMidAndMediaIndex) {
  const std::string sdp = "v=0\r\nm=video 9 X 96\r\na=mid:video0\r\nm=application 9 X w\r\na=mid:application1\r\n";
  EXPECT_EQ(sdp_mid_for_mline(sdp, 1), "application1");
  EXPECT_EQ(sdp_mid_for_mline(sdp, 2), std::nullopt);
  EXPECT_EQ(sdp_mline_for_mid(sdp, "video0"), 0);
  EXPECT_EQ(sdp_mline_for_mid(sdp, "nope"), std::nullopt);
}

}  // namespace
}  // namespace m1
