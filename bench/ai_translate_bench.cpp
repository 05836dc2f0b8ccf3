// AiTranslation.translate as a host calls it, against a loopback chat endpoint whose every
// answer takes 200 ms: 32 calls of 8 cues at once, and the curl CLI posting the same 32 bodies
// with --parallel --parallel-max 32 --parallel-immediate (every connection opened at once, not
// after the first answer shows whether it multiplexes); the goal: within 1.1 times its wall time.
// Also the latency from AiCancellation.cancel to the end of a call whose answer is held.
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_subtitles_ffi_harness.h"
#include "chat_endpoint/chat_endpoint_server.h"
#include "zandrel/ffi/wire.h"

namespace {

using testing_support::ChatEndpointServer;
using testing_support::ChatStep;
using zandrel::ffi::Bytes;

constexpr int kCalls = 32;
constexpr auto kAnswerDelay = std::chrono::milliseconds(200);

struct Host {
  zandrel::harness::Library lib{ZANDREL_MEDIACORE_LIBRARY};
  zandrel::harness::AiSubtitlesFfiApi api{lib};

  HostbindBuffer buf(const Bytes& b) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return api.ffi_ai_subtitles_ffi_hostbind_buffer_from_bytes(
        HostbindForeignBytes{static_cast<int32_t>(b.size()), b.data()}, &st);
  }
  HostbindBuffer text(const std::string& s) { return buf(Bytes(s.begin(), s.end())); }
  template <class T>
  HostbindBuffer value(const T& v) {
    return buf(zandrel::ffi::encode(v));
  }
  void release(HostbindBuffer b) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.ffi_ai_subtitles_ffi_hostbind_buffer_free(b, &st);
  }
};

Host& host() {
  static Host h;
  return h;
}

std::string config(const std::string& endpoint) {
  return R"({"endpoint":")" + endpoint +
         R"(","model":"bench","headers":{},"timeoutMs":30000,"retries":0,"backoffMs":100})";
}

std::string payload() {
  std::string out = "[";
  for (int i = 1; i <= 8; ++i)
    out += std::string(i > 1 ? "," : "") + R"({"cueId":)" + std::to_string(i) + R"(,"text":"Line number )" +
           std::to_string(i) + R"( of the scene"})";
  return out + "]";
}

// A future whose readiness the host learns through the continuation.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  static void continuation(uint64_t data, int8_t) {
    auto* w = reinterpret_cast<Waiter*>(data);
    std::lock_guard lock(w->m);
    ++w->ready;
    w->cv.notify_all();
  }
  void wait(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready >= n; });
  }
};

struct Translation {
  uint64_t handle = 0;
  uint64_t cancel = 0;
  explicit Translation(const std::string& endpoint) {
    Host& h = host();
    HostbindCallStatus st{0, {0, 0, nullptr}};
    const std::string c = config(endpoint);
    handle =
        h.api.hostbind_ai_subtitles_ffi_fn_constructor_aitranslation_new(h.value(Bytes(c.begin(), c.end())), 0, &st);
    cancel = h.api.hostbind_ai_subtitles_ffi_fn_constructor_aicancellation_new(&st);
  }
  ~Translation() {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    host().api.hostbind_ai_subtitles_ffi_fn_free_aitranslation(handle, &st);
    host().api.hostbind_ai_subtitles_ffi_fn_free_aicancellation(cancel, &st);
  }
  uint64_t start(const std::string& body, uint64_t token) {
    Host& h = host();
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return h.api.hostbind_ai_subtitles_ffi_fn_method_aitranslation_translate(
        h.api.hostbind_ai_subtitles_ffi_fn_clone_aitranslation(handle, &st), h.value(Bytes(body.begin(), body.end())),
        h.value(std::optional<std::string>("en")), h.text("zh"), h.value(std::optional<std::string>("sk-bench")),
        h.api.hostbind_ai_subtitles_ffi_fn_clone_aicancellation(token, &st));
  }
  // 0 when the call gave its translations.
  int8_t finish(uint64_t future) {
    Host& h = host();
    HostbindCallStatus st{0, {0, 0, nullptr}};
    HostbindBuffer out = h.api.ffi_ai_subtitles_ffi_hostbind_future_complete_buffer(future, &st);
    if (st.code == 0) h.release(out);
    if (st.error_buf.data) h.release(st.error_buf);
    h.api.ffi_ai_subtitles_ffi_hostbind_future_free_buffer(future);
    return st.code;
  }
};

