// Every update of an offline AI job that grows to 10,000 cues (100 windows of 100 recognised
// segments each, an audio reply before each), applied through the dlopen-ed exports as a host
// does: the payload copied into a library buffer, the handle cloned, the result buffer freed.
// The audio replies carry 10 ms of samples: the comparison is of the documents, and a sample
// list costs the same through any reader.
//   abi_job: the whole job, one new AiScheduler per iteration
//   nlohmann_job: nlohmann::json parsing the same updates and dumping the same result documents
// Both report the mean per update as "per_update" (seconds).
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai_subtitles_ffi_harness.h"
#include "zandrel/ffi/wire.h"

namespace {

using zandrel::harness::AiSubtitlesFfiApi;
using zandrel::harness::Library;

constexpr int64_t kWindow = 60000;
constexpr int kWindows = 100;
constexpr int kSegments = 100;
constexpr int64_t kDuration = kWindows * kWindow;

std::string playback() {
  return R"({"revision":1,"position":0,"duration":)" + std::to_string(kDuration) +
         R"(,"seeking":false,"ready":true,"ended":false,"now":0})";
}

std::string reply(uint64_t id, const std::string& body) {
  return R"({"kind":"reply","playback":)" + playback() + R"(,"run":1,"revision":1,"id":)" + std::to_string(id) +
         R"(,"reply":)" + body + "}";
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

struct Update {
  zandrel::ffi::Bytes payload;  // the bytes argument's wire form
  zandrel::ffi::Bytes samples;  // the list<f32> argument's wire form
  std::string text;
};

struct Fixture {
  Library lib{ZANDREL_MEDIACORE_LIBRARY};
  AiSubtitlesFfiApi api{lib};
  std::vector<Update> updates;
  std::vector<std::string> results;  // as the library answered, for the comparison

  Update update(const std::string& text, std::vector<float> samples = {}) {
    return {zandrel::ffi::encode(zandrel::ffi::Bytes(text.begin(), text.end())), zandrel::ffi::encode(samples), text};
  }

  Fixture() {
    updates.push_back(update(
        R"({"kind":"start","playback":)" + playback() +
        R"(,"job":{"mode":"offline","language":"en","force":false,"recognize":true,"translate":false,"persist":false}})"));
    uint64_t id = 0;
    for (int w = 0; w < kWindows; ++w) {
      const int64_t s = w * kWindow;
      updates.push_back(update(
          reply(++id, R"({"kind":"audio","end":)" + std::to_string(s + kWindow) + R"(,"rate":16000,"channels":1})"),
          std::vector<float>(160, 0.5f)));
      updates.push_back(update(reply(++id, segments(s))));
    }
    const uint64_t s = create();
    for (const Update& u : updates) results.push_back(apply(s, u));
    release(s);
    if (results.back().find(R"("state":"completed")") == std::string::npos) std::abort();
  }

  uint64_t create() {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return api.hostbind_ai_subtitles_ffi_fn_constructor_aischeduler_new(kWindow, 0, 1, 0.01f, &st);
  }
  void release(uint64_t s) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.hostbind_ai_subtitles_ffi_fn_free_aischeduler(s, &st);
  }
  HostbindBuffer in(const zandrel::ffi::Bytes& b) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return api.ffi_ai_subtitles_ffi_hostbind_buffer_from_bytes(
        HostbindForeignBytes{static_cast<int32_t>(b.size()), b.data()}, &st);
  }
  // One call as a host makes it; the result document's bytes.
  std::string apply(uint64_t s, const Update& u) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    const uint64_t h = api.hostbind_ai_subtitles_ffi_fn_clone_aischeduler(s, &st);
    HostbindBuffer out =
        api.hostbind_ai_subtitles_ffi_fn_method_aischeduler_apply(h, in(u.payload), in(u.samples), &st);
    if (st.code != 0) std::abort();
    std::string doc(reinterpret_cast<const char*>(out.data) + 4, out.len - 4);
    api.ffi_ai_subtitles_ffi_hostbind_buffer_free(out, &st);
    return doc;
  }
  // The same without keeping the result.
  void apply_only(uint64_t s, const Update& u) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    const uint64_t h = api.hostbind_ai_subtitles_ffi_fn_clone_aischeduler(s, &st);
    HostbindBuffer out =
        api.hostbind_ai_subtitles_ffi_fn_method_aischeduler_apply(h, in(u.payload), in(u.samples), &st);
    benchmark::DoNotOptimize(out.data);
    api.ffi_ai_subtitles_ffi_hostbind_buffer_free(out, &st);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void per_update(benchmark::State& state, size_t updates) {
  state.counters["per_update"] = benchmark::Counter(static_cast<double>(state.iterations() * updates),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void abi_job(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const uint64_t s = f.create();
    for (const Update& u : f.updates) f.apply_only(s, u);
    state.PauseTiming();
    f.release(s);
    state.ResumeTiming();
  }
  per_update(state, f.updates.size());
}
BENCHMARK(abi_job)->Unit(benchmark::kMillisecond);

void nlohmann_job(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<nlohmann::json> results;
  for (const std::string& r : f.results) results.push_back(nlohmann::json::parse(r));
  for (auto _ : state) {
    for (size_t i = 0; i < f.updates.size(); ++i) {
      auto update = nlohmann::json::parse(f.updates[i].text);
      benchmark::DoNotOptimize(update);
      auto out = results[i].dump();
      benchmark::DoNotOptimize(out);
    }
  }
  per_update(state, f.updates.size());
}
BENCHMARK(nlohmann_job)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
