// The AI scheduler's protocol costs in a job of 10,000 cues:
//   apply_recognized: the whole `apply` of a `recognized` reply with 100 segments
//   update_read_result_write / nlohmann_parse_dump: reading that Update and writing its result
//     document, against nlohmann::json parsing the Update and dumping the same result
//   cue_index_ingest: the 100 segments into the index alone; _repeats: all 100 heard again
//   take_samples/N: handing over the held audio of a window of N samples (a move)
#include <benchmark/benchmark.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "zandrel/ai_subtitles/records.h"
#include "zandrel/ai_subtitles/scheduler.h"

namespace {

constexpr int64_t kWindow = 60000;
constexpr int kWindows = 100;
constexpr int kSegments = 100;

std::string playback(int64_t duration) {
  return R"({"revision":1,"position":0,"duration":)" + std::to_string(duration) +
         R"(,"seeking":false,"ready":true,"ended":false,"now":0})";
}

std::string reply(uint64_t run, uint64_t id, const std::string& body, int64_t duration) {
  return R"({"kind":"reply","playback":)" + playback(duration) + R"(,"run":)" + std::to_string(run) +
         R"(,"revision":1,"id":)" + std::to_string(id) + R"(,"reply":)" + body + "}";
}

std::string segments(int64_t start) {
  std::string s = R"({"kind":"recognized","segments":[)";
  for (int i = 0; i < kSegments; ++i) {
    if (i) s += ',';
    const int64_t at = start + i * (kWindow / kSegments);
    s += R"({"startMs":)" + std::to_string(at) + R"(,"endMs":)" + std::to_string(at + 500) + R"(,"text":"Sentence )" +
         std::to_string(start + i) + R"( of the recognised speech, with words","detectedLanguage":"en"})";
  }
  return s + "]}";
}

// A job that holds 10,000 cues and waits for the recognition of its last window.
struct Job {
  zandrel::Scheduler scheduler{zandrel::normalize_window_config(kWindow, 0, 1, 0.01f)};
  int64_t duration = (kWindows + 1) * kWindow;
  uint64_t id = 0;
  std::string update;

  Job() {
    std::string start =
        R"({"kind":"start","playback":)" + playback(duration) +
        R"(,"job":{"mode":"offline","language":"en","force":false,"recognize":true,"translate":false,"persist":false}})";
    scheduler.apply(start);
    for (int w = 0; w <= kWindows; ++w) {
      const int64_t s = w * kWindow;
      id += 1;  // extract
      scheduler.apply(
          reply(1, id, R"({"kind":"audio","end":)" + std::to_string(s + kWindow) + R"(,"rate":16000,"channels":1})",
                duration),
          {0.5f});
      id += 1;  // recognize
      if (w == kWindows) break;
      scheduler.apply(reply(1, id, segments(s), duration));
    }
    update = reply(1, id, segments(kWindows * kWindow), duration);
    if (scheduler.cues().size() != static_cast<size_t>(kWindows * kSegments)) std::abort();
  }
};

const Job& job() {
  static const Job j;
  return j;
}

// Copies are made and dropped with the clock stopped. A copied cue list has no spare
// capacity, so each measured call also pays one growth of the list (a job's own list grows
// geometrically and rarely does).
void apply_recognized(benchmark::State& state) {
  const Job& base = job();
  std::unique_ptr<zandrel::Scheduler> s;
  std::variant<std::string, zandrel::AiBridgeError> out;
  for (auto _ : state) {
    state.PauseTiming();
    out = std::string();
    s.reset();
    s = std::make_unique<zandrel::Scheduler>(base.scheduler);
    state.ResumeTiming();
    out = s->apply(base.update);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(apply_recognized)->Unit(benchmark::kMicrosecond);

std::pair<zandrel::SchedulerStatus, std::vector<zandrel::Effect>> result_parts() {
  zandrel::Scheduler s = job().scheduler;
  s.apply(zandrel::read_update(job().update));
  return {s.status(), s.take_effects()};
}

void update_read_result_write(benchmark::State& state) {
  const auto [status, effects] = result_parts();
  const std::optional<std::string> language = "en";
  for (auto _ : state) {
    auto update = zandrel::read_update(job().update);
    benchmark::DoNotOptimize(update);
    auto out = zandrel::write_result(status, language, effects);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(update_read_result_write)->Unit(benchmark::kMicrosecond);

void nlohmann_parse_dump(benchmark::State& state) {
  const auto [status, effects] = result_parts();
  const nlohmann::json result = nlohmann::json::parse(zandrel::write_result(status, std::string("en"), effects));
  for (auto _ : state) {
    auto update = nlohmann::json::parse(job().update);
    benchmark::DoNotOptimize(update);
    auto out = result.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(nlohmann_parse_dump)->Unit(benchmark::kMicrosecond);

// The index is built cue by cue, as a job builds it, so its list has the spare capacity of
// geometric growth.
void cue_index_ingest(benchmark::State& state) {
  const zandrel::Update u = zandrel::read_update(job().update);
  const std::vector<zandrel::Cue>& base = job().scheduler.cues().cues();
  std::unique_ptr<zandrel::CueIndex> index;
  std::vector<zandrel::Cue> created;
  for (auto _ : state) {
    state.PauseTiming();
    created = {};
    index = std::make_unique<zandrel::CueIndex>();
    index->merge(base);
    std::vector<zandrel::Segment> segs = *u.reply.segments;
    state.ResumeTiming();
    created = index->ingest(std::move(segs), kWindows * kWindow, (kWindows + 1) * kWindow, true);
    benchmark::DoNotOptimize(created);
  }
}
BENCHMARK(cue_index_ingest)->Unit(benchmark::kMicrosecond);

// The same 100 segments once more, all of them repeats: the index does not change, so nothing
// needs rebuilding between calls (the window overlaps the cues they made).
void cue_index_ingest_repeats(benchmark::State& state) {
  const zandrel::Update u = zandrel::read_update(job().update);
  zandrel::CueIndex index = job().scheduler.cues();
  index.ingest(*u.reply.segments, kWindows * kWindow, (kWindows + 1) * kWindow, true);
  for (auto _ : state) {
    auto created = index.ingest(*u.reply.segments, kWindows * kWindow, (kWindows + 1) * kWindow, true);
    if (!created.empty()) std::abort();
  }
}
BENCHMARK(cue_index_ingest_repeats)->Unit(benchmark::kMicrosecond);

void take_samples(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string start =
      R"({"kind":"start","playback":)" + playback(kWindow) +
      R"(,"job":{"mode":"offline","force":false,"recognize":true,"translate":false,"persist":false}})";
  const std::string audio = reply(1, 1, R"({"kind":"audio","end":60000,"rate":16000,"channels":1})", kWindow);
  for (auto _ : state) {
    state.PauseTiming();
    zandrel::Scheduler s(zandrel::normalize_window_config(kWindow, 0, 1, 0.01f));
    s.apply(start);
    s.apply(audio, std::vector<float>(n, 0.5f));
    state.ResumeTiming();
    auto samples = s.take_run_samples(2);
    benchmark::DoNotOptimize(samples);
    state.PauseTiming();
    if (samples.size() != n) std::abort();
    samples = {};
    s = zandrel::Scheduler(zandrel::normalize_window_config(kWindow, 0, 1, 0.01f));
    state.ResumeTiming();
  }
}
BENCHMARK(take_samples)->Arg(16000)->Arg(960000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
