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

TEST(ShareBundleCredentials, BundledSectionsTakeTheTaggedSectionsCredentials) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const Case cases[] = {
      {"each section its own",
       head + "a=group:BUNDLE v a\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\n"
              "a=ice-pwd:vpwd\r\nm=audio 9 X 111\r\na=ice-ufrag:aaaa\r\na=ice-pwd:apwd\r\na=mid:a\r\n",
       head + "a=group:BUNDLE v a\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\na=ice-pwd:vpwd\r\n"
              "m=audio 9 X 111\r\na=ice-ufrag:vvvv\r\na=ice-pwd:vpwd\r\na=mid:a\r\n"},
      {"the tag is the group's first mid, not the first section",
       head + "a=group:BUNDLE a v\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\na=ice-pwd:vpwd\r\n"
              "m=audio 9 X 111\r\na=mid:a\r\na=ice-ufrag:aaaa\r\na=ice-pwd:apwd\r\n",
       head + "a=group:BUNDLE a v\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:aaaa\r\na=ice-pwd:apwd\r\n"
              "m=audio 9 X 111\r\na=mid:a\r\na=ice-ufrag:aaaa\r\na=ice-pwd:apwd\r\n"},
      {"tagged section inherits the session's",
       head + "a=ice-ufrag:ssss\r\na=ice-pwd:spwd\r\na=group:BUNDLE v a\r\n"
              "m=video 9 X 96\r\na=mid:v\r\nm=audio 9 X 111\r\na=mid:a\r\n"
              "a=ice-ufrag:aaaa\r\na=ice-pwd:apwd\r\n",
       head + "a=ice-ufrag:ssss\r\na=ice-pwd:spwd\r\na=group:BUNDLE v a\r\nm=video 9 X 96\r\na=mid:v\r\n"
              "m=audio 9 X 111\r\na=mid:a\r\na=ice-ufrag:ssss\r\na=ice-pwd:spwd\r\n"},
      {"a section inheriting other session credentials gets its own lines",
       head + "a=ice-ufrag:ssss\r\na=ice-pwd:spwd\r\na=group:BUNDLE v a\r\nm=video 9 X 96\r\na=mid:v\r\n"
              "a=ice-ufrag:vvvv\r\na=ice-pwd:vpwd\r\nm=audio 9 X 111\r\na=mid:a\r\n",
       head + "a=ice-ufrag:ssss\r\na=ice-pwd:spwd\r\na=group:BUNDLE v a\r\nm=video 9 X 96\r\na=mid:v\r\n"
              "a=ice-ufrag:vvvv\r\na=ice-pwd:vpwd\r\nm=audio 9 X 111\r\na=mid:a\r\na=ice-ufrag:vvvv\r\n"
              "a=ice-pwd:vpwd\r\n"},
      {"sections outside the group and other groups keep theirs",
       head + "a=group:BUNDLE v\r\na=group:LS v d\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\n"
              "a=ice-pwd:vpwd\r\nm=application 9 Y w\r\na=mid:d\r\na=ice-ufrag:dddd\r\na=ice-pwd:dpwd\r\n",
       head + "a=group:BUNDLE v\r\na=group:LS v d\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\n"
              "a=ice-pwd:vpwd\r\nm=application 9 Y w\r\na=mid:d\r\na=ice-ufrag:dddd\r\na=ice-pwd:dpwd\r\n"},
      {"two groups, each with its tag",
       head + "a=group:BUNDLE 1 2\r\na=group:BUNDLE 3 4\r\nm=video 9 X 96\r\na=mid:1\r\na=ice-ufrag:u1\r\n"
              "m=video 9 X 96\r\na=mid:2\r\na=ice-ufrag:u2\r\nm=audio 9 X 111\r\na=mid:3\r\na=ice-ufrag:u3\r\n"
              "m=audio 9 X 111\r\na=mid:4\r\na=ice-ufrag:u4\r\n",
       head + "a=group:BUNDLE 1 2\r\na=group:BUNDLE 3 4\r\nm=video 9 X 96\r\na=mid:1\r\na=ice-ufrag:u1\r\n"
              "m=video 9 X 96\r\na=mid:2\r\na=ice-ufrag:u1\r\nm=audio 9 X 111\r\na=mid:3\r\na=ice-ufrag:u3\r\n"
              "m=audio 9 X 111\r\na=mid:4\r\na=ice-ufrag:u3\r\n"},
      {"a tag naming no section changes nothing, bare line feeds become CRLF",
       "a=group:BUNDLE x v\nm=video 9 X 96\na=mid:v\na=ice-ufrag:vvvv\n",
       "a=group:BUNDLE x v\r\nm=video 9 X 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\n"},
      {"an empty group", "a=group:BUNDLE\r\nm=video 9 X 96\r\na=mid:v\r\n",
       "a=group:BUNDLE\r\nm=video 9 X 96\r\na=mid:v\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share_bundle_credentials(c.in), c.out);
  }
}

