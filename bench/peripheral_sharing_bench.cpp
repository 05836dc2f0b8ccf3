// Latency of keyboard and mouse sharing: 1000 keys, clicks and moves, 10 ms apart, played on the
// lending display by a test master's XTEST pair, until the event reaches a client on the
// borrowing display; each interleaved with the same event injected directly with XTest there.

#include <benchmark/benchmark.h>
// clang-format off
#include "xi_client.h"
// clang-format on
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using m1::peripheral::testing::PhysicalDevices;
using m1::peripheral::testing::XiWindow;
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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SharingLatency(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  testing_support::XvfbServer a("640x480x24"), b("640x480x24");
  PhysicalDevices phys(a.display());
  XiWindow at_b(b.display(), true);
  at_b.focus(3);
  Display* direct = XOpenDisplay(b.display().c_str());
  ChildProcess::Options o;
  o.captureStderr = true;
  o.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}};
  o.env["DISPLAY"] = a.display();
  ChildProcess source({ORVANE_PERIPHERAL_SOURCE_TEST_BUILD}, o);
  o.env["DISPLAY"] = b.display();
  ChildProcess sink({ORVANE_PERIPHERAL_SINK_TEST_BUILD}, o);
  sink.write("ready 0 0 - -\n");
  std::vector<std::string> sink_lines;
  const auto relay = [&](std::chrono::milliseconds wait) {
    for (auto [from, to] : {std::pair{&sink, &source}, std::pair{&source, &sink}}) {
      while (auto line = from->readLine(wait)) {
        if (auto cmd = to_command(*line))
          to->write(*cmd);
        else if (from == &sink)
          sink_lines.push_back(*line);
      }
    }
  };
  const auto said = [&](const std::string& l) {
    return std::find(sink_lines.begin(), sink_lines.end(), l) != sink_lines.end();
  };
  auto deadline = Clock::now() + 60s;
  bool asked = false;
  while (!said("peripheral\tstate\t1\t1\t0") && Clock::now() < deadline) {
    relay(2ms);
    if (!asked && said("peripheral\tcontrol_ready")) {
      sink.write("control 0 0 - " + hex("peripheral\tset\t1\t1\t0") + "\n");
      asked = true;
    }
  }
  if (!said("peripheral\tstate\t1\t1\t0")) {
    state.SkipWithError("no session");
    return;
  }
  // The milliseconds from `sent` until B's client sees an event of `type`, relaying meanwhile.
  const auto arrival = [&](int type, Clock::time_point sent) -> double {
    const size_t from = at_b.events.size();
    while (at_b.find(type, -1, from) < 0) {
      relay(0ms);
      pollfd p{ConnectionNumber(at_b.d), POLLIN, 0};
      poll(&p, 1, 1);
      if (Clock::now() - sent > 5s) return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  };
  std::map<std::string, std::vector<double>> shared, local;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const int kind = i % 3;
      const char* name = kind == 0 ? "key" : kind == 1 ? "click" : "move";
      auto sent = Clock::now();
      if (kind == 0) {
        phys.key(38, true);
        phys.sync();
        shared[name].push_back(arrival(XI_KeyPress, sent));
        phys.key(38, false);
        phys.sync();
        arrival(XI_KeyRelease, Clock::now());
      } else if (kind == 1) {
        phys.button(1, true);
        phys.sync();
        shared[name].push_back(arrival(XI_ButtonPress, sent));
        phys.button(1, false);
        phys.sync();
        arrival(XI_ButtonRelease, Clock::now());
      } else {
        phys.move_by(i % 2 ? 3 : -3, 0);
        phys.sync();
        shared[name].push_back(arrival(XI_Motion, sent));
      }
      sent = Clock::now();
      if (kind == 0) {
        XTestFakeKeyEvent(direct, 38, True, CurrentTime);
        XFlush(direct);
        local[name].push_back(arrival(XI_KeyPress, sent));
        XTestFakeKeyEvent(direct, 38, False, CurrentTime);
        XFlush(direct);
        arrival(XI_KeyRelease, Clock::now());
      } else if (kind == 1) {
        XTestFakeButtonEvent(direct, 1, True, CurrentTime);
        XFlush(direct);
        local[name].push_back(arrival(XI_ButtonPress, sent));
        XTestFakeButtonEvent(direct, 1, False, CurrentTime);
        XFlush(direct);
        arrival(XI_ButtonRelease, Clock::now());
      } else {
        XTestFakeRelativeMotionEvent(direct, i % 2 ? 3 : -3, 0, CurrentTime);
        XFlush(direct);
        local[name].push_back(arrival(XI_Motion, sent));
      }
      std::this_thread::sleep_until(sent + 10ms);
    }
  }
  for (auto& [name, v] : shared) {
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    state.counters[name + "_p50_ms"] = percentile(v, 0.5);
    state.counters[name + "_p95_ms"] = percentile(v, 0.95);
    state.counters[name + "_direct_p50_ms"] = percentile(local[name], 0.5);
    state.counters[name + "_direct_p95_ms"] = percentile(local[name], 0.95);
  }
  sink.write("bye 0 0 - -\n");
  sink.wait(10s);
  source.wait(10s);
  XCloseDisplay(direct);
}
BENCHMARK(BM_SharingLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
