// A host engine (synthetic picture, OpenH264) and a viewer engine whose video goes through the
// viewer's decoder factory, on 127.0.0.1 joined by a line relay.

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/signal_lines.h"
#include "udp_hops.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::command_with_body;
using testing_support::split;
using testing_support::to_command;
using testing_support::unhex;

ChildProcess::Options options() {
  ChildProcess::Options o;
  o.captureStderr = true;
  o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM"};
  return o;
}

std::string field(const std::string& line, const std::string& key) {
  for (const auto& part : split(line, ' '))
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  return {};
}

uint32_t ts_of(const std::string& line) { return static_cast<uint32_t>(std::stoul(field(line, "ts"))); }

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// The decode test viewer and the test host with their signalling relayed. The viewer's engine
// and test lines are on its standard error; the host's, with --log-stdout, on its standard output.
class DecodeSession {
 public:
  explicit DecodeSession(std::vector<std::string> viewer_args = {}, bool through_hops = false)
      : viewer_(with_exe(M1_DECODE_TEST_VIEWER, std::move(viewer_args)), options()),
        host_({M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout"}, options()),
        through_hops_(through_hops) {
    viewer_.write("ready 0 0 - -\n");
  }
  ~DecodeSession() {
    host_.write("bye 0 0 - -\n");
    viewer_.write("bye 0 0 - -\n");
    host_.wait(10s);
    viewer_.wait(10s);
  }

  // Relays until `done` holds; false after `limit`.
  bool relay_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto [from, to] : {std::pair{&viewer_, &host_}, std::pair{&host_, &viewer_}}) {
        auto line = from->readLine(5ms);
        if (!line) continue;
        auto cmd = to_command(*line);
        if (!cmd) {
          if (from == &host_) host_lines.push_back(*line);
          continue;
        }
        const auto f = split(*line, '\t');
        if (through_hops_ && f[1] == "candidate") cmd = command_with_body(*line, hops.route(unhex(f[5])));
        to->write(*cmd);
      }
    }
    return true;
  }
  std::vector<std::string> viewer_lines(const std::string& prefix) {
    return with_prefix(split(viewer_.stderrText(), '\n'), prefix);
  }
  std::vector<std::string> host_with(const std::string& prefix) const { return with_prefix(host_lines, prefix); }
  std::string trace() { return "viewer:\n" + viewer_.stderrText() + "\nhost:\n" + host_.stderrText(); }
  ChildProcess& host() { return host_; }

  m1::viewer::testing::UdpHops hops;
  std::vector<std::string> host_lines;

 private:
  static std::vector<std::string> with_exe(std::string exe, std::vector<std::string> args) {
    args.insert(args.begin(), std::move(exe));
    return args;
  }
  ChildProcess viewer_, host_;
  bool through_hops_;
};

TEST(ViewerDecodeSession, HostVideoArrivesAsDecodedPicturesOnOneClock) {
  DecodeSession s;
  ASSERT_TRUE(s.relay_until([&] { return s.viewer_lines("test_decoded ").size() >= 12; })) << s.trace();
  const auto decoded = s.viewer_lines("test_decoded ");
  uint32_t previous = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(decoded[i]);
    EXPECT_EQ(field(decoded[i], "width"), "320");
    EXPECT_EQ(field(decoded[i], "height"), "240");
    EXPECT_EQ(field(decoded[i], "i420"), "1");
    EXPECT_EQ(field(decoded[i], "codec"), "0");
    const uint32_t ts = ts_of(decoded[i]);
    if (i > 0) {
      EXPECT_GT(static_cast<int32_t>(ts - previous), 0);
    }
    previous = ts;
  }
  // Pictures came through the viewer's factory, not the transport's own decoder.
  EXPECT_TRUE(s.viewer_lines("test_frame").empty());
}

// An access unit the viewer cannot decode (its slices cut short, as by lost packets): the viewer
// asks for a key frame, once per unit it could not decode; the request reaches the host's encoder
// as picture loss, and the key frame that answers it comes within a few frames (the encoder's own
// key frames are 30 apart, and the cut falls mid-way); the viewer decodes again from it.
TEST(ViewerDecodeSession, AnUndecodableAccessUnitGetsAKeyFrameFromTheHost) {
  DecodeSession s({"--cut-au=45"});
  std::vector<std::string> cut;
  ASSERT_TRUE(s.relay_until([&] {
    if (cut.empty()) cut = s.viewer_lines("test_cut_au ");
    if (cut.empty() || s.host_with("rtc_video_key_frame_sent ").empty()) return false;
    for (const auto& l : s.viewer_lines("test_decoded "))
      if (static_cast<int32_t>(ts_of(l) - ts_of(cut[0])) > 0) return true;
    return false;
  })) << s.trace();
  ASSERT_EQ(cut.size(), 1u);
  const auto errors = s.viewer_lines("test_decode_error ");
  ASSERT_FALSE(errors.empty()) << s.trace();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    return field(e, "ts") == field(cut[0], "ts");
  })) << s.trace();
  EXPECT_EQ(s.viewer_lines("rtc_video_picture_loss reason=decode_error").size(), errors.size()) << s.trace();
  EXPECT_FALSE(s.host_with("rtc_video_key_frame_request source=peer").empty());
  for (const auto& sent : s.host_with("rtc_video_key_frame_sent "))
    EXPECT_LE(std::stoi(field(sent, "deltas_after_request")), 5) << sent;
}

// The link is cut mid-session: the viewer's engine finds host and media quiet and rebuilds its
// transport, the host rebuilds for the new offer, and pictures come again on the new link. The
// new stream's RTP clock starts anywhere; the viewer's pictures go on one frame after the last
// one of the old stream, so none of them looks older than what was already shown.
TEST(ViewerDecodeSession, PicturesKeepTheirClockAcrossARebuiltTransport) {
  DecodeSession s({}, /*through_hops=*/true);
  ASSERT_TRUE(s.relay_until([&] { return s.viewer_lines("test_decoded ").size() >= 5; })) << s.trace();
  ASSERT_FALSE(s.hops.by_target.empty());
  s.hops.cut_all();
  const size_t before = s.viewer_lines("test_decoded ").size();
  size_t at_recovery = 0;
  ASSERT_TRUE(s.relay_until(
      [&] {
        if (at_recovery == 0 && !s.viewer_lines("rtc_media_recovered").empty())
          at_recovery = s.viewer_lines("test_decoded ").size();
        return at_recovery > 0 && s.viewer_lines("test_decoded ").size() >= at_recovery + 5;
      },
      45s))
      << s.trace();
  EXPECT_FALSE(s.host_with("rtc_transport_rebuild generation=2").empty()) << ::testing::PrintToString(s.host_lines);
  const auto decoded = s.viewer_lines("test_decoded ");
  ASSERT_GT(decoded.size(), before);
  // Every picture is newer than the one before it; across the rebuild, by one frame (90 kHz).
  size_t steps_of_one_frame = 0;
  for (size_t i = 1; i < decoded.size(); ++i) {
    const auto step = static_cast<int32_t>(ts_of(decoded[i]) - ts_of(decoded[i - 1]));
    EXPECT_GT(step, 0) << decoded[i - 1] << " then " << decoded[i];
    steps_of_one_frame += step == 1500;
  }
  EXPECT_GE(steps_of_one_frame, 1u) << ::testing::PrintToString(decoded);
  EXPECT_FALSE(s.host().wait(0ms).has_value());
}

}  // namespace
