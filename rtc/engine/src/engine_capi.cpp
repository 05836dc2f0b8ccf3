// The engine's entry points: creation, the C functions and the gate that keeps calls off an engine
// being destroyed.
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "engine_impl.h"

using namespace m1;

namespace {

// The engines between creation and m1_destroy, with the entry calls in flight into each. Program
// threads may still call in while an engine is destroyed: m1_destroy closes the engine's gate,
// waits for the calls inside to return, and only then tears it down, so a call through a closing
// (or already destroyed) handle fails without touching the engine.
class EntryGate {
 public:
  static EntryGate& instance() {
    static EntryGate gate;
    return gate;
  }
  void open(const M1Engine* engine) {
    std::lock_guard lock(mutex_);
    engines_[key(engine)] = Entry{};
  }
  bool enter(const M1Engine* engine) {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(key(engine));
    if (it == engines_.end() || it->second.closing) return false;
    ++it->second.calls;
    return true;
  }
  void leave(const M1Engine* engine) {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(key(engine));
    if (it != engines_.end() && --it->second.calls == 0 && it->second.closing) idle_.notify_all();
  }
  // False when the handle is not a live engine (or another m1_destroy already has it).
  bool close(M1Engine* engine) {
    std::unique_lock lock(mutex_);
    auto it = engines_.find(key(engine));
    if (it == engines_.end() || it->second.closing) return false;
    it->second.closing = true;
    // A loop still running on another thread ends at its next turn.
    engine->request_stop();
    idle_.wait(lock, [&] { return it->second.calls == 0; });
    engines_.erase(it);
    return true;
  }

 private:
  struct Entry {
    int calls = 0;
    bool closing = false;
  };
  // Handles are looked up by value only: a stale one is never dereferenced.
  static uintptr_t key(const M1Engine* engine) { return reinterpret_cast<uintptr_t>(engine); }
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<uintptr_t, Entry> engines_;
};

// One entry call: the engine, or null when it is closing or not (any more) an engine.
class EntryCall {
 public:
  explicit EntryCall(M1Engine* engine) : engine_(engine && EntryGate::instance().enter(engine) ? engine : nullptr) {}
  ~EntryCall() {
    if (engine_) EntryGate::instance().leave(engine_);
  }
  EntryCall(const EntryCall&) = delete;
  EntryCall& operator=(const EntryCall&) = delete;
  M1Engine* operator->() const { return engine_; }
  explicit operator bool() const { return engine_ != nullptr; }

 private:
  M1Engine* engine_;
};

}  // namespace

M1Engine* m1::create_engine(M1EngineConfig config, EngineOptions options) {
  auto* engine = new M1Engine(std::move(config), std::move(options));
  try {
    if (engine->init()) {
      EntryGate::instance().open(engine);
      return engine;
    }
  } catch (...) {
  }
  delete engine;
  return nullptr;
}

M1EngineConfig m1::data_only_config(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                                    void (*on_state)(void*, int32_t), void (*on_text)(void*, const char*, size_t),
                                    void (*on_ready)(void*)) {
  M1EngineConfig config;
  config.data_only = true;
  config.role = role != 0;
  config.tier_frame_rate = 60;
  config.user = user;
  if (on_state) config.state_callback = [on_state](void* u, int32_t s) { on_state(u, s); };
  if (on_binary) {
    auto cb = [on_binary, user](const uint8_t* d, size_t n) { on_binary(user, d, n); };
    if (role != 0)
      config.input_callback = cb;
    else
      config.binary_callback = cb;
  }
  if (on_text) config.text_callback = [on_text, user](std::string_view t) { on_text(user, t.data(), t.size()); };
  if (on_ready) config.control_ready_callback = [on_ready, user] { on_ready(user); };
  return config;
}

// No exception crosses these functions: each turns one into its failure value.
extern "C" {

M1Engine* m1_create(M1EngineConfig config) {
  try {
    EngineOptions options;
    options.transport_factory = make_gst_transport_factory();
#if defined(M1_TEST_LOOPBACK_ICE)
    // Test builds only: engine processes on 127.0.0.1 gather there and accept loopback peers.
    options.loopback_candidates = env_is("M1_TEST_LOOPBACK_ICE", "1");
#endif
    return create_engine(std::move(config), std::move(options));
  } catch (...) {
    return nullptr;
  }
}

M1Engine* m1_data_only_create(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                              void (*on_state)(void*, int32_t), void (*on_text)(void*, const char*, size_t),
                              void (*on_ready)(void*)) {
  try {
    return m1_create(data_only_config(user, role, on_binary, on_state, on_text, on_ready));
  } catch (...) {
    return nullptr;
  }
}

int32_t m1_run(M1Engine* engine) {
  try {
    EntryCall e(engine);
    return e ? e->run() : 1;
  } catch (...) {
    return 1;
  }
}

void m1_destroy(M1Engine* engine) {
  try {
    if (engine && EntryGate::instance().close(engine)) delete engine;
  } catch (...) {
  }
}

int32_t m1_send_control(M1Engine* engine, const char* text, size_t length) {
  try {
    if (!text) return 0;
    EntryCall e(engine);
    return e && e->send_control(std::string_view(text, length)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t m1_send_input(M1Engine* engine, const uint8_t* record, size_t length) {
  try {
    EntryCall e(engine);
    return e && e->send_input(record, length) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void m1_request_stop(M1Engine* engine) {
  try {
    if (EntryCall e(engine); e) e->request_stop();
  } catch (...) {
  }
}

int32_t m1_set_audio_enabled(M1Engine* engine, int32_t enabled) {
  try {
    EntryCall e(engine);
    return e && e->apply_audio_enabled(enabled != 0) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
