// The engine's host side against a WebRTC peer of another make (Debian's aiortc, the viewer of
// testing/rtc_peer) on 127.0.0.1, joined by a relay that turns each signalling line of one into
// the matching command of the other.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "engine_test_support.h"
#include "sdp_model.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::hex;
using m1::test_support::Sdp;
using m1::test_support::split;
using m1::test_support::to_command;
using m1::test_support::unhex;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr size_t kLimit = 65536;

// The peer's "fill N" text: byte i is 'a' + i % 26.
std::string fill(size_t size) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

ChildProcess::Options options() {
  ChildProcess::Options o;
  o.captureStderr = true;
  o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE"};
  return o;
}

struct Line {
  std::string text;
  Clock::time_point at;
};

// One side's process and what it wrote: signalling lines apart, every other line with the time
// the relay read it.
struct Party {
  explicit Party(std::vector<std::string> argv) : child(std::move(argv), options()) {}
  const Line* find(const std::string& prefix, size_t from = 0) const {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].text.rfind(prefix, 0) == 0) return &lines[i];
    return nullptr;
  }
  bool saw(const std::string& prefix) const { return find(prefix) != nullptr; }
  ChildProcess child;
  std::vector<Line> lines;
  std::vector<std::string> signals;
};

void write_to(Party& to, const std::string& line) {
  if (to.child.wait(0ms)) return;
  try {
    to.child.write(line);
  } catch (const std::runtime_error&) {
  }
}

// Relays between the two until `done`; false when it did not come within the bound (a failure,
// not a wait).
bool relay_until(Party& a, Party& b, const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    bool any = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto line = from->child.readLine(any ? 0ms : 5ms);
      if (!line) continue;
      any = true;
      if (auto cmd = to_command(*line)) {
        from->signals.push_back(*line);
        write_to(*to, *cmd);
      } else {
        from->lines.push_back({*line, Clock::now()});
      }
    }
  }
  return true;
}

