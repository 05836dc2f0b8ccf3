// A host engine process on webrtcbin answering offers built by hand (RFC 8866 syntax, H.264 formats
// as RFC 6184 describes them), as other WebRTC stacks send them: each answer is read back and
// checked against the offer/answer rules (RFC 3264), BUNDLE (RFC 8843) and H.264's format
// parameters, not only against what our own viewer accepts.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "engine_test_support.h"
#include "sdp_model.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::hex;
using m1::test_support::Sdp;
using m1::test_support::SdpAttribute;
using m1::test_support::SdpMedia;
using m1::test_support::split;
using m1::test_support::unhex;
using testing_support::ChildProcess;

const std::string kFingerprint =
    "sha-256 3A:96:6D:57:B2:C2:C7:61:A0:46:3E:1C:97:39:D3:F7:0A:88:A0:B1:EC:03:FB:10:A5:5D:3A:37:AB:DD:02:AA";

struct Codec {
  std::string pt;
  std::string name;  // encoding name as it appears in a=rtpmap
  std::string fmtp;  // empty: no a=fmtp line
  int clock = 90000;
};

struct Section {
  std::string kind;  // video, audio, application
  std::string mid;
  std::string ufrag, pwd;
  std::vector<Codec> codecs;  // audio and video
};

// A first offer as a browser makes it: every section on its own transport (own port, ICE
// credentials) until the answer accepts the BUNDLE group, whose first mid tags the section whose
// transport the group will share. The offerer wants to receive video.
Sdp offer(const std::vector<Section>& sections) {
  Sdp sdp;
  sdp.session_lines = {"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};
  std::string group = "BUNDLE";
  for (const auto& s : sections) group += " " + s.mid;
  sdp.attributes = {{"group", group}, {"msid-semantic", " WMS"}};
  for (const auto& s : sections) {
    SdpMedia m;
    m.media = s.kind;
    m.port = 9;
    m.lines = {"c=IN IP4 0.0.0.0"};
    std::vector<SdpAttribute>& a = m.attributes;
    a = {{"ice-ufrag", s.ufrag},        {"ice-pwd", s.pwd},   {"ice-options", "trickle"},
         {"fingerprint", kFingerprint}, {"setup", "actpass"}, {"mid", s.mid}};
    if (s.kind == "application") {
      m.proto = "UDP/DTLS/SCTP";
      m.formats = {"webrtc-datachannel"};
      a.push_back({"sctp-port", "5000"});
      a.push_back({"max-message-size", "262144"});
    } else {
      m.proto = "UDP/TLS/RTP/SAVPF";
      a.push_back({"rtcp", "9 IN IP4 0.0.0.0"});
      a.push_back({"recvonly", ""});
      a.push_back({"rtcp-mux", ""});
      a.push_back({"rtcp-rsize", ""});
      for (const auto& c : s.codecs) {
        m.formats.push_back(c.pt);
        a.push_back({"rtpmap", c.pt + " " + c.name + "/" + std::to_string(c.clock) + (s.kind == "audio" ? "/2" : "")});
        if (s.kind == "video") {
          a.push_back({"rtcp-fb", c.pt + " nack"});
          a.push_back({"rtcp-fb", c.pt + " nack pli"});
        }
        if (!c.fmtp.empty()) a.push_back({"fmtp", c.pt + " " + c.fmtp});
      }
    }
    sdp.media.push_back(std::move(m));
  }
  return sdp;
}

struct HostAnswer {
  std::optional<Sdp> answer;
  std::string answer_text;
  std::string first_candidate_mid;  // of the host's first local candidate, after its answer
  std::string err;
  std::optional<int> code;
};

// One host engine process given one offer of generation 1: its answer, or its diagnostics when it
// gives none (an operation error, or a codec failure that ends it).
HostAnswer answer_from_host(const Sdp& offer_sdp) {
  ChildProcess::Options options;
  options.captureStderr = true;
  options.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM"};
  ChildProcess host({M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--report-stdout"}, options);
  host.write("offer 1 0 - " + hex(offer_sdp.text()) + "\n");
  HostAnswer r;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    if (auto line = host.readLine(20ms)) {
      const auto f = split(*line, '\t');
      if (f.size() == 6 && f[1] == "answer") {
        r.answer_text = unhex(f[5]);
        r.answer = Sdp::parse(r.answer_text);
      } else if (f.size() == 6 && f[1] == "candidate" && r.answer) {
        r.first_candidate_mid = unhex(f[4]);
        break;
      }
      continue;
    }
    r.err = host.stderrText();
    if (r.err.find("rtc_operation_error") != std::string::npos ||
        r.err.find("rtc_host_codec_not_negotiated") != std::string::npos)
      break;
    if (auto code = host.wait(0ms)) break;
  }
  host.closeStdin();  // the end of input ends the engine (it may have ended already)
  r.code = host.wait(10s);
  r.err = host.stderrText();
  return r;
}

// The BUNDLE rules of an answer to a first offer with one group (RFC 8843), and the RFC 3264
// shape around them; each broken rule as one text.
std::vector<std::string> bundle_problems(const Sdp& offer, const Sdp& answer) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& p) { problems.push_back(p); };
  if (answer.media.size() != offer.media.size()) problem("answer has another number of m= sections");
  for (size_t i = 0; i < std::min(answer.media.size(), offer.media.size()); ++i) {
    if (answer.media[i].media != offer.media[i].media) problem("m= section " + std::to_string(i) + " changed kind");
    if (answer.media[i].attribute("mid") != offer.media[i].attribute("mid"))
      problem("m= section " + std::to_string(i) + " changed mid");
  }
  const auto offer_groups = offer.bundle_groups(), groups = answer.bundle_groups();
  if (groups.size() != 1 || groups[0].empty()) {
    problem("answer does not accept the BUNDLE group");
    return problems;
  }
  const auto& group = groups[0];
  const auto& offered = offer_groups.at(0);
  for (const auto& mid : group) {
    if (std::find(offered.begin(), offered.end(), mid) == offered.end()) problem("mid " + mid + " was not offered");
    if (!answer.by_mid(mid)) problem("mid " + mid + " names no section of the answer");
  }
  // The offerer-tagged section was accepted, so it is the answerer-tagged one.
  if (group[0] != offered[0]) problem("answerer-tagged mid " + group[0] + " is not the offerer-tagged " + offered[0]);
  const SdpMedia* tagged = answer.by_mid(group[0]);
  if (!tagged) return problems;
  if (tagged->port == 0) problem("answerer-tagged section has port 0");
  for (const auto& m : answer.media) {
    const auto mid = m.attribute("mid").value_or("");
    const bool in_group = std::find(group.begin(), group.end(), mid) != group.end();
    if (m.port == 0 && !m.has("bundle-only") && in_group) problem("rejected section " + mid + " is in the group");
    if (!in_group) continue;
    // Bundled sections share the tagged section's transport.
    for (const char* name : {"ice-ufrag", "ice-pwd", "fingerprint", "setup"}) {
      const auto value = answer.effective(m, name);
      if (value && value != answer.effective(*tagged, name))
        problem(std::string(name) + " of " + mid + " differs from the tagged section's");
    }
  }
  for (const char* name : {"ice-ufrag", "ice-pwd", "fingerprint"})
    if (!answer.effective(*tagged, name)) problem(std::string("answerer-tagged section has no ") + name);
  const auto setup = answer.effective(*tagged, "setup");
  if (setup != "active" && setup != "passive") problem("answer's setup is not active or passive");
  return problems;
}

