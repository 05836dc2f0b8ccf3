// Time from the viewer's first offer line to "rtc_media_connected" on both sides, between two
// engine processes on 127.0.0.1 joined by a line relay.

#include <benchmark/benchmark.h>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

std::optional<std::string> to_command(const std::string& line) {
  std::vector<std::string> f;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) f.push_back(cur);
  if (!line.empty() && line.back() == '\t') f.emplace_back();
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i].push_back('-');
  std::string out;
  for (size_t i = 1; i < 6; ++i) {
    out += f[i];
    out += i < 5 ? ' ' : '\n';
  }
  return out;
}

void BM_OfferToMediaConnected(benchmark::State& state) {
  for (auto _ : state) {
    ChildProcess::Options o;
    o.captureStderr = true;
    ChildProcess viewer({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback"}, o);
    ChildProcess host({M1_ENGINE_TEST_HOST, "--role=host", "--loopback"}, o);
    viewer.write("ready 0 0 - -\n");
    std::optional<Clock::time_point> first_offer;
    bool v_up = false, h_up = false;
    const auto deadline = Clock::now() + 20s;
    while (!(v_up && h_up) && Clock::now() < deadline) {
      for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
        auto line = from->readLine(2ms);
        if (!line) continue;
        if (!first_offer && line->rfind("rtc\toffer\t", 0) == 0) first_offer = Clock::now();
        if (auto cmd = to_command(*line)) to->write(*cmd);
        if (*line == "rtc_media_connected") (from == &viewer ? v_up : h_up) = true;
      }
    }
    if (!(v_up && h_up) || !first_offer) {
      state.SkipWithError("session did not connect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - *first_offer).count());
    viewer.write("bye 0 0 - -\n");
    host.write("bye 0 0 - -\n");
    viewer.wait(5s);
    host.wait(5s);
  }
}

BENCHMARK(BM_OfferToMediaConnected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