TEST(AnnounceMaxMessageSize, EveryDataSectionNamesTheLimit) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string head = "v=0\r\ns=-\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=sctp-port:5000\r\n";
  const Case cases[] = {
      {"a larger announced size is lowered", head + data + "a=max-message-size:262144\r\n",
       head + data + "a=max-message-size:65536\r\n"},
      {"a section without one gets it last, before the next section", head + data + "m=video 9 X 96\r\na=mid:v\r\n",
       head + data + "a=max-message-size:65536\r\nm=video 9 X 96\r\na=mid:v\r\n"},
      {"the value 0 (no limit) is replaced too", head + data + "a=max-message-size:0\r\n",
       head + data + "a=max-message-size:65536\r\n"},
      {"media sections and the session part are untouched",
       head + "a=max-message-size:1\r\nm=video 9 X 96\r\na=max-message-size:1\r\n",
       head + "a=max-message-size:1\r\nm=video 9 X 96\r\na=max-message-size:1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(announce_max_message_size(c.in, 65536), c.out);
  }
}

TEST(TagAnswerBundlesAsOffered, AcceptedOffererTagComesFirst) {
  struct Case {
    const char* name;
    std::string offer_groups, answer_groups, out;
  };
  const Case cases[] = {
      {"tag moved first, the rest in order", "a=group:BUNDLE 1 0 2\r\n", "a=group:BUNDLE 0 1 2\r\n",
       "a=group:BUNDLE 1 0 2\r\n"},
      {"already first", "a=group:BUNDLE 0 1\r\n", "a=group:BUNDLE 0 1\r\n", "a=group:BUNDLE 0 1\r\n"},
      {"tag rejected: the answer's own choice stays", "a=group:BUNDLE 2 0 1\r\n", "a=group:BUNDLE 0 1\r\n",
       "a=group:BUNDLE 0 1\r\n"},
      {"two groups, each by its own tag", "a=group:BUNDLE b a\r\na=group:BUNDLE d c\r\n",
       "a=group:BUNDLE a b\r\na=group:BUNDLE c d\r\n", "a=group:BUNDLE b a\r\na=group:BUNDLE d c\r\n"},
      {"other semantics untouched", "a=group:LS 1 0\r\n", "a=group:LS 0 1\r\n", "a=group:LS 0 1\r\n"},
  };
  const std::string head = "v=0\r\ns=-\r\n", media = "m=video 9 X 96\r\na=mid:0\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tag_answer_bundles_as_offered(head + c.answer_groups + media, head + c.offer_groups + media),
              head + c.out + media);
  }
}

