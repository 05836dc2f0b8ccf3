#pragma once

// The viewer's keyboard and mouse records, injected on a thread of their own. Only what is
// still current is kept (newer sequences, the latest pointer move, at most 64 other events), and
// everything pressed is remembered so that it can be lifted when the link drops, the viewer asks
// for it, a display switch closes the gate or the program ends.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "m1/host/peer_texts.h"

namespace m1::host {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// Where injected events go: the X server through XTest in the program, a recorder in tests.
// Positions are pixels of the root window; buttons are X button numbers.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual Rect desktop() = 0;
  virtual void move(int32_t x, int32_t y) = 0;
  virtual void button(unsigned button, bool down) = 0;
  virtual void key(uint32_t keycode, bool down) = 0;
  virtual uint32_t keycode_for_keysym(uint32_t keysym) = 0;  // 0: the keyboard has none
  virtual void reset_idle() = 0;
  virtual void flush() = 0;
  // A relative pointer move (the borrowed mouse of keyboard and mouse sharing).
  virtual void move_by(int32_t dx, int32_t dy) {
    (void)dx;
    (void)dy;
  }
  // The server connection is gone: nothing injected arrives any more.
  virtual bool failed() { return false; }
};

// The viewer's 0..65535 position over `target` as 0..65535 over `desktop` (the centre of the
// pixel), one axis given by its two edges.
int32_t map_to_virtual_desktop(uint16_t value, int32_t target_low, int32_t target_high, int32_t desktop_low,
                               int32_t desktop_high);
// The pixel of the desktop that a mapped 0..65535 value stands for.
int32_t desktop_pixel(int32_t mapped, int32_t desktop_low, int32_t desktop_high);

class DesktopInput {
 public:
  static constexpr size_t kQueueLimit = 64;
  using Diagnostics = std::function<void(std::string_view)>;

  // Starts the input thread at once; it waits for records.
  explicit DesktopInput(std::unique_ptr<InputBackend> backend, Diagnostics diagnostics = {});
  ~DesktopInput();
  DesktopInput(const DesktopInput&) = delete;
  DesktopInput& operator=(const DesktopInput&) = delete;

  // Any thread (the engine's signalling thread): copies and queues, never waits for injection.
  void submit(const uint8_t* bytes, size_t length);
  // The input gate: closing drops what is queued and releases everything held.
  void set_active(bool active, std::optional<uint32_t> min_sequence);
  // Positions from now on address `target` (a rectangle of the root window).
  void follow_display(Rect target);
  // Lifts every key and button held; takes the injection lock.
  void release_all();

  // The most notches one wheel record turns per axis, as a fast flick of a physical wheel;
  // a peer's larger figure is not allowed to queue thousands of clicks ahead of later input.
  static constexpr int32_t kMaxWheelNotches = 10;

 private:
  void run(std::stop_token stop);
  void release_all_locked();
  void inject(const InputRecord& r, bool positioned);
  void wheel(int32_t horizontal, int32_t vertical);
  void position(const InputRecord& r, int32_t& x, int32_t& y) const;
  bool stale(const InputRecord& r) const;

  std::unique_ptr<InputBackend> backend_;
  Diagnostics diagnostics_;

  std::mutex state_lock_;
  std::mutex injection_lock_;
  std::condition_variable_any wake_;
  std::deque<InputRecord> queue_;
  InputRecord pending_move_;
  bool has_pending_move_ = false;
  std::optional<uint32_t> last_move_sequence_;
  std::optional<uint32_t> min_sequence_;
  uint64_t generation_ = 0;
  bool active_ = true;
  Rect target_;
  Rect desktop_;

  // Under injection_lock_ only.
  struct KeyId {
    uint16_t code;
    bool extended;
    auto operator<=>(const KeyId&) const = default;
  };
  std::map<KeyId, InputRecord> held_keys_;
  bool left_down_ = false, right_down_ = false, middle_down_ = false;
  int32_t wheel_rest_h_ = 0, wheel_rest_v_ = 0;
  int64_t next_idle_reset_ms_ = 0;

  std::jthread thread_;
};

}  // namespace m1::host
