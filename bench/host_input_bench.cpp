// Input latency of the remote-desktop host: a viewer engine process sends 1000 records (moves
// and clicks, alternating) through m1_send_input; the time until the event reaches another X
// client is measured, and beside it the same event injected directly with XTest.

#include <benchmark/benchmark.h>
// clang-format off
#include "x_test_client.h"
#include <X11/extensions/XTest.h>
// clang-format on
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "m1/host/peer_texts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::optional<std::string> to_command(const std::string& line) {
  if (line.rfind("rtc\t", 0) != 0) return std::nullopt;
  std::vector<std::string> f;
  size_t at = 0;
  while (true) {
    const size_t next = line.find('\t', at);
    f.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (f.size() != 6) return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i] = "-";
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

std::string record(uint8_t kind, uint32_t seq, uint16_t a, uint16_t b) {
  m1::host::InputRecord r;
  r.kind = kind;
  r.sequence = seq;
  r.a = a;
  r.b = b;
  const auto bytes = m1::host::encode_input_record(r);
  return std::string(reinterpret_cast<const char*>(bytes.data()), kind == 1 ? 12 : 20);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_HostInputLatency(benchmark::State& state) {
  testing_support::XvfbServer xvfb("1024x768x24");
  m1::host::testing::XClient screen(xvfb.display());
  screen.cover(PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
  Display* direct = XOpenDisplay(xvfb.display().c_str());
  ChildProcess::Options o;
  o.captureStderr = true;
  o.env = {{"DISPLAY", xvfb.display()}, {"M1_TEST_LOOPBACK_ICE", "1"}};
  ChildProcess host({ORVANE_NATIVE_RTC_HOST}, o);
  ChildProcess viewer({ORVANE_HOST_TEST_VIEWER}, o);
  viewer.write("ready 0 0 - -\n");
  bool ready = false;
  const auto relay = [&](std::chrono::milliseconds wait) {
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
      while (auto line = from->readLine(wait)) {
        if (auto cmd = to_command(*line))
          to->write(*cmd);
        else if (*line == "test_text " + hex("display\tsync\t1"))
          ready = true;
      }
    }
  };
  const auto deadline = Clock::now() + 60s;
  while (!ready && Clock::now() < deadline) {
    relay(2ms);
  }
  if (!ready) {
    state.SkipWithError("no session");
    return;
  }
  // Waits for the event `type`, relaying meanwhile; the milliseconds since `sent`.
  const auto arrival = [&](int type, Clock::time_point sent) -> double {
    XEvent e;
    while (!screen.next([&](const XEvent& ev) { return ev.type == type; }, e, 2ms)) {
      relay(0ms);
      if (Clock::now() - sent > 5s) return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  };
  std::vector<double> host_ms, direct_ms;
  uint32_t seq = 1;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const uint16_t x = static_cast<uint16_t>(1000 + 60 * (i % 1000)),
                     y = static_cast<uint16_t>(2000 + 50 * (i % 1000));
      const bool click = i % 2 == 1;
      auto sent = Clock::now();
      if (click) {
        viewer.write("input " + hex(record(2, seq++, x, y)) + "\n");
        host_ms.push_back(arrival(ButtonPress, sent));
        viewer.write("input " + hex(record(3, seq++, x, y)) + "\n");
        arrival(ButtonRelease, Clock::now());
      } else {
        viewer.write("input " + hex(record(1, seq++, x, y)) + "\n");
        host_ms.push_back(arrival(MotionNotify, sent));
      }
      sent = Clock::now();
      if (click) {
        XTestFakeButtonEvent(direct, 1, True, CurrentTime);
        XFlush(direct);
        direct_ms.push_back(arrival(ButtonPress, sent));
        XTestFakeButtonEvent(direct, 1, False, CurrentTime);
        XFlush(direct);
        arrival(ButtonRelease, Clock::now());
      } else {
        XTestFakeMotionEvent(direct, -1, 10 + i % 500, 10 + i % 400, CurrentTime);
        XFlush(direct);
        direct_ms.push_back(arrival(MotionNotify, sent));
      }
    }
  }
  host_ms.erase(std::remove(host_ms.begin(), host_ms.end(), -1.0), host_ms.end());
  state.counters["host_p50_ms"] = percentile(host_ms, 0.5);
  state.counters["host_p95_ms"] = percentile(host_ms, 0.95);
  state.counters["direct_p50_ms"] = percentile(direct_ms, 0.5);
  state.counters["direct_p95_ms"] = percentile(direct_ms, 0.95);
  state.counters["host_events"] = static_cast<double>(host_ms.size());
  host.write("bye 0 0 - -\n");
  host.wait(10s);
  viewer.write("bye 0 0 - -\n");
  viewer.wait(10s);
  XCloseDisplay(direct);
}
BENCHMARK(BM_HostInputLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
