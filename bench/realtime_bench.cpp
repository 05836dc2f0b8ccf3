// Events per second through the account gateway's message handling: decode the envelope, drop
// repeated ids against the last 500, deliver to one listener.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "application/session/assistant_realtime_gateway.h"

namespace {

using namespace velmora;

void BM_EventsThroughDedupe(benchmark::State& state) {
  AssistantRealtimeGateway gateway([] { return QString(); }, ServiceConfig(QUrl("https://127.0.0.1:9/api/v1"), {}));
  int64_t delivered = 0;
  auto subscription = gateway.events().listen([&](const RealtimeEvent&) { ++delivered; });
  // A realistic event; every fourth message repeats an id seen shortly before.
  std::vector<QString> messages;
  for (int i = 0; i < 4096; ++i) {
    int id = (i % 4 == 3) ? i - 2 : i;
    messages.push_back(QString(R"({"event_id":"evt-%1","type":"warehouse_shared_changed",)"
                               R"("payload":{"device_id":"d-42","payload":{"id":%1,"name":"a.txt"}},)"
                               R"("created_at":"2026-12-15T20:00:00Z"})")
                           .arg(id));
  }
  size_t next = 0;
  for (auto _ : state) {
    gateway.handleMessage(messages[next]);
    next = (next + 1) % messages.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_EventsThroughDedupe);

}  // namespace
