// Two engine processes on 127.0.0.1 joined through shaped UDP hops or a TCP relay: what the link
// measurements and the link budget make of delay, loss and the route, with the statistics lines
// switched on.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/turn_server.h"
#include "engine_test_support.h"
#include "udp_hops.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::BodyRewrite;
using m1::test_support::field;
using m1::test_support::hex;
using m1::test_support::Hops;
using m1::test_support::relay_round;
using m1::test_support::Side;
using m1::test_support::split;
using testing_support::TurnServer;

// A side of the link tests: it prints its statistics lines, and runs without a weak-link
// profile or a trace.
struct LinkSide : Side {
  explicit LinkSide(std::vector<std::string> argv, std::map<std::string, std::string> env = {})
      : Side(std::move(argv), with_stats(std::move(env)), {"M1_WEAK_PROFILE", "M1_WIN_TRACE"}) {}
  static std::map<std::string, std::string> with_stats(std::map<std::string, std::string> env) {
    env["M1_STATS_LOG"] = "1";
    return env;
  }
};

// The test host of `role` on loopback, reporting and logging on its standard output.
std::vector<std::string> on_loopback(const std::string& role) {
  return {M1_ENGINE_TEST_HOST, "--role=" + role, "--loopback", "--report-stdout", "--log-stdout"};
}

// Relays the two sides' lines until every goal holds, each candidate of 127.0.0.1 through
// `hops` when there are hops; the limit is renewed by each goal reached and each signalling
// line, so a slow machine that keeps moving does not run it out. `step` runs after each round.
bool relay_until(Side& viewer, Side& host, Hops* hops, const std::vector<std::function<bool()>>& goals,
                 const std::function<void()>& step = nullptr) {
  BodyRewrite through_hops;
  if (hops) through_hops = [&](const Side& from, const std::string& c) { return hops->route(c, &from == &host); };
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
    relay_round(viewer, host, {.rewrite = through_hops, .signalled = [&](const Side&, const std::string&) {
                                 last = std::chrono::steady_clock::now();
                                 return true;
                               }});
    if (step) step();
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

// A link-budget line's change and new target: "bitrate 8000000 1080 45".
std::string budget_step(const std::string& line) {
  return field(line, "change") + " " + field(line, "cap_bps") + " " + field(line, "target_height") + " " +
         field(line, "target_fps");
}

// The link-budget lines of `side` as steps with the second each came: "+12.3s bitrate 8000000 2160 60".
std::string timed_budget_steps(const Side& side) {
  std::string out;
  for (size_t i = 0; i < side.lines.size(); ++i)
    if (side.lines[i].rfind("rtc_link_budget change=", 0) == 0) {
      char at[32];
      std::snprintf(at, sizeof at, "+%.1fs ", side.seconds[i]);
      out += at + budget_step(side.lines[i]) + "\n";
    }
  return out;
}

// The lines that tell how a link run went, whole.
std::string transcript(Side& viewer, Side& host) {
  std::string out;
  for (auto [name, side] : {std::pair{"viewer", &viewer}, std::pair{"host", &host}}) {
    out += std::string(name) + ":\n";
    for (const auto& l : side->lines)
      if (l.rfind("rtc_", 0) == 0 && l.rfind("rtc_send_stats", 0) != 0 && l.rfind("rtc_receive_stats", 0) != 0)
        out += "  " + l + "\n";
    for (const auto& t : side->texts("link\tstats\t")) out += "  text " + t + "\n";
  }
  return out + "host budget steps:\n" + timed_budget_steps(host) + "host stderr:\n" + host.child.stderrNow();
}

// Lines of `side` from index `from` on whose prefix is "rtc_link_budget change=", as steps.
std::vector<std::string> budget_steps(const Side& side, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < side.lines.size(); ++i)
    if (side.lines[i].rfind("rtc_link_budget change=", 0) == 0) out.push_back(budget_step(side.lines[i]));
  return out;
}

// Whether a step of `kind` among the lines from index `from` on raised what that kind changes
// (bit rate, height or fps) over the step before it.
bool stepped_up(const Side& side, size_t from, const std::string& kind) {
  const size_t index = kind == "bitrate" ? 1 : kind == "resolution" ? 2 : 3;
  const auto steps = budget_steps(side);
  for (size_t i = steps.size() - budget_steps(side, from).size(); i < steps.size(); ++i) {
    if (i == 0) continue;
    const auto now = split(steps[i], ' '), before = split(steps[i - 1], ' ');
    if (now[0] == kind && std::stoul(now[index]) > std::stoul(before[index])) return true;
  }
  return false;
}

// Both sides on a path within one machine whose hops hold each datagram 60 ms each way; the
// viewer has been told to start.
struct DelayedLanPath {
  DelayedLanPath() : viewer(on_loopback("viewer")), host(on_loopback("host")) {
    hops.delay = 60ms;
    viewer.child.write("ready 0 0 - -\n");
  }
  LinkSide viewer, host;
  Hops hops;
};

