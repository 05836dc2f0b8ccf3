// Two engine processes on 127.0.0.1 joined through shaped UDP hops: what the link measurements
// and the link budget make of delay on the path, with the statistics lines switched on.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/udp_forwarder.h"
#include "engine_test_support.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::hex;
using m1::test_support::split;
using m1::test_support::unhex;
using testing_support::ChildProcess;
using testing_support::UdpForwarder;

struct Side {
  explicit Side(std::vector<std::string> argv) : child(std::move(argv), options()) {}
  static ChildProcess::Options options() {
    ChildProcess::Options o;
    o.captureStderr = true;
    o.env = {{"M1_STATS_LOG", "1"}};
    o.unsetEnv = {"M1_VIDEO_CODEC",       "M1_COLOR_DEPTH",  "M1_REMOTE_PLATFORM",
                  "M1_TEST_LOOPBACK_ICE", "M1_WEAK_PROFILE", "M1_WIN_TRACE"};
    return o;
  }
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool saw(const std::string& prefix) const { return !with_prefix(prefix).empty(); }
  // Texts the engine handed to the program (the test host reports them in hexadecimal).
  std::vector<std::string> texts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : with_prefix("test_text side="))
      if (auto at = l.find(" hex="); at != std::string::npos) {
        const std::string t = unhex(l.substr(at + 5));
        if (t.rfind(prefix, 0) == 0) out.push_back(t);
      }
    return out;
  }
  ChildProcess child;
  std::vector<std::string> lines;
};

std::optional<std::string> to_command(const std::string& line) {
  auto f = split(line, '\t');
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i] = "-";
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

// Each UDP candidate of 127.0.0.1 goes through a hop of its own; a datagram crosses one hop, so
// the hop's delay is the path's one-way delay.
struct Hops {
  std::map<uint16_t, std::unique_ptr<UdpForwarder>> by_target;
  std::chrono::milliseconds delay{0};
  std::string route(const std::string& candidate) {
    auto parts = split(candidate, ' ');
    if (parts.size() < 8 || parts[4] != "127.0.0.1" || (parts[2] != "UDP" && parts[2] != "udp")) return candidate;
    const auto target = static_cast<uint16_t>(std::stoi(parts[5]));
    auto& hop = by_target[target];
    if (!hop) {
      hop = std::make_unique<UdpForwarder>(target);
      hop->set_delay(UdpForwarder::Direction::ToTarget, delay);
      hop->set_delay(UdpForwarder::Direction::FromTarget, delay);
    }
    parts[5] = std::to_string(hop->port());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }
};

// Relays the two sides' lines until every goal holds; the limit is renewed by each goal reached,
// so a slow machine that keeps moving does not run it out.
bool relay_until(Side& viewer, Side& host, Hops& hops, const std::vector<std::function<bool()>>& goals) {
  auto last = std::chrono::steady_clock::now();
  size_t reached = 0;
  for (;;) {
    size_t now_reached = 0;
    for (const auto& g : goals) now_reached += g();
    if (now_reached == goals.size()) return true;
    if (now_reached > reached) {
      reached = now_reached;
      last = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - last > 60s) return false;
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
      auto line = from->child.readLine(5ms);
      if (!line) continue;
      auto cmd = to_command(*line);
      if (!cmd) {
        from->lines.push_back(*line);
        continue;
      }
      last = std::chrono::steady_clock::now();
      const auto f = split(*line, '\t');
      if (f[1] == "candidate") {
        const std::string changed = hops.route(unhex(f[5]));
        cmd = f[1] + " " + f[2] + " " + f[3] + " " + (f[4].empty() ? "-" : f[4]) + " " + hex(changed) + "\n";
      }
      to->child.write(*cmd);
    }
  }
}

double number_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size());
}

void end_session(Side& viewer, Side& host) {
  host.child.write("bye 0 0 - -\n");
  EXPECT_EQ(host.child.wait(10s), 0);
  if (!viewer.child.wait(0ms)) {
    try {
      viewer.child.write("bye 0 0 - -\n");
    } catch (const std::runtime_error&) {
    }
  }
  viewer.child.wait(10s);
}

std::string transcript(Side& viewer, Side& host) {
  return "viewer:\n" + ::testing::PrintToString(viewer.lines) + "\nhost:\n" + ::testing::PrintToString(host.lines) +
         "\nhost stderr:\n" + host.child.stderrText();
}

// 60 ms each way on a path within one machine: the selected pair counts as a LAN route, the
// budget keeps its target, and a viewer that announced LAN mode learns that this host's
// encoder cannot do it.
TEST(EngineLinkLoopback, DelayedLanPathKeepsTheTargetAndLanModeSaysCodec) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout", "--log-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout", "--log-stdout"});
  Hops hops;
  hops.delay = 60ms;
  viewer.child.write("ready 0 0 - -\n");
  const bool done =
      relay_until(viewer, host, hops,
                  {[&] { return host.saw("rtc_media_connected"); },
                   [&] { return host.saw("rtc_pair route=lan_direct transport=udp relay=0 source=ice"); },
                   [&] { return viewer.saw("rtc_pair route=lan_direct transport=udp relay=0 source=ice"); },
                   [&] { return !viewer.texts("quality\tlan\t0\t0\t0\tcodec").empty(); },
                   [&] { return !viewer.texts("quality\tstate\tbest").empty(); }});
  ASSERT_TRUE(done) << transcript(viewer, host);
  EXPECT_TRUE(host.with_prefix("rtc_link_budget change=").empty())
      << ::testing::PrintToString(host.with_prefix("rtc_link_budget"));
  end_session(viewer, host);
}

// The same path measured: about 120 ms of round trip in the host's statistics lines and in the
// viewer's link text. It needs the transport's pair round-trip figures, which the webrtcbin
// backend does not report yet; ctest leaves it out until then.
TEST(EngineLinkLoopback, DISABLED_DelayedLanPathIsMeasured) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout", "--log-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout", "--log-stdout"});
  Hops hops;
  hops.delay = 60ms;
  viewer.child.write("ready 0 0 - -\n");
  auto measured = [](const Side& s, const std::string& prefix) {
    for (const auto& l : s.with_prefix(prefix))
      if (number_after(l, "rtt_ms=") >= 100) return true;
    return false;
  };
  const bool done = relay_until(viewer, host, hops,
                                {[&] { return measured(host, "rtc_path_stats route=lan_direct rtt_ms="); },
                                 [&] {
                                   for (const auto& t : viewer.texts("link\tstats\tlan_direct\t"))
                                     if (std::atof(split(t, '\t')[3].c_str()) >= 100) return true;
                                   return false;
                                 }});
  ASSERT_TRUE(done) << transcript(viewer, host);
  for (const auto& l : host.with_prefix("rtc_path_stats route=lan_direct rtt_ms=")) {
    const double rtt = number_after(l, "rtt_ms=");
    if (rtt >= 100) {
      EXPECT_LT(rtt, 400) << l;
    }
  }
  EXPECT_TRUE(host.with_prefix("rtc_link_budget change=").empty());
  end_session(viewer, host);
}

}  // namespace
