#pragma once

// An engine over the fake transport, driven from a test: commands without the line loop, the
// transport's events, engine time on a manual clock, and what the engine wrote and called back.

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine_impl.h"
#include "engine_log.h"
#include "fake_peer_transport.h"

struct M1EngineTestAccess {
  static void command(M1Engine* e, const std::string& kind, uint64_t g, int32_t index, const std::string& label,
                      const std::string& body) {
    e->signalling_.invoke([&] { e->dispatch_signal(kind, g, index, label, body); });
  }
  static bool stopped(M1Engine* e) { return e->stop_requested_; }
  static m1::TaskThread& thread(M1Engine* e) { return e->signalling_; }
  static bool request_ice_restart(M1Engine* e, bool credentials, const char* reason) {
    return e->signalling_
        .invoke([&] {
          return e->request_ice_restart(
              credentials ? m1::ice::RestartCause::Credentials : m1::ice::RestartCause::Connectivity, reason);
        })
        .value_or(false);
  }
  static bool ice_list(M1Engine* e, const std::string& tag, const std::string& body, bool relay, bool refresh) {
    return e->signalling_.invoke([&] { return e->refresh_ice_servers(tag, body, relay, refresh); }).value_or(false);
  }
  static m1::TransportConfig ice_config(M1Engine* e) {
    return e->signalling_.invoke([&] { return e->ice_config_; }).value_or(m1::TransportConfig{});
  }
  static void set_route_is_relay(M1Engine* e, bool relay) {
    e->signalling_.invoke([&] { e->route_is_relay_ = relay; });
  }
};

namespace m1::testing {

using Access = M1EngineTestAccess;

inline std::string record(uint8_t kind, uint32_t seq, size_t size, int16_t a = 0, int16_t b = 0, int16_t t0 = 0) {
  std::string r(size, '\0');
  r[0] = 0x4E;
  r[1] = 0x49;
  r[2] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(seq >> (8 * i));
  r[8] = static_cast<char>(a & 0xff);
  r[9] = static_cast<char>((a >> 8) & 0xff);
  r[10] = static_cast<char>(b & 0xff);
  r[11] = static_cast<char>((b >> 8) & 0xff);
  if (size == 20) {
    r[12] = static_cast<char>(t0 & 0xff);
    r[13] = static_cast<char>((t0 >> 8) & 0xff);
  }
  return r;
}

class Harness {
 public:
  explicit Harness(bool host, bool data_only = false, bool rollback = true,
                   const std::function<void(M1EngineConfig&)>& tweak = {}) {
    M1EngineConfig config;
    config.data_only = data_only;
    config.role = host;
    if (host && !data_only) config.video_source = std::make_shared<NullSource>();
    config.input_callback = [this](const uint8_t* d, size_t n) {
      push(records, std::string(reinterpret_cast<const char*>(d), n));
    };
    config.binary_callback = config.input_callback;
    config.text_callback = [this](std::string_view t) { push(texts, std::string(t)); };
    config.control_ready_callback = [this] { push(events, "control_ready"); };
    config.lan_capability_callback = [this] { push(events, "lan_capable"); };
    config.state_callback = [this](void*, int32_t s) { push(events, "state " + std::to_string(s)); };
    EngineOptions options;
    auto factory = std::make_unique<FakeTransportFactory>();
    factory->rollback_supported = rollback;
    factory_ = factory.get();
    options.transport_factory = std::move(factory);
    options.output = [this](const std::string& line) { push(out, line); };
    options.input_fd = -1;
    options.clock = clock;
    if (tweak) tweak(config);
    engine = create_engine(std::move(config), std::move(options));
  }
  ~Harness() { m1_destroy(engine); }

  FakePeerTransport& transport() { return *factory_->last; }
  FakeTransportFactory& factory() { return *factory_; }
  // Advances engine time and lets the work it started run out.
  void advance(int64_t ms) {
    clock->advance(ms);
    settle();
  }

  // Runs `f` on the engine's thread; the engine is alive throughout, so the call always runs.
  template <typename F>
  auto on_engine_thread(F f) {
    auto result = Access::thread(engine).invoke(f);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      EXPECT_TRUE(result);
    } else {
      EXPECT_TRUE(result.has_value());
      return *result;
    }
  }
  void connection(PeerConnectionState state) {
    on_engine_thread([&] { transport().observer_.on_connection_change(state); });
    settle();
  }
  int transports_created() {
    return on_engine_thread([&] { return factory_->created; });
  }
  // Lets chains of posted tasks run out.
  void settle() {
    for (int i = 0; i < 8; ++i) on_engine_thread([] {});
  }
  void command(const std::string& kind, uint64_t g, int32_t index = 0, const std::string& label = "",
               const std::string& body = "") {
    Access::command(engine, kind, g, index, label, body);
    settle();
  }
  // Host side: the peer opens the three channels.
  void open_remote_channels() {
    on_engine_thread([&] {
      for (const char* label : {"input_fast", "input_reliable", "ctrl"}) {
        auto c = std::make_shared<FakeDataChannel>(label);
        transport().channels_.push_back(c);
        transport().observer_.on_data_channel(c);
      }
    });
  }
  FakeDataChannel& channel(const std::string& label) {
    for (auto& c : transport().channels_)
      if (c->label() == label) return *c;
    throw std::runtime_error("no channel " + label);
  }
  void set_state(const std::string& label, DataChannelState s) {
    on_engine_thread([&] { channel(label).set_state(s); });
    settle();
  }
  void deliver(const std::string& label, const std::string& bytes, bool binary) {
    on_engine_thread([&] { channel(label).deliver(bytes, binary); });
    settle();
  }
  std::vector<std::string> sent_texts(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& s : channel(label).sent())
      if (!s.binary) out.push_back(s.bytes);
    return out;
  }
  std::vector<std::string> sent_binary(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& s : channel(label).sent())
      if (s.binary) out.push_back(s.bytes);
    return out;
  }
  std::vector<std::string> snapshot(const std::vector<std::string>& v) {
    std::lock_guard lock(mutex);
    return v;
  }
  bool wait_out(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
      for (const auto& l : out)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  // Engine time: timers fire only when a test advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  M1Engine* engine = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> out, texts, records, events;

 private:
  struct NullSource final : VideoTrackSource {
    void set_sink(std::function<void(const VideoFrame&)>) override {}
    int32_t width() const override { return 2; }
    int32_t height() const override { return 2; }
    int32_t fps() const override { return 1; }
  };
  void push(std::vector<std::string>& v, std::string s) {
    {
      std::lock_guard lock(mutex);
      v.push_back(std::move(s));
    }
    cv.notify_all();
  }
  FakeTransportFactory* factory_ = nullptr;
};

// Every diagnostic line the engine writes while it lives.
class LogLines {
 public:
  LogLines() {
    set_log_capture([this](const LogRecord& r) {
      std::lock_guard guard(lock_);
      lines_.emplace_back(r.text);
    });
  }
  ~LogLines() { set_log_capture(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool has(const std::string& line) { return count(line) > 0; }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace m1::testing
