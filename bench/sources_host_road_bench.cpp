// The remote sources' request road through the exports, as a host drives it: GETs of 64 KiB from
// nginx serving a file on tmpfs over 127.0.0.1, eight in flight, by probe_send on the library's
// own client and through the scripted libcurl host, each against one curl program fetching the
// same URLs with --parallel --parallel-max 8. Each iteration runs both, in turns of order; the
// counters give the median throughput of each and of their ratio. Then the time from the cancel
// of a stalled native request to its call's end.
//   SOURCES_HOST_ROAD_BENCH_GETS   GETs per side and iteration (default 2000)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_transport/scripted_transport_host.h"
#include "http_peer/http_peer.h"
#include "remote_sources_ffi_harness.h"
#include "sources_probe_harness.h"
#include "sources_probe_types.h"
#include "support/nginx_curl_bench.h"
#include "zandrel/ffi/wire.h"

namespace {

using nginx_curl_bench::Clock;
using zandrel::ffi::Bytes;

constexpr size_t kBody = 64 << 10;
constexpr int kInFlight = 8;

struct Library {
  zandrel::harness::Library lib{ZANDREL_SOURCES_TEST_LIBRARY};
  zandrel::harness::RemoteSourcesFfiApi api{lib};
  zandrel::harness::SourcesProbeApi probe{lib};

  HostbindBuffer buf(const Bytes& b) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return api.ffi_remote_sources_ffi_hostbind_buffer_from_bytes(
        HostbindForeignBytes{static_cast<int32_t>(b.size()), b.data()}, &st);
  }
  Bytes take(HostbindBuffer b) {
    Bytes out(b.data, b.data + b.len);
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.ffi_remote_sources_ffi_hostbind_buffer_free(b, &st);
    return out;
  }
  uint64_t client(bool custom) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return probe.hostbind_sources_probe_fn_func_probe_client(custom ? 1 : 0, &st);
  }
  void close_and_free(uint64_t client) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(
        api.hostbind_remote_sources_ffi_fn_clone_sourcesclient(client, &st), &st);
    api.hostbind_remote_sources_ffi_fn_free_sourcesclient(client, &st);
  }
  uint64_t cancellation() {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return api.hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
  }
  void cancel(uint64_t c) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
        api.hostbind_remote_sources_ffi_fn_clone_sourcescancellation(c, &st), &st);
  }
  void free_cancellation(uint64_t c) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.hostbind_remote_sources_ffi_fn_free_sourcescancellation(c, &st);
  }
  // A GET through the client's road; the future of its reply.
  uint64_t send(uint64_t client, const std::string& url, uint64_t cancellation) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return probe.hostbind_sources_probe_fn_func_probe_send(
        api.hostbind_remote_sources_ffi_fn_clone_sourcesclient(client, &st), buf(Bytes{'G', 'E', 'T'}),
        buf(Bytes(url.begin(), url.end())), buf(zandrel::ffi::encode(std::map<std::string, std::string>{})),
        buf(zandrel::ffi::encode(std::optional<Bytes>{})),
        api.hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation, &st));
  }
  // The status of a ready reply and its body's size (0, 0 for an error).
  std::pair<uint16_t, size_t> finish(uint64_t future) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    HostbindBuffer out = probe.ffi_sources_probe_hostbind_future_complete_buffer(future, &st);
    probe.ffi_sources_probe_hostbind_future_free_buffer(future);
    if (st.code != 0) {
      if (st.error_buf.data) take(st.error_buf);
      return {0, 0};
    }
    const auto reply = zandrel::ffi::decode<zandrel::sources_probe::ProbeReply>(take(out));
    return {reply.status, reply.body.size()};
  }
};

Library& library() {
  static Library l;
  return l;
}

// Futures of the replies in flight; their continuations say which is ready. A continuation holds
// the window's state, so that it wakes the loop after letting go of the lock (woken under it, the
// loop would only block on the lock again) and the window may go meanwhile.
class Window {
 public:
  struct Slot;

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Slot*> ready;
  };

 public:
  struct Slot {
    std::shared_ptr<State> state;
    uint64_t future;
  };
  Slot slot(uint64_t future = 0) const { return Slot{state_, future}; }
  static void continuation(uint64_t data, int8_t) {
    auto* slot = reinterpret_cast<Slot*>(data);
    const std::shared_ptr<State> s = slot->state;  // the slot is the loop's again once it is ready
    {
      std::lock_guard lock(s->m);
      s->ready.push_back(slot);
    }
    s->cv.notify_one();
  }
  Slot* wait() {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return !state_->ready.empty(); });
    Slot* s = state_->ready.back();
    state_->ready.pop_back();
    return s;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// `gets` GETs of `url` through `client`, `kInFlight` at a time; seconds, or -1 when one failed.
