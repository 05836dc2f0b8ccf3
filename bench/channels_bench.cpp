// Round trip of one method call from the app to the window host and back through the
// in-process messenger: encode, deliver through the event loop, decode, answer, decode.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "channels/method_channel.h"

namespace {

using namespace velmora::channels;

void roundTrip(benchmark::State& state, EncodableValue argument) {
  InProcessMessenger messenger;
  MethodChannel host(messenger.hostSide(), "com.velmora.desktop/bench");
  MethodChannel app(messenger.appSide(), "com.velmora.desktop/bench");
  host.setMethodCallHandler(
      [](const MethodCall& call, std::unique_ptr<MethodResult> result) { result->success(call.arguments); });
  size_t bytes = StandardMethodCodec::encodeMethodCall({"echo", argument}).size();
  for (auto _ : state) {
    bool done = false;
    app.invokeMethod("echo", argument, [&](MethodResponse r) {
      done = true;
      benchmark::DoNotOptimize(r);
    });
    while (!done) QCoreApplication::processEvents();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}

void BM_SmallCall(benchmark::State& state) { roundTrip(state, EncodableValue(true)); }
BENCHMARK(BM_SmallCall);

void BM_OneMebibyteBuffer(benchmark::State& state) {
  roundTrip(state, EncodableValue(std::vector<uint8_t>(1 << 20, 0x5a)));
}
BENCHMARK(BM_OneMebibyteBuffer);

}  // namespace

namespace {
void BM_CodecOnly(benchmark::State& state) {
  EncodableValue v(std::vector<uint8_t>(1 << 20, 0x5a));
  for (auto _ : state) {
    auto bytes = StandardMethodCodec::encodeMethodCall({"echo", v});
    auto call = StandardMethodCodec::decodeMethodCall(bytes);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_CodecOnly);
}  // namespace