// The round trips (ms) of the LAN path in the link texts `side`'s program got, and in its
// statistics lines.
std::vector<double> text_rtts(const Side& side) {
  std::vector<double> out;
  for (const auto& t : side.texts("link\tstats\tlan_direct\t")) out.push_back(std::atof(split(t, '\t')[3].c_str()));
  return out;
}
std::vector<double> line_rtts(const Side& side) {
  std::vector<double> out;
  for (const auto& l : side.with_prefix("rtc_path_stats route=lan_direct rtt_ms="))
    out.push_back(number_after(l, "rtt_ms="));
  return out;
}

// 60 ms each way on a path within one machine: the selected pair counts as a LAN route, the
// budget keeps its target, and a viewer that announced LAN mode learns that this host's
// encoder cannot do it.
TEST(EngineLinkLoopback, DelayedLanPathKeepsTheTargetAndLanModeSaysCodec) {
  DelayedLanPath path;
  LinkSide &viewer = path.viewer, &host = path.host;
  const bool done =
      relay_until(viewer, host, &path.hops,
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

// The same path as the viewer measures it, by its control round trip: about 120 ms in its
// statistics line and in the link text its program gets, while the host keeps its target.
TEST(EngineLinkLoopback, DelayedLanPathIsMeasuredByTheViewer) {
  DelayedLanPath path;
  LinkSide &viewer = path.viewer, &host = path.host;
  auto in_band = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double rtt) { return rtt >= 100 && rtt <= 200; }) >= 3;
  };
  ASSERT_TRUE(relay_until(viewer, host, &path.hops,
                          {[&] { return in_band(text_rtts(viewer)); }, [&] { return in_band(line_rtts(viewer)); }}))
      << transcript(viewer, host);
  // A round trip never comes out below what the hops hold a datagram for.
  for (double rtt : text_rtts(viewer)) EXPECT_GE(rtt, 100) << ::testing::PrintToString(text_rtts(viewer));
  for (double rtt : line_rtts(viewer)) EXPECT_GE(rtt, 100) << ::testing::PrintToString(line_rtts(viewer));
  EXPECT_TRUE(budget_steps(host).empty()) << ::testing::PrintToString(budget_steps(host));
  end_session(viewer, host);
}

// The same path measured: about 120 ms of round trip in the host's statistics lines, from the
// viewer's receiver reports, and in the viewer's link text.
TEST(EngineLinkLoopback, DelayedLanPathIsMeasured) {
  DelayedLanPath path;
  LinkSide &viewer = path.viewer, &host = path.host;
  // A loaded machine can hold the first reports back: the host's figure has to come down to the
  // path's once the reports flow.
  auto host_rtts = [&] {
    auto out = line_rtts(host);
    std::erase_if(out, [](double rtt) { return rtt <= 0; });
    return out;
  };
  const bool done =
      relay_until(viewer, host, &path.hops,
                  {[&] {
                     const auto v = host_rtts();
                     return std::any_of(v.begin(), v.end(), [](double rtt) { return rtt >= 100 && rtt <= 200; });
                   },
                   [&] {
                     const auto v = text_rtts(viewer);
                     return std::any_of(v.begin(), v.end(), [](double rtt) { return rtt >= 100; });
                   }});
  ASSERT_TRUE(done) << ::testing::PrintToString(host_rtts()) << transcript(viewer, host);
  std::cout << "host rtt_ms " << ::testing::PrintToString(host_rtts()) << "\n";
  // A round trip never comes out below what the hops hold a datagram for.
  for (double rtt : host_rtts()) EXPECT_GE(rtt, 100) << ::testing::PrintToString(host_rtts());
  EXPECT_TRUE(host.with_prefix("rtc_link_budget change=").empty());
  end_session(viewer, host);
}