double road_seconds(uint64_t client, const std::string& url, int gets) {
  auto& l = library();
  const uint64_t token = l.cancellation();
  Window window;
  std::vector<Window::Slot> slots(kInFlight, window.slot());
  std::vector<Window::Slot*> free_slots;
  for (auto& s : slots) free_slots.push_back(&s);
  bool ok = true;
  int started = 0, finished = 0;
  const auto start = Clock::now();
  while (finished < gets) {
    while (started < gets && !free_slots.empty()) {
      Window::Slot* s = free_slots.back();
      free_slots.pop_back();
      s->future = l.send(client, url, token);
      ++started;
      l.probe.ffi_sources_probe_hostbind_future_poll_buffer(s->future, Window::continuation,
                                                            reinterpret_cast<uint64_t>(s));
    }
    Window::Slot* s = window.wait();
    const auto [status, size] = l.finish(s->future);
    ok = ok && status == 200 && size == kBody;
    free_slots.push_back(s);
    ++finished;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  l.free_cancellation(token);
  return ok ? seconds : -1;
}

// One curl program fetching `url` `gets` times to /dev/null, eight at a time.
double curl_parallel_seconds(const std::string& url, int gets) {
  return nginx_curl_bench::curl_seconds(url, gets, {"--parallel", "--parallel-max", std::to_string(kInFlight)}, true);
}

struct World {
  nginx_curl_bench::ServedFile file{"/dev/shm/zandrel-host-road-bench-XXXXXX", "small.bin", kBody, 11};
  std::string url = file.url();
  int gets = 2000;
  World() {
    if (const char* n = std::getenv("SOURCES_HOST_ROAD_BENCH_GETS")) gets = std::max(1, std::atoi(n));
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, const nginx_curl_bench::AgainstCurl& r) {
  state.counters["MiB_per_s"] = nginx_curl_bench::median(r.ours);
  state.counters["curl_MiB_per_s"] = nginx_curl_bench::median(r.curls);
  state.counters["ratio_to_curl"] = nginx_curl_bench::median(r.ratios);
  state.counters["ratio_least"] = *std::min_element(r.ratios.begin(), r.ratios.end());
  state.counters["ratio_most"] = *std::max_element(r.ratios.begin(), r.ratios.end());
}

void against_curl(benchmark::State& state, bool custom) {
  auto& w = world();
  auto& l = library();
  const uint64_t client = l.client(custom);
  std::optional<testing_support::ScriptedTransportHost> host;
  if (custom) host.emplace(l.api, client, nullptr, kInFlight);
  const double mib = static_cast<double>(kBody) * w.gets / (1 << 20);
  nginx_curl_bench::AgainstCurl r;
  const bool ok = nginx_curl_bench::run_against_curl(
      state, mib, [&] { return curl_parallel_seconds(w.url, w.gets); },
      [&] { return road_seconds(client, w.url, w.gets); }, "a GET through the road failed", r);
  host.reset();
  l.close_and_free(client);
  if (ok) report(state, r);
}

void BM_NativeRoadAgainstCurl(benchmark::State& state) { against_curl(state, false); }
void BM_HostRoadAgainstCurl(benchmark::State& state) { against_curl(state, true); }

// A native GET whose server never answers: from the cancel to the end of the pending call.
void BM_CancelOfAStalledNativeRequest(benchmark::State& state) {
  auto& l = library();
  testing_support::HttpPeer peer([](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer a;
    a.stall_head = true;
    return a;
  });
  const uint64_t client = l.client(false);
  std::vector<double> micros;
  size_t sent = 0;
  for (auto _ : state) {
    const uint64_t token = l.cancellation();
    Window window;
    Window::Slot slot = window.slot(l.send(client, peer.url("/stall"), token));
    l.probe.ffi_sources_probe_hostbind_future_poll_buffer(slot.future, Window::continuation,
                                                          reinterpret_cast<uint64_t>(&slot));
    if (!peer.wait_requests(++sent)) {
      state.SkipWithError("the request never reached the peer");
      break;
    }
    const auto start = Clock::now();
    l.cancel(token);
    window.wait();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    l.finish(slot.future);
    l.free_cancellation(token);
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  l.close_and_free(client);
  if (micros.empty()) return;
  state.counters["cancel_us_median"] = nginx_curl_bench::median(micros);
  state.counters["cancel_us_most"] = *std::max_element(micros.begin(), micros.end());
}

BENCHMARK(BM_NativeRoadAgainstCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostRoadAgainstCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelOfAStalledNativeRequest)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
