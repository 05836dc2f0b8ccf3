// A host engine (synthetic picture, OpenH264) and a viewer engine whose video goes through the
// viewer's decoder factory, on 127.0.0.1 joined by a line relay.

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// "rtc\tkind\tgen\tindex\tlabel\tbody" -> "kind gen index label body" with "-" for empty fields.
std::optional<std::string> to_command(const std::string& line) {
  auto f = split(line, '\t');
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i] = "-";
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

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

TEST(ViewerDecodeSession, HostVideoArrivesAsDecodedPicturesOnOneClock) {
  ChildProcess viewer({M1_DECODE_TEST_VIEWER}, options());
  ChildProcess host({M1_ENGINE_TEST_HOST, "--role=host", "--loopback"}, options());
  viewer.write("ready 0 0 - -\n");
  // Relays signalling until the viewer has decoded enough, or nothing moved for 15 s.
  std::vector<std::string> decoded;
  auto last = std::chrono::steady_clock::now();
  while (decoded.size() < 12 && std::chrono::steady_clock::now() - last < 15s) {
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
      auto line = from->readLine(5ms);
      if (!line) continue;
      last = std::chrono::steady_clock::now();
      if (auto cmd = to_command(*line)) to->write(*cmd);
    }
    std::vector<std::string> now;
    for (const auto& l : split(viewer.stderrText(), '\n'))
      if (l.rfind("test_decoded ", 0) == 0) now.push_back(l);
    if (now.size() != decoded.size()) last = std::chrono::steady_clock::now();
    decoded = std::move(now);
  }
  ASSERT_GE(decoded.size(), 12u) << "viewer stderr:\n"
                                 << viewer.stderrText() << "\nhost stderr:\n"
                                 << host.stderrText();
  uint32_t previous = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(decoded[i]);
    EXPECT_EQ(field(decoded[i], "width"), "320");
    EXPECT_EQ(field(decoded[i], "height"), "240");
    EXPECT_EQ(field(decoded[i], "i420"), "1");
    EXPECT_EQ(field(decoded[i], "codec"), "0");
    const uint32_t ts = static_cast<uint32_t>(std::stoul(field(decoded[i], "ts")));
    if (i > 0) {
      EXPECT_GT(static_cast<int32_t>(ts - previous), 0);
    }
    previous = ts;
  }
  // Pictures came through the viewer's factory, not the transport's own decoder.
  EXPECT_EQ(viewer.stderrText().find("test_frame"), std::string::npos);
  host.write("bye 0 0 - -\n");
  viewer.write("bye 0 0 - -\n");
  EXPECT_EQ(host.wait(10s), 0);
  EXPECT_EQ(viewer.wait(10s), 0);
}

}  // namespace