std::vector<std::string> host_command() { return {M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout"}; }
std::vector<std::string> peer_command() { return {"/usr/bin/python3", RTC_PEER_SCRIPT}; }

// The engine test host (the host side, answering) and the peer (the viewer, offering).
class Session {
 public:
  Session() : host(host_command()), peer(peer_command()) { peer.child.write("ready 0 0 - -\n"); }

  bool relay_until(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
    return ::relay_until(peer, host, done, bound);
  }
  bool connected() {
    return relay_until([&] { return host.saw("test_control_ready") && peer.saw("test_control_ready"); });
  }
  std::string diagnostics() {
    return "host stderr:\n" + host.child.stderrText() + "\npeer stderr:\n" + peer.child.stderrText();
  }

  Party host;
  Party peer;
};

// The description a party signalled of the given kind.
std::optional<Sdp> signalled(const Party& party, const std::string& kind) {
  for (const auto& line : party.signals) {
    auto f = split(line, '\t');
    if (f.size() == 6 && f[1] == kind) return Sdp::parse(unhex(f[5]));
  }
  return std::nullopt;
}

// Texts of the channel's limit cross whole both ways; the host announces the limit it can receive;
// a longer text the host is asked to send ends its run with 1, and nothing of it leaves.
TEST(EngineInterop, ControlTextsAtTheLimitCrossWholeBothWays) {
  Session s;
  ASSERT_TRUE(s.connected()) << s.diagnostics();
  const auto answer = signalled(s.host, "answer");
  ASSERT_TRUE(answer);
  bool announced = false;
  for (const auto& m : answer->media)
    if (m.media == "application") announced = m.attribute("max-message-size") == std::to_string(kLimit);
  EXPECT_TRUE(announced) << answer->text();

  const std::string largest = fill(kLimit);
  s.peer.child.write("fill " + std::to_string(kLimit) + "\n");
  EXPECT_TRUE(s.relay_until([&] { return s.host.saw("test_text side=host hex=" + hex(largest)); })) << s.diagnostics();
  std::string from_host = largest;
  std::reverse(from_host.begin(), from_host.end());
  s.host.child.write("control 0 0 - " + hex(from_host) + "\n");
  EXPECT_TRUE(s.relay_until([&] { return s.peer.saw("test_text " + hex(from_host)); })) << s.diagnostics();

  s.host.child.write("control 0 0 - " + hex(fill(kLimit + 1)) + "\n");
  std::optional<int> code;
  EXPECT_TRUE(s.relay_until([&] { return (code = s.host.child.wait(0ms)).has_value(); })) << s.diagnostics();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(s.host.saw("rtc_control_send_failed bytes=65537"));
  for (const auto& l : s.peer.lines) EXPECT_EQ(l.text.find(hex(fill(kLimit + 1).substr(0, 64))), std::string::npos);
}

// A text longer than the limit is the peer's fault: the host applies nothing of it, not even a
// first piece, and its run ends with 1 (a protocol error).
TEST(EngineInterop, LongerTextFromThePeerEndsTheHostUnapplied) {
  for (const size_t size : {kLimit + 1, size_t{70000}, size_t{200000}}) {
    SCOPED_TRACE(size);
    Session s;
    ASSERT_TRUE(s.connected()) << s.diagnostics();
    s.peer.child.write("text " + hex("before") + "\n");
    s.peer.child.write("fill " + std::to_string(size) + "\n");
    s.peer.child.write("text " + hex("after") + "\n");
    std::optional<int> code;
    EXPECT_TRUE(s.relay_until([&] { return (code = s.host.child.wait(0ms)).has_value(); })) << s.diagnostics();
    EXPECT_EQ(code, 1);
    // The figure is the first piece's: the message's end is never seen.
    EXPECT_TRUE(s.host.saw("rtc_peer_protocol_error reason=message_too_large channel=ctrl first_piece_bytes="));
    // "before" is the only text handed on (the peer's pings the engine consumes itself).
    std::vector<std::string> texts;
    for (const auto& l : s.host.lines)
      if (l.text.rfind("test_text side=host ", 0) == 0) texts.push_back(l.text.substr(0, 80));
    EXPECT_EQ(texts, std::vector<std::string>{"test_text side=host hex=" + hex("before")});
  }
}

// The peer closes its whole connection: the host sees its channels closed at once, well within a
// second, instead of at its disconnection limit.
TEST(EngineInterop, PeerClosingTheConnectionClosesTheHostsChannels) {
  Session s;
  ASSERT_TRUE(s.connected()) << s.diagnostics();
  s.peer.child.write("close_pc\n");
  const std::string failure = "rtc_desktop_health_failed reason=channel_closed";
  ASSERT_TRUE(s.relay_until([&] { return s.host.saw(failure); }, 30s)) << s.diagnostics();
  const Line* closing = s.peer.find("test_closing");
  ASSERT_TRUE(closing);
  EXPECT_LT(s.host.find(failure)->at - closing->at, 1s);
  std::optional<int> code;
  EXPECT_TRUE(s.relay_until([&] { return (code = s.host.child.wait(0ms)).has_value(); })) << s.diagnostics();
  EXPECT_EQ(code, 2);
}

// Busy threads on every CPU this process may run on, for as long as it lives.
class Load {
 public:
  Load() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    for (int i = 0; i < cpus; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Sessions in a row with every CPU busy: in each, the first texts of both sides arrive on a
// control channel the other side has open, and video comes. The peer's process stays; each
// session has a fresh peer connection and a fresh host.
TEST(EngineInteropSlow, DISABLED_SessionsInARowUnderLoadKeepTheirControlChannel) {
  const int runs = 50;
  Load load;
  const auto start = Clock::now();
  Party peer(peer_command());
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Party host(host_command());
    peer.lines.clear();
    peer.child.write("ready 0 0 - -\n");
    auto diagnostics = [&] { return "host stderr:\n" + host.child.stderrText(); };
    ASSERT_TRUE(relay_until(peer, host, [&] { return peer.saw("test_control_ready"); })) << diagnostics();
    peer.child.write("text " + hex("test\tfrom the peer") + "\n");
    ASSERT_TRUE(relay_until(peer, host, [&] {
      return peer.saw("test_text " + hex("test\thello from host")) &&
             host.saw("test_text side=host hex=" + hex("test\tfrom the peer")) && peer.saw("test_frame 1");
    })) << diagnostics();
    host.child.write("bye 0 0 - -\n");
    EXPECT_EQ(host.child.wait(20s), 0);
    peer.child.write("restart\n");
    ASSERT_TRUE(relay_until(peer, host, [&] { return peer.saw("test_restarted"); }));
  }
  std::printf(
      "%d sessions in %lld ms\n", runs,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  peer.child.write("end\n");
  EXPECT_EQ(peer.child.wait(20s), 0);
}

// Sessions run `side_by_side` at a time, each worker with one peer process: in every one, on each
// channel the peer opened, the host's first message must be its DCEP ACK (RFC 8832's order), not
// the host's first text ahead of it; and the session must reach the host's first text.
void expect_ack_first(int sessions, int side_by_side) {
  std::atomic<int> next{0}, data_first{0}, stalled{0};
  const auto start = Clock::now();
  auto worker = [&] {
    Party peer(peer_command());
    for (int run = next++; run < sessions; run = next++) {
      Party host(host_command());
      peer.lines.clear();
      peer.child.write("ready 0 0 - -\n");
      auto decided = [&] {
        int n = 0;
        for (const auto& l : peer.lines) n += l.text.rfind("test_sctp_order ", 0) == 0;
        return n;
      };
      const bool done = relay_until(
          peer, host, [&] { return decided() == 3 && peer.saw("test_text " + hex("desktop_input\tv2\thost")); }, 30s);
      for (const auto& l : peer.lines)
        if (l.text.rfind("test_sctp_order ", 0) == 0 && l.text.find(" first=data ") != std::string::npos) {
          ++data_first;
          ADD_FAILURE() << "session " << run << ": " << l.text;
        }
      if (!done) {
        ++stalled;
        ADD_FAILURE() << "session " << run << " stalled with " << decided() << " channels decided\nhost stderr:\n"
                      << host.child.stderrText();
      }
      host.child.write("bye 0 0 - -\n");
      if (!host.child.wait(20s)) host.child.kill(SIGKILL);
      peer.child.write("restart\n");
      if (!relay_until(peer, host, [&] { return peer.saw("test_restarted"); })) return;
    }
    peer.child.write("end\n");
    peer.child.wait(20s);
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < side_by_side; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  std::printf(
      "sessions=%d side_by_side=%d data_before_ack=%d stalled=%d ms=%lld\n", sessions, side_by_side, data_first.load(),
      stalled.load(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  EXPECT_EQ(next.load() - side_by_side, sessions) << "a worker lost its peer";
  EXPECT_EQ(data_first.load(), 0);
  EXPECT_EQ(stalled.load(), 0);
}

TEST(EngineInteropOrder, PeerOpenedChannelsCarryTheAckFirst) { expect_ack_first(16, 8); }

// The long form, beyond the test run's budget, by hand (--gtest_also_run_disabled_tests): the
// race showed in 3 of 160 sessions eight side by side, none in 120 with four.
TEST(EngineInteropOrderLong, DISABLED_FourHundredSessionsEightSideBySide) { expect_ack_first(400, 8); }

}  // namespace