// profile_idc and profile-iop (the profile), and level_idc, of an H.264 profile-level-id.
std::optional<std::pair<std::string, int>> profile_and_level(const std::string& fmtp) {
  for (const auto& part : split(fmtp, ';')) {
    auto kv = split(part, '=');
    if (kv.size() != 2 || kv[0] != "profile-level-id" || kv[1].size() != 6) continue;
    std::string profile = kv[1].substr(0, 4);
    for (char& c : profile) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::pair{profile, std::stoi(kv[1].substr(4), nullptr, 16)};
  }
  return std::nullopt;
}

std::string fmtp_value(const std::string& fmtp, const std::string& key) {
  for (const auto& part : split(fmtp, ';')) {
    auto kv = split(part, '=');
    if (kv.size() == 2 && kv[0] == key) return kv[1];
  }
  return {};
}

const char* kPwd1 = "Xb5xJ8c8kSmSgQbfF0mJBwQz";
const char* kPwd2 = "qw3nl4Kc8H1ZtY0s9VxA7pRj";
const char* kPwd3 = "Z2hd0V1fVqXl6m8cYdE0aL4u";
const std::string kCb = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

std::vector<Section> browser_sections(std::vector<Codec> video) {
  return {{"video", "0", "vAq1", kPwd1, std::move(video)},
          {"audio", "1", "aBr2", kPwd2, {{"111", "opus", "minptime=10;useinbandfec=1", 48000}}},
          {"application", "2", "dCs3", kPwd3, {}}};
}

