// The source program as tests run it: its engine gathers on 127.0.0.1 and accepts loopback peers.
// With M1_TEST_HOLD_READY=1 the news that every channel is open waits for the peer's first
// request, and the link's state is told once more before it, as the engine tells a change of
// state. The news goes through the main thread's queue, behind the request and the work the
// state asked for: the source acts on the request while not all its channels are open.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <QCoreApplication>
#include <QMetaObject>

#include "m1/engine.h"
#include "m1/peer_transport.h"
#include "m1/peripheral_source/source_run.h"

namespace {

struct HeldReady {
  std::mutex mutex;
  void (*state)(void*, int32_t) = nullptr;
  void (*text)(void*, const char*, size_t) = nullptr;
  void (*ready)(void*) = nullptr;
  int32_t last_state = 0;
  bool ready_came = false;
  bool request_came = false;
  bool released = false;
};
HeldReady held;

// Once both have come.
void release_when_both(void* user, bool ready, bool request) {
  int32_t state = 0;
  {
    std::lock_guard lock(held.mutex);
    held.ready_came = held.ready_came || ready;
    held.request_came = held.request_came || request;
    if (held.released || !held.ready_came || !held.request_came) return;
    held.released = true;
    state = held.last_state;
  }
  if (state != 0) held.state(user, state);
  QMetaObject::invokeMethod(
      qApp, [user] { held.ready(user); }, Qt::QueuedConnection);
}

void on_state(void* user, int32_t state) {
  {
    std::lock_guard lock(held.mutex);
    held.last_state = state;
  }
  held.state(user, state);
}

void on_text(void* user, const char* data, size_t length) {
  held.text(user, data, length);
  constexpr std::string_view kRequest = "peripheral\tset\t";
  if (data && std::string_view(data, length).starts_with(kRequest)) release_when_both(user, false, true);
}

void on_ready(void* user) { release_when_both(user, true, false); }

}  // namespace

int main(int argc, char** argv) {
  const char* hold = std::getenv("M1_TEST_HOLD_READY");
  const bool holding = hold && std::strcmp(hold, "1") == 0;
  return m1::peripheral::run_peripheral_source(
      argc, argv, [holding](void* user, int32_t role, auto on_binary, auto state, auto text, auto ready) {
        m1::EngineOptions options;
        options.transport_factory = m1::make_gst_transport_factory();
        options.loopback_candidates = true;
        if (holding) {
          held.state = state;
          held.text = text;
          held.ready = ready;
          state = on_state;
          text = on_text;
          ready = on_ready;
        }
        return m1::create_engine(m1::data_only_config(user, role, on_binary, state, text, ready), std::move(options));
      });
}