// 8 % of what the host sends is lost: the peer's loss reports walk the bit rate down to the
// floor of the height, then the frame rate to 45 and 30, then the height. Without the loss the
// target climbs back: the bit rate, the height and the frame rate each step up again. The host
// hears of the loss through the fraction lost in the viewer's receiver reports (retransmission
// can leave the cumulative count at 0).
TEST(EngineLinkLoopback, LossOnTheWayToTheViewerStepsTheTargetDownAndBackUp) {
  LinkSide viewer(on_loopback("viewer")), host(on_loopback("host"));
  Hops hops;
  viewer.child.write("ready 0 0 - -\n");
  ASSERT_TRUE(relay_until(
      viewer, host, &hops,
      {[&] { return host.saw("rtc_pair route=lan_direct transport=udp relay=0 source=ice"); },
       [&] { return host.saw("test_control_ready side=host"); }, [&] { return viewer.saw("test_frame n=3 "); }}))
      << transcript(viewer, host);
  EXPECT_TRUE(budget_steps(host).empty()) << ::testing::PrintToString(budget_steps(host));
  hops.set_host_to_viewer_loss(0.08);
  const std::vector<std::string> down = {
      "bitrate 32000000 2160 60", "bitrate 20000000 2160 60", "bitrate 12000000 2160 60",  "bitrate 8000000 2160 60",
      "cadence 8000000 2160 45",  "cadence 8000000 2160 30",  "resolution 8000000 1440 30"};
  // In order, with room for a step back up between them: with a few packets a report, a
  // receiver report's fraction lost can read 0 now and then, and a clean spell steps up again.
  auto reached = [&](size_t n) {
    return [&, n] {
      size_t found = 0;
      for (const auto& step : budget_steps(host))
        if (found < n && step == down[found]) ++found;
      return found == n;
    };
  };
  std::vector<std::function<bool()>> goals;
  for (size_t n = 1; n <= down.size(); ++n) goals.push_back(reached(n));
  ASSERT_TRUE(relay_until(viewer, host, &hops, goals)) << ::testing::PrintToString(budget_steps(host)) << "\n"
                                                       << transcript(viewer, host);
  // The figures that moved it down: loss as the viewer's receiver reports tell it, about 8 %.
  // Each step saw some; one report of a few packets can read a third, so the level is that of
  // all the steps together.
  size_t matched = 0;
  double loss_sum = 0;
  for (const auto& l : host.with_prefix("rtc_link_budget change=")) {
    if (matched == down.size() || budget_step(l) != down[matched]) continue;
    ++matched;
    const double loss = number_after(l, "loss=");
    EXPECT_GE(loss, 0.012) << l;
    loss_sum += loss;
  }
  ASSERT_EQ(matched, down.size());
  EXPECT_LT(loss_sum / static_cast<double>(matched), 0.2) << timed_budget_steps(host);

  hops.set_host_to_viewer_loss(0);
  const size_t mark = host.lines.size();
  ASSERT_TRUE(relay_until(
      viewer, host, &hops,
      {[&] { return stepped_up(host, mark, "bitrate"); }, [&] { return stepped_up(host, mark, "resolution"); },
       [&] { return stepped_up(host, mark, "cadence"); }}))
      << ::testing::PrintToString(budget_steps(host, mark)) << "\n"
      << transcript(viewer, host);
  std::cout << "host budget steps (loss on until +" << host.seconds[mark - 1] << "s):\n" << timed_budget_steps(host);
  end_session(viewer, host);
}

// A relay reached over TCP, relayed candidates only: the selected pair is a TCP relay and the
// target drops at once to 3 Mbit/s, 720 lines and 30 fps.
TEST(EngineLinkLoopback, RelayOverTcpCapsTheTarget) {
  TurnServer::Options relay;
  relay.tcp = true;
  TurnServer turn({"alice:pw"}, relay);
  ASSERT_TRUE(turn.ready());
  const std::string exe = M1_ENGINE_TEST_HOST;
  // Relayed addresses on loopback are dropped unless the test builds' variable allows them.
  LinkSide viewer({exe, "--role=viewer", "--m1-create", "--report-stdout", "--log-stdout"},
                  {{"M1_TEST_LOOPBACK_ICE", "1"}});
  LinkSide host(on_loopback("host"));
  const std::string url = "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=tcp";
  for (Side* side : {&viewer, &host})
    side->child.write("ice_relay 0 0 " + hex("ice-v1") + " " + hex("alice\tpw\t" + url) + "\n");
  viewer.child.write("ready 0 0 - -\n");
  const std::string pair = "rtc_pair route=turn_relay transport=tcp relay=1 source=ice";
  ASSERT_TRUE(relay_until(viewer, host, nullptr,
                          {[&] { return host.saw(pair); }, [&] { return viewer.saw(pair); },
                           [&] { return !budget_steps(host).empty(); }, [&] { return viewer.saw("test_frame n=3 "); }}))
      << transcript(viewer, host);
  const auto steps = budget_steps(host);
  EXPECT_EQ(steps.front(), "resolution 3000000 720 30") << ::testing::PrintToString(steps);
  const std::string first = host.with_prefix("rtc_link_budget change=").front();
  EXPECT_EQ(field(first, "route"), "turn_relay") << first;
  EXPECT_EQ(field(first, "transport"), "tcp") << first;
  // Nothing reaches past the TCP relay's limits: 8 Mbit/s and 1080 lines.
  for (const auto& s : steps) {
    EXPECT_LE(std::stoul(split(s, ' ')[1]), 8000000u) << s;
    EXPECT_LE(std::stoul(split(s, ' ')[2]), 1080u) << s;
  }
  end_session(viewer, host);
}

}  // namespace