// The answer is checked for the BUNDLE rules, and the host's own candidates must belong to the
// tagged section: the one transport the whole group runs on.
TEST(EngineOfferAnswer, BundledSectionsWithTheirOwnCredentialsAreAnsweredOnTheTaggedTransport) {
  struct Case {
    const char* name;
    std::string group;  // empty: the sections in order
    std::string tagged;
  };
  const Case cases[] = {{"first section tagged", "", "0"}, {"audio section tagged", "BUNDLE 1 0 2", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sdp o = offer(browser_sections({{"99", "H264", kCb}}));
    if (!c.group.empty()) o.attributes[0].value = c.group;
    // Every section on a transport of its own, as a first offer may have them.
    std::set<std::string> ufrags, pwds;
    for (const auto& m : o.media) {
      ufrags.insert(*m.attribute("ice-ufrag"));
      pwds.insert(*m.attribute("ice-pwd"));
    }
    ASSERT_EQ(ufrags.size(), 3u);
    ASSERT_EQ(pwds.size(), 3u);
    auto r = answer_from_host(o);
    ASSERT_TRUE(r.answer) << r.err;
    EXPECT_EQ(bundle_problems(o, *r.answer), std::vector<std::string>{}) << r.answer_text;
    EXPECT_EQ(r.answer->media.at(0).direction(), "sendonly") << r.answer_text;
    EXPECT_EQ(r.first_candidate_mid, c.tagged) << r.err;
    EXPECT_EQ(r.err.find("rtc_operation_error"), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// Whatever payload type the offerer gave H.264, the answer sends it there, with the offer's
// packetization mode and profile (RFC 6184), and the video section is not answered inactive.
TEST(EngineOfferAnswer, VideoIsAnsweredAtTheOfferersPayloadType) {
  for (const char* pt : {"96", "99", "102", "127"}) {
    SCOPED_TRACE(pt);
    const Sdp o = offer(browser_sections({{pt, "H264", kCb}}));
    auto r = answer_from_host(o);
    ASSERT_TRUE(r.answer) << r.err;
    const SdpMedia& video = r.answer->media.at(0);
    EXPECT_NE(video.port, 0);
    EXPECT_EQ(video.formats, std::vector<std::string>{pt}) << r.answer_text;
    EXPECT_EQ(video.direction(), "sendonly") << r.answer_text;
    EXPECT_EQ(video.for_payload("rtpmap", pt), "H264/90000") << r.answer_text;
    const std::string fmtp = video.for_payload("fmtp", pt).value_or("");
    EXPECT_EQ(fmtp_value(fmtp, "packetization-mode"), "1") << fmtp;
    auto pl = profile_and_level(fmtp);
    ASSERT_TRUE(pl) << fmtp;
    EXPECT_EQ(pl->first, "42e0") << fmtp;
    EXPECT_LE(pl->second, 0x1f) << fmtp;
    EXPECT_EQ(bundle_problems(o, *r.answer), std::vector<std::string>{}) << r.answer_text;
  }
}

// One offer with H.264 in several profiles and packetization modes among other codecs: the host
// sends the first of its own formats (High, then Constrained Baseline) that the offer carries,
// at the payload type the offer gave it, and answers only that one.
TEST(EngineOfferAnswer, OfferWithSeveralProfilesIsAnsweredWithTheSendableOne) {
  const std::vector<Codec> mixed = {
      {"100", "VP8", ""},
      {"101", "rtx", "apt=100"},
      {"102", "H264", "level-asymmetry-allowed=1;profile-level-id=42e01f"},                       // mode 0
      {"104", "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"},  // constrained high
      {"106", "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},  // baseline
      {"108", "H264", kCb},
      {"110", "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"},  // high
  };
  struct Case {
    const char* name;
    std::vector<Codec> codecs;
    std::string pt, profile;
  };
  std::vector<Codec> without_high(mixed.begin(), mixed.end() - 1);
  std::vector<Codec> high_first = {mixed[6], mixed[5]};
  const Case cases[] = {{"high offered: the host's first choice", mixed, "110", "6400"},
                        {"no high: constrained baseline", without_high, "108", "42e0"},
                        {"offer order does not decide", {mixed[5], mixed[6]}, "110", "6400"},
                        {"the same, offered high first", high_first, "110", "6400"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sdp o = offer(browser_sections(c.codecs));
    auto r = answer_from_host(o);
    ASSERT_TRUE(r.answer) << r.err;
    const SdpMedia& video = r.answer->media.at(0);
    EXPECT_EQ(video.formats, std::vector<std::string>{c.pt}) << r.answer_text;
    EXPECT_EQ(video.direction(), "sendonly") << r.answer_text;
    const std::string fmtp = video.for_payload("fmtp", c.pt).value_or("");
    EXPECT_EQ(fmtp_value(fmtp, "packetization-mode"), "1") << fmtp;
    auto pl = profile_and_level(fmtp);
    ASSERT_TRUE(pl) << fmtp;
    EXPECT_EQ(pl->first, c.profile) << fmtp;
  }
}

// No sendable video format: the host reports the failure and ends, instead of answering the video
// section inactive and connecting a session without a picture.
TEST(EngineOfferAnswer, OfferWithoutASendableVideoFormatEndsTheHost) {
  struct Case {
    const char* name;
    std::vector<Codec> codecs;
  };
  const Case cases[] = {
      {"vp8 only", {{"96", "VP8", ""}}},
      {"h264 in packetization mode 0 only", {{"102", "H264", "profile-level-id=42e01f"}}},
      {"h264 main only", {{"102", "H264", "packetization-mode=1;profile-level-id=4d001f"}}},
      {"h265 only", {{"98", "H265", "profile-id=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer_from_host(offer(browser_sections(c.codecs)));
    EXPECT_FALSE(r.answer) << r.answer_text;
    EXPECT_NE(r.err.find("rtc_host_codec_not_negotiated required=video"), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 2) << r.err;
  }
}

}  // namespace
