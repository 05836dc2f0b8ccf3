#pragma once

// The borrowing side of keyboard and mouse sharing: the peer's input records injected here
// through XTest, and everything pressed remembered so it can always be lifted. Injection is
// switched on per device only by the peer's own state report; the app's mode text can only
// switch it off. One mutex guards everything, the X connection included: the engine's threads
// (records, texts, link state) and the watchdog take it in turn.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "m1/host/desktop_input.h"

namespace m1::peripheral {

class PeripheralSink {
 public:
  struct Hooks {
    std::function<void(std::string_view line)> out;            // one standard-output line, without "\n"
    std::function<void(std::string_view line)> diagnostics;    // one standard-error line, without "\n"
    std::function<std::optional<std::string>()> block_reason;  // null: never blocked
    std::function<void()> request_stop;                        // the engine's stop
    bool timing = false;                                       // M1_PERIPHERAL_DIAGNOSTICS is "1"
  };

  PeripheralSink(std::unique_ptr<host::InputBackend> backend, Hooks hooks);
  ~PeripheralSink();
  PeripheralSink(const PeripheralSink&) = delete;
  PeripheralSink& operator=(const PeripheralSink&) = delete;

  // Engine callbacks (any thread).
  void on_record(const uint8_t* bytes, size_t length);
  void on_state(int32_t state);
  void on_text(std::string_view text);
  void on_control_ready();

  // One watchdog step: the block test while injecting, and releases of switched-off devices.
  void tick();
  // Ticks every `period` on a thread of its own until finish().
  void start_watchdog(std::chrono::milliseconds period = std::chrono::milliseconds(100));
  // The engine's run is over: nothing is injected any more and everything is released, but the
  // peer's last texts, still delivered while the engine drains, are echoed.
  void run_ended();
  // The end: nothing echoed any more either, the watchdog joined.
  void finish();

  // Test views (under the mutex).
  bool keyboard_enabled();
  bool mouse_enabled();
  uint64_t sequence_gaps();

 private:
  struct HeldKey {
    bool held = false;
    uint32_t keycode = 0;
  };
  void limit_modes(bool keyboard, bool mouse);
  void release_keys();
  void release_buttons();
  void release_all() {
    release_keys();
    release_buttons();
  }
  void inject_key(uint16_t vk, uint8_t flags, bool down);
  void inject_button(int index, bool down);
  void wheel(int16_t horizontal, int16_t vertical);
  void stop_injection(const char* reason);
  bool delivered();
  void write(std::string_view line);
  void timing_sample(std::chrono::steady_clock::time_point arrival, uint64_t gaps);
  void timing_line();

  std::unique_ptr<host::InputBackend> backend_;
  Hooks hooks_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<HeldKey, 256> keys_{};
  std::array<bool, 3> buttons_{};
  bool stop_ = false;
  bool connected_ = false;
  bool errored_ = false;
  bool keyboard_ = false;
  bool mouse_ = false;
  bool swap_ = false;
  bool has_last_ = false;
  uint32_t last_sequence_ = 0;
  uint64_t gaps_ = 0;
  uint64_t total_gaps_ = 0;
  int32_t wheel_rest_h_ = 0, wheel_rest_v_ = 0;
  // Timing figures of "receive_to_post".
  int64_t timing_count_ = 0, timing_sum_us_ = 0, timing_max_us_ = 0;
  uint64_t timing_gaps_ = 0;
  std::chrono::steady_clock::time_point last_timing_line_ = std::chrono::steady_clock::now();
  std::thread watchdog_;
};

}  // namespace m1::peripheral
