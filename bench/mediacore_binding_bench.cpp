// A synchronous export that takes and returns a 1 KiB buffer, called as a host does.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "probe_harness.h"

namespace {

using zandrel::harness::Library;
using zandrel::harness::ProbeApi;

struct Fixture {
  Library lib{ZANDREL_PROBE_LIBRARY};
  ProbeApi api{lib};
  uint64_t probe = 0;
  Fixture() {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    HostbindBuffer label =
        api.ffi_probe_hostbind_buffer_from_bytes(HostbindForeignBytes{1, reinterpret_cast<const uint8_t*>("b")}, &st);
    probe = api.hostbind_probe_fn_constructor_probe_new(label, &st);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Echo1KiBBuffer(benchmark::State& state) {
  auto& f = fixture();
  std::vector<uint8_t> payload(1024, 'a');
  HostbindCallStatus st{0, {0, 0, nullptr}};
  for (auto _ : state) {
    // Host side: copy the argument in, clone the handle for the call, release the result.
    HostbindBuffer arg = f.api.ffi_probe_hostbind_buffer_from_bytes(
        HostbindForeignBytes{static_cast<int32_t>(payload.size()), payload.data()}, &st);
    uint64_t h = f.api.hostbind_probe_fn_clone_probe(f.probe, &st);
    HostbindBuffer out = f.api.hostbind_probe_fn_method_probe_echo_string(h, arg, &st);
    benchmark::DoNotOptimize(out.data);
    f.api.ffi_probe_hostbind_buffer_free(out, &st);
  }
  if (st.code != 0) state.SkipWithError("call failed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_Echo1KiBBuffer);

}  // namespace

BENCHMARK_MAIN();
