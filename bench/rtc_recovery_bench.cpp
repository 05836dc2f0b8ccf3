// ICE recovery against a fresh connection, in the same run between the same two engine
// processes on 127.0.0.1: a fresh session's first offer line to "rtc_media_connected" on both
// sides, then, after the link between them is cut (every path runs through a UDP hop), the
// viewer's restart offer line to the first picture decoded on the rebuilt transports. The
// iteration time is the recovery; "fresh_ms", "recovery_ms" and "ratio" are reported beside it.

#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/udp_forwarder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::UdpForwarder;
using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> f;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) f.push_back(cur);
  if (!s.empty() && s.back() == sep) f.emplace_back();
  return f;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Loopback UDP candidates are pointed at a hop of their own.
struct Hops {
  std::map<int, std::unique_ptr<UdpForwarder>> by_target;
  std::string route(const std::string& candidate) {
    auto parts = split(candidate, ' ');
    if (parts.size() < 8 || parts[4] != "127.0.0.1" || (parts[2] != "UDP" && parts[2] != "udp")) return candidate;
    auto& hop = by_target[std::stoi(parts[5])];
    if (!hop) hop = std::make_unique<UdpForwarder>(static_cast<uint16_t>(std::stoi(parts[5])));
    parts[5] = std::to_string(hop->port());
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += ' ';
      out += p;
    }
    return out;
  }
};

std::optional<std::string> relayed(const std::string& line, Hops& hops) {
  auto f = split(line, '\t');
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  if (f[1] == "candidate") f[5] = hex(hops.route(unhex(f[5])));
  std::string out;
  for (size_t i = 1; i < 6; ++i) {
    out += f[i].empty() ? std::string("-") : f[i];
    out += i < 5 ? ' ' : '\n';
  }
  return out;
}

void BM_RecoveryAgainstFreshConnection(benchmark::State& state) {
  double fresh_total = 0, recovery_total = 0;
  for (auto _ : state) {
    ChildProcess::Options o;
    o.captureStderr = true;
    ChildProcess viewer(
        {M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--report-stdout", "--log-stdout", "--all-frames"}, o);
    ChildProcess host({M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--report-stdout", "--log-stdout"}, o);
    Hops hops;
    viewer.write("ready 0 0 - -\n");
    std::optional<Clock::time_point> first_offer, connected, restart_offer, recovered;
    bool v_up = false, h_up = false, cut = false;
    int frames = 0;
    const auto deadline = Clock::now() + 60s;
    while (!recovered && Clock::now() < deadline) {
      for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
        auto line = from->readLine(2ms);
        if (!line) continue;
        const auto now = Clock::now();
        if (!first_offer && line->rfind("rtc\toffer\t1\t", 0) == 0) first_offer = now;
        if (!restart_offer && cut && line->rfind("rtc\toffer\t", 0) == 0) restart_offer = now;
        if (auto cmd = relayed(*line, hops)) to->write(*cmd);
        if (*line == "rtc_media_connected" && !cut) {
          (from == &viewer ? v_up : h_up) = true;
          if (v_up && h_up && !connected) connected = now;
        }
        if (from == &viewer && line->rfind("test_frame", 0) == 0) {
          ++frames;
          if (restart_offer) recovered = now;
        }
      }
      // Cut once pictures flow on the fresh session.
      if (connected && !cut && frames >= 10) {
        for (auto& [port, hop] : hops.by_target) hop->cut();
        cut = true;
      }
    }
    if (!first_offer || !connected || !restart_offer || !recovered) {
      state.SkipWithError("session did not connect or recover");
      return;
    }
    const double fresh = std::chrono::duration<double>(*connected - *first_offer).count();
    const double recovery = std::chrono::duration<double>(*recovered - *restart_offer).count();
    fresh_total += fresh;
    recovery_total += recovery;
    state.SetIterationTime(recovery);
    viewer.write("bye 0 0 - -\n");
    host.write("bye 0 0 - -\n");
    viewer.wait(5s);
    host.wait(5s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fresh_ms"] = fresh_total / n * 1000;
  state.counters["recovery_ms"] = recovery_total / n * 1000;
  state.counters["ratio"] = recovery_total / fresh_total;
}

BENCHMARK(BM_RecoveryAgainstFreshConnection)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