TEST(VideoFormatMatching, NameClockProfileAndPacketizationMode) {
  const SdpVideoFormat cb{"H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}};
  const SdpVideoFormat high{"H264", {{"profile-level-id", "640034"}, {"packetization-mode", "1"}}};
  const SdpVideoFormat hevc{"H265", {{"profile-id", "1"}, {"level-id", "153"}}};
  auto offered = [](const char* name, int clock, std::map<std::string, std::string> params) {
    return SdpPayloadFormat{"99", clock, SdpVideoFormat{name, std::move(params)}};
  };
  struct Case {
    const char* name;
    const SdpVideoFormat& local;
    SdpPayloadFormat offered;
    bool matches;
  };
  const Case cases[] = {
      {"same profile at another level", cb,
       offered("H264", 90000, {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}), true},
      {"constrained baseline written as main with constraint_set0", cb,
       offered("H264", 90000, {{"profile-level-id", "4d801f"}, {"packetization-mode", "1"}}), true},
      {"constrained baseline with constraint_set2 too", cb,
       offered("H264", 90000, {{"profile-level-id", "42c01f"}, {"packetization-mode", "1"}}), true},
      {"encoding name and keys in other case", cb,
       offered("h264", 90000, {{"Profile-Level-Id", "42E01F"}, {"PACKETIZATION-MODE", "1"}}), true},
      {"extra keys ignored", cb,
       offered("H264", 90000,
               {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}),
       true},
      {"baseline is not constrained baseline", cb,
       offered("H264", 90000, {{"profile-level-id", "42001f"}, {"packetization-mode", "1"}}), false},
      {"no profile-level-id means baseline", cb, offered("H264", 90000, {{"packetization-mode", "1"}}), false},
      {"packetization mode 0", cb, offered("H264", 90000, {{"profile-level-id", "42e01f"}}), false},
      {"packetization mode 0 written out", cb,
       offered("H264", 90000, {{"profile-level-id", "42e01f"}, {"packetization-mode", "0"}}), false},
      {"main", cb, offered("H264", 90000, {{"profile-level-id", "4d001f"}, {"packetization-mode", "1"}}), false},
      {"high", high, offered("H264", 90000, {{"profile-level-id", "64001f"}, {"packetization-mode", "1"}}), true},
      {"constrained high is not high", high,
       offered("H264", 90000, {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}), false},
      {"malformed profile-level-id", cb,
       offered("H264", 90000, {{"profile-level-id", "42e01"}, {"packetization-mode", "1"}}), false},
      {"not hex", cb, offered("H264", 90000, {{"profile-level-id", "42g01f"}, {"packetization-mode", "1"}}), false},
      {"another clock rate", cb, offered("H264", 48000, {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
       false},
      {"another codec", cb, offered("VP8", 90000, {}), false},
      {"hevc main", hevc, offered("H265", 90000, {{"profile-id", "1"}, {"level-id", "93"}}), true},
      {"hevc without profile-id is main", hevc, offered("H265", 90000, {}), true},
      {"hevc main10", hevc, offered("H265", 90000, {{"profile-id", "2"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_format_matches(c.local, c.offered), c.matches);
  }
}

TEST(VideoFormatMatching, ChoosesByLocalPreferenceWithTheOfferersPayloadType) {
  const SdpVideoFormat cb{"H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}};
  const SdpVideoFormat high{"H264", {{"profile-level-id", "640034"}, {"packetization-mode", "1"}}};
  const std::string offer =
      "v=0\r\nm=audio 9 X 111\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=video 0 X 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 100 101 102 104 106 127\r\na=rtpmap:100 VP8/90000\r\n"
      "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n"
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 profile-level-id=42e01f\r\n"
      "a=rtpmap:104 H264/90000\r\na=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=640c1f\r\n"
      "a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=1;profile-level-id=64001f\r\n";
  auto chosen = [&](const std::vector<SdpVideoFormat>& local) {
    auto f = choose_video_format(offer, local);
    return f ? f->payload_type : std::string("none");
  };
  EXPECT_EQ(chosen({cb}), "104");
  EXPECT_EQ(chosen({high, cb}), "127");
  EXPECT_EQ(chosen({cb, high}), "104");
  EXPECT_EQ(chosen({SdpVideoFormat{"H265", {}}}), "none");
  EXPECT_EQ(chosen({}), "none");
  // The type already in use stays while the offer still carries it in a sendable format.
  EXPECT_EQ(choose_video_format(offer, {high, cb}, "104")->payload_type, "104");
  EXPECT_EQ(choose_video_format(offer, {high, cb}, "102")->payload_type, "127");
  // Only dynamic payload types are sent on.
  const std::string static_type =
      "v=0\r\nm=video 9 X 34 96\r\na=rtpmap:34 H264/90000\r\na=fmtp:34 packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:96 VP8/90000\r\n";
  EXPECT_FALSE(choose_video_format(static_type, {cb}));
  auto formats = live_video_formats(offer);
  ASSERT_TRUE(formats);
  ASSERT_EQ(formats->size(), 6u);
  EXPECT_EQ((*formats)[1].format.name, "rtx");
  EXPECT_EQ((*formats)[3].format.parameters.at("level-asymmetry-allowed"), "1");
  EXPECT_EQ((*formats)[3].clock_rate, 90000);
  EXPECT_FALSE(live_video_formats("v=0\r\nm=video 0 X 96\r\na=rtpmap:96 H264/90000\r\n"));
  // A bundle-only section rides on its group's transport: port 0 does not reject it.
  const std::string bundle_only = "v=0\r\nm=video 0 X 96\r\na=bundle-only\r\na=rtpmap:96 H264/90000\r\n";
  EXPECT_TRUE(live_video_formats(bundle_only));
  EXPECT_EQ(negotiated_video_codec(bundle_only), 1);
}

TEST(VideoSectionSends, DirectionOfTheFirstLiveVideoSection) {
  struct Case {
    const char* name;
    std::string sdp;
    bool sends;
  };
  const std::string video = "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\n";
  const Case cases[] = {
      {"sendonly", "v=0\r\n" + video + "a=sendonly\r\n", true},
      {"sendrecv by default", "v=0\r\n" + video, true},
      {"recvonly", "v=0\r\n" + video + "a=recvonly\r\n", false},
      {"inactive", "v=0\r\n" + video + "a=inactive\r\n", false},
      {"inactive for the whole session", "v=0\r\na=inactive\r\n" + video, false},
      {"no named format", "v=0\r\nm=video 9 X 96\r\na=sendonly\r\n", false},
      {"rejected", "v=0\r\nm=video 0 X 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n", false},
      {"rejected first, live second", "v=0\r\nm=video 0 X 96\r\nm=video 9 X 97\r\na=rtpmap:97 H264/90000\r\n", true},
      {"no video", "v=0\r\nm=application 9 X w\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_section_sends(c.sdp), c.sends);
  }
}

}  // namespace
}  // namespace m1
