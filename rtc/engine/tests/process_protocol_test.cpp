// The engine's standard-input protocol driven through a real process (the engine test host on the
// fake transport): command forms, hex fields, the line limit, exit codes and output lines.

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "engine_test_support.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::hex;
using testing_support::ChildProcess;

// The description the fake transport produces for H.264.
const std::string kFakeSdp =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
const std::string kHevcAnswer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 98\r\na=rtpmap:98 H265/90000\r\n"
    "a=fmtp:98 profile-id=1\r\na=mid:0\r\n";

struct EngineRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the engine over `input`. The end of input ends the engine at once, so output that comes
// from work still in flight (answers, codec lines) is waited for before input is closed: each
// line in `await_lines` must have appeared by then.
EngineRun run_engine(const std::string& role, const std::string& input, std::map<std::string, std::string> env = {},
                     const std::vector<std::string>& await_lines = {}) {
  ChildProcess::Options options;
  options.captureStderr = true;
  options.env = std::move(env);
  options.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM"};
  ChildProcess child({M1_ENGINE_TEST_HOST, "--role=" + role, "--transport=fake"}, options);
  child.write(input);
  EngineRun r;
  for (const auto& needle : await_lines) {
    while (r.out.find(needle) == std::string::npos) {
      auto line = child.readLine(10s);
      if (!line) break;
      r.out += *line + "\n";
    }
  }
  child.closeStdin();
  r.out += child.readAll(10s);
  r.err = child.stderrText();
  auto code = child.wait(10s);
  r.code = code ? *code : -1;
  return r;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ProcessProtocol, CommandLinesAgainstExitCodes) {
  const std::string pad_kind = "zzz 0 0 - ";
  auto sized = [&](size_t total) {  // a well-formed line of an unknown kind, `total` bytes before the feed
    std::string body((total - pad_kind.size()) & ~size_t(1), '0');
    std::string line = pad_kind + body;
    if (line.size() < total) line = "zzz  0 0 - " + body;
    return line;
  };
  ASSERT_EQ(sized(262144).size(), 262144u);
  ASSERT_EQ(sized(262145).size(), 262145u);
  struct Case {
    const char* name;
    std::string input;
    int code;
  };
  const Case cases[] = {
      {"end of input", "", 0},
      {"bye with all fields", "bye 0 0 - -\nbye\n", 0},
      {"bye alone", "bye\n", 1},
      {"bye with generation only", "bye 7\n", 1},
      {"empty line", "\n", 1},
      {"blank line", "  \t \n", 1},
      {"auth alone then end", "auth\n", 0},
      {"auth with token then bye", "auth 0123-token anything else\nbye 0 0 - -\n", 0},
      {"unknown kind ignored", "hello 0 0 - -\nsignal_down 0 0 - -\nbye 0 0 - -\n", 0},
      {"carriage return before feed", "bye 0 0 - -\r\n", 0},
      {"last line without feed runs", "bye 0 0 - -", 0},
      {"last bad line without feed runs", "bye", 1},
      {"odd hex body", "offer 1 0 - abc\n", 1},
      {"non-hex body", "offer 1 0 - zz\n", 1},
      {"non-hex label", "candidate 1 0 0x 61\n", 1},
      {"upper-case hex accepted", "answer 9 0 - 4142\nbye 0 0 - -\n", 0},
      {"missing fields", "offer 1 0 -\n", 1},
      {"bad generation", "offer -1 0 - -\n", 1},
      {"index overflow", "candidate 1 2147483648 - -\n", 1},
      {"negative index accepted", "candidate 1 -1 - -\nbye 0 0 - -\n", 0},
      {"control with empty body", "control 0 0 - -\n", 1},
      {"control before ctrl is open", "control 0 0 - 6869\n", 1},
      {"ice list accepted", "ice 0 0 6963652d7631 -\nbye 0 0 - -\n", 0},
      {"line of exactly the limit", sized(262144) + "\nbye 0 0 - -\n", 0},
      {"line one byte over the limit", sized(262145) + "\nbye 0 0 - -\n", 1},
      {"run over the limit without feed", std::string(262145, 'a'), 1},
      {"commands after bye are not read", "bye 0 0 - -\noffer 1 0 - abc\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun r = run_engine("viewer", c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
  }
}

TEST(ProcessProtocol, ControlFailureIsLoggedBeforeExit) {
  EngineRun r = run_engine("viewer", "control 0 0 - 6869\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("rtc_control_send_failed"), std::string::npos) << r.err;
}

TEST(ProcessProtocol, ViewerOffersNextGenerationAndIgnoresStaleAnswers) {
  EngineRun r = run_engine("viewer",
                           "ready 4 0 - -\nanswer 4 0 - " + hex(kFakeSdp) + "\nanswer 5 0 - " + hex(kFakeSdp) +
                               "\noffer 6 0 - " + hex(kFakeSdp) + "\n",
                           {}, {"viewer_codec h264"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string offer_line = "rtc\toffer\t5\t0\t\t" + hex(kFakeSdp) + "\n";
  EXPECT_EQ(r.out.find(offer_line), 0u) << r.out;
  // Only the answer of generation 5 is applied; the offer is ignored by a viewer.
  EXPECT_EQ(count(r.out, "viewer_codec h264\n"), 1) << r.out;
  EXPECT_EQ(count(r.err, "rtc_remote_sdp_applied"), 1) << r.err;
  EXPECT_NE(r.err.find("rtc_offer generation=5 ice_restart=1"), std::string::npos) << r.err;
}

TEST(ProcessProtocol, HostAnswersOnlyNewerGenerations) {
  const std::string offer = hex(kFakeSdp);
  EngineRun r = run_engine("host",
                           "auth token\noffer 3 0 - " + offer + "\noffer 3 0 - " + offer + "\noffer 2 0 - " + offer +
                               "\noffer 4 0 - " + offer + "\nanswer 5 0 - " + offer + "\n",
                           {}, {"rtc\tanswer\t3\t", "rtc\tanswer\t4\t"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.out, "rtc\tanswer\t3\t0\t\t"), 1) << r.out;
  EXPECT_EQ(count(r.out, "rtc\tanswer\t4\t0\t\t"), 1) << r.out;
  EXPECT_EQ(count(r.out, "rtc\tanswer\t"), 2) << r.out;
  // Signalling lines are exactly six tab-separated fields ending in a line feed.
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(count(first, "\t"), 5);
}

TEST(ProcessProtocol, MalformedSdpAndCandidatesAreDiagnosedNotFatal) {
  EngineRun r = run_engine("host", "offer 1 0 - " + hex("not an sdp") + "\ncandidate 1 0 - " + hex("junk") +
                                       "\ncandidate 0 0 30 " + hex("candidate:1 1 UDP 1 10.0.0.1 9 typ host") +
                                       "\nbye 0 0 - -\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rtc_remote_sdp_invalid"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("rtc\tanswer"), std::string::npos) << r.out;
}

TEST(ProcessProtocol, LoopbackCandidatesAreDroppedOutsideTestConfigurations) {
  EngineRun r = run_engine("viewer", "ready 0 0 - -\ncandidate 1 0 30 " +
                                         hex("candidate:1 1 UDP 2015364095 127.0.0.1 5000 typ host") + "\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rtc_candidate_dropped direction=remote reason=fake_ip"), std::string::npos) << r.err;
}

TEST(ProcessProtocol, CodecRequirements) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string input;
    int code;
    const char* out_line;
  };
  const std::string answer_h264 = "ready 0 0 - -\nanswer 1 0 - " + hex(kFakeSdp) + "\n";
  const std::string answer_hevc = "ready 0 0 - -\nanswer 1 0 - " + hex(kHevcAnswer) + "\n";
  const Case cases[] = {
      {"hevc without decoders",
       {{"M1_VIDEO_CODEC", "h265"}, {"M1_TEST_NO_DECODERS", "1"}},
       "",
       3,
       "viewer_codec_error hevc_unavailable\n"},
      {"main10 without decoders",
       {{"M1_VIDEO_CODEC", "h265"}, {"M1_COLOR_DEPTH", "10"}, {"M1_TEST_NO_DECODERS", "1"}},
       "",
       3,
       "viewer_codec_error main10_unavailable\n"},
      {"h264 forced ignores depth",
       {{"M1_VIDEO_CODEC", "h264"}, {"M1_COLOR_DEPTH", "10"}, {"M1_TEST_NO_DECODERS", "1"}},
       answer_h264,
       0,
       "viewer_codec h264\n"},
      {"depth 8 requires nothing",
       {{"M1_COLOR_DEPTH", "8"}, {"M1_TEST_NO_DECODERS", "1"}},
       answer_h264,
       0,
       "viewer_codec h264\n"},
      {"hevc required, h264 answered",
       {{"M1_VIDEO_CODEC", "h265"}},
       answer_h264,
       2,
       "viewer_codec_error hevc_not_negotiated\n"},
      {"main10 required, hevc main answered",
       {{"M1_COLOR_DEPTH", "10"}},
       answer_hevc,
       2,
       "viewer_codec_error main10_not_negotiated\n"},
      {"hevc required, hevc answered", {{"M1_VIDEO_CODEC", "h265"}}, answer_hevc, 0, "viewer_codec h265\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun r = run_engine("viewer", c.input, c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.out.find(c.out_line), std::string::npos) << r.out;
  }
}

TEST(ProcessProtocol, RequestStopFromAnotherThreadEndsIdleLoopWithTwo) {
  ChildProcess::Options options;
  options.captureStderr = true;
  ChildProcess child({M1_ENGINE_TEST_HOST, "--role=viewer", "--transport=fake"}, options);
  child.write("ready 0 0 - -\n");
  ASSERT_TRUE(child.waitForLine("rtc\toffer\t1", 10s));  // the loop is running and the pipe idle
  child.kill(SIGUSR1);
  EXPECT_EQ(child.wait(5s), 2);
}

TEST(ProcessProtocol, StopPredicateEndsLoopWithZero) {
  testing_support::TempDir dir;
  const std::string flag = (dir / "stop").string();
  ChildProcess::Options options;
  options.captureStderr = true;
  ChildProcess child({M1_ENGINE_TEST_HOST, "--role=viewer", "--transport=fake", "--stop-file=" + flag}, options);
  child.write("ready 0 0 - -\n");
  ASSERT_TRUE(child.waitForLine("rtc\toffer\t1", 10s));
  std::FILE* f = std::fopen(flag.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(child.wait(5s), 0);
}

}  // namespace
