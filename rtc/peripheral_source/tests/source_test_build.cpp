// The source program as tests run it: its engine gathers on 127.0.0.1 and accepts loopback peers.

#include "m1/engine.h"
#include "m1/peer_transport.h"
#include "m1/peripheral_source/source_run.h"

int main(int argc, char** argv) {
  return m1::peripheral::run_peripheral_source(
      argc, argv, [](void* user, int32_t role, auto on_binary, auto on_state, auto on_text, auto on_ready) {
        m1::EngineOptions options;
        options.transport_factory = m1::make_gst_transport_factory();
        options.loopback_candidates = true;
        return m1::create_engine(m1::data_only_config(user, role, on_binary, on_state, on_text, on_ready),
                                 std::move(options));
      });
}
