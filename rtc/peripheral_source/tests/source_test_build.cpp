// The source program as tests run it: its engine gathers on 127.0.0.1 and accepts loopback peers.
// M1_TEST_READY_DELAY_MS holds back the news that every channel is open, so that a test can have
// the peer's request arrive first.

#include <chrono>
#include <cstdlib>
#include <thread>

#include "m1/engine.h"
#include "m1/peer_transport.h"
#include "m1/peripheral_source/source_run.h"

namespace {

void (*ready_callback)(void*) = nullptr;
int ready_delay_ms = 0;

// On a thread of its own: the engine's threads go on meanwhile. The test keeps the program
// running well past the delay.
void delayed_ready(void* user) {
  std::thread([user] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ready_delay_ms));
    ready_callback(user);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* delay = std::getenv("M1_TEST_READY_DELAY_MS")) ready_delay_ms = std::atoi(delay);
  return m1::peripheral::run_peripheral_source(
      argc, argv, [](void* user, int32_t role, auto on_binary, auto on_state, auto on_text, auto on_ready) {
        m1::EngineOptions options;
        options.transport_factory = m1::make_gst_transport_factory();
        options.loopback_candidates = true;
        ready_callback = on_ready;
        return m1::create_engine(m1::data_only_config(user, role, on_binary, on_state, on_text,
                                                      ready_delay_ms > 0 ? delayed_ready : on_ready),
                                 std::move(options));
      });
}