void BM_TranslateConcurrent32(benchmark::State& state) {
  ChatEndpointServer server;
  ChatStep slow;
  slow.before_answer = [] { std::this_thread::sleep_for(kAnswerDelay); };  // the service's pace
  server.set_default(slow);
  Translation t(server.url());
  const std::string body = payload();
  for (auto _ : state) {
    Waiter w;
    std::vector<uint64_t> futures;
    for (int i = 0; i < kCalls; ++i) futures.push_back(t.start(body, t.cancel));
    for (uint64_t f : futures)
      host().api.ffi_ai_subtitles_ffi_hostbind_future_poll_buffer(f, Waiter::continuation,
                                                                  reinterpret_cast<uint64_t>(&w));
    w.wait(kCalls);
    for (uint64_t f : futures)
      if (t.finish(f) != 0) state.SkipWithError("a translate call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_TranslateConcurrent32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same 32 POSTs of one chat request body, by the curl CLI.
void BM_CurlParallel32(benchmark::State& state) {
  ChatEndpointServer server;
  ChatStep slow;
  slow.before_answer = [] { std::this_thread::sleep_for(kAnswerDelay); };  // the service's pace
  server.set_default(slow);
  // The body a translate call sends, as the endpoint recorded it.
  {
    Translation t(server.url());
    Waiter w;
    const uint64_t f = t.start(payload(), t.cancel);
    host().api.ffi_ai_subtitles_ffi_hostbind_future_poll_buffer(f, Waiter::continuation,
                                                                reinterpret_cast<uint64_t>(&w));
    w.wait(1);
    t.finish(f);
  }
  const std::string body_file = "/tmp/ai_translate_bench_body.json";
  std::ofstream(body_file, std::ios::binary) << server.requests().at(0).body;
  // One operation: the headers and the body go with each of its 32 URLs.
  std::string command =
      "curl --fail --silent --no-progress-meter --show-error --noproxy '*' --parallel --parallel-max 32 "
      "--parallel-immediate "
      "-H 'Content-Type: application/json' "
      "-H 'Authorization: Bearer sk-bench' --data-binary @" +
      body_file;
  for (int i = 0; i < kCalls; ++i) command += " -o /dev/null " + server.url();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::remove(body_file.c_str());
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_CurlParallel32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// From cancel to the call's end, while its answer is held at the endpoint.
void BM_CancelWhileTheAnswerIsHeld(benchmark::State& state) {
  ChatEndpointServer server;
  server.set_default(ChatStep::stalled());
  Translation t(server.url());
  const std::string body = payload();
  size_t held = 0;
  for (auto _ : state) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    const uint64_t token = host().api.hostbind_ai_subtitles_ffi_fn_constructor_aicancellation_new(&st);
    Waiter w;
    const uint64_t f = t.start(body, token);
    host().api.ffi_ai_subtitles_ffi_hostbind_future_poll_buffer(f, Waiter::continuation,
                                                                reinterpret_cast<uint64_t>(&w));
    server.wait_held(++held);
    const auto t0 = std::chrono::steady_clock::now();
    host().api.hostbind_ai_subtitles_ffi_fn_method_aicancellation_cancel(
        host().api.hostbind_ai_subtitles_ffi_fn_clone_aicancellation(token, &st), &st);
    w.wait(1);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (t.finish(f) != 1) state.SkipWithError("the call did not end with its error");
    host().api.hostbind_ai_subtitles_ffi_fn_free_aicancellation(token, &st);
  }
}
BENCHMARK(BM_CancelWhileTheAnswerIsHeld)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
