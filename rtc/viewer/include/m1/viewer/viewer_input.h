#pragma once

// The viewer's keyboard and mouse capture without X: which events reach the peer as input
// records, pointer mapping over the remote frame, move pacing, held keys and buttons, and the
// Ctrl+Alt shortcuts. The program feeds it translated events and answers through a port.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace m1::viewer {

// What the program knows about where the picture lies and whether input may flow.
struct InputView {
  int32_t client_width = 1;
  int32_t client_height = 1;
  std::array<float, 4> video_rect{0, 0, 1, 1};     // fractions of the client area
  std::array<float, 4> source_window{0, 0, 1, 1};  // fractions of the remote frame
  int32_t remote_width = 0;
  int32_t remote_height = 0;
  bool video_valid = false;  // a frame of the current layout was presented
  bool flows = false;        // streaming, no display switch pending
};

// All calls on the UI thread.
class ViewerInputPort {
 public:
  virtual ~ViewerInputPort() = default;
  // One record to the engine (under the engine lock); false when it was refused.
  virtual bool send_input(const uint8_t* record, size_t length) = 0;
  // Monotonic microseconds (pacing).
  virtual int64_t now_us() = 0;
  // Wall-clock microseconds since 1601-01-01 UTC (the sender time of button records).
  virtual uint64_t sender_time_us() = 0;
  // The pacing timer: one shot after `delay_us`; false when it could not be armed.
  virtual bool arm_move_timer(int64_t delay_us) = 0;
  virtual void disarm_move_timer() = 0;
  virtual InputView input_view() = 0;
  // The overlay, in client coordinates (the overlay is drawn into the picture).
  virtual bool overlay_hit_test(int x, int y) = 0;
  virtual bool overlay_pointer_moved(int x, int y, bool buttons_held) = 0;
  virtual int overlay_open_page() = 0;
  virtual void overlay_close_menu() = 0;
  // A viewer command (the session's command ids).
  virtual void run_command(int command) = 0;
  // Ends the pointer grab that a held button keeps.
  virtual void release_capture() = 0;
};

inline constexpr uint16_t kInputMagic = 0x494E;
inline constexpr int64_t kMoveIntervalUs = 5000;

enum InputModifier : uint32_t { kModShift = 1, kModCtrl = 2, kModAlt = 4, kModSuper = 8 };

// One key event as the keyboard front end sees it. `vk` is unsided for Shift, Control and Alt
// (0x10-0x12); `repeat`: the key was already down; `modifiers`: InputModifier bits held.
struct KeyInput {
  uint16_t vk = 0;
  uint8_t scan = 0;
  bool extended = false;
  bool down = false;
  bool repeat = false;
  uint32_t modifiers = 0;
};

enum class PointerButton { kLeft, kRight, kMiddle };

// One axis of the pointer mapping: a client coordinate to 0..65535 over the remote frame.
int map_axis(int value, int dst_offset, int dst_length, int src_offset, int src_length, int remote_length);
std::pair<int, int> map_pointer(const InputView& view, int x, int y);
bool pointer_in_video(const InputView& view, int x, int y);
// Nearest integer, halves away from zero.
int round_half_away(double v);

class ViewerInput {
 public:
  explicit ViewerInput(ViewerInputPort& port) : port_(port) {}

  // Forgets the pending move, held keys and buttons, ends the capture, sends one release-all.
  void reset_input();
  // The window lost the keyboard focus: reset, and keys held now are forgotten as well.
  void on_focus_out();
  void on_key(const KeyInput& key);
  // The key record writer (also the session's quick actions, with scan 0).
  void emit_key(uint16_t vk, uint8_t scan, bool extended, bool down, bool repeat);
  void send_key(uint16_t vk, bool down) { emit_key(vk, 0, false, down, false); }

  void on_mouse_move(int x, int y);
  void on_mouse_button(PointerButton button, bool down, int x, int y);
  // Raw wheel deltas, 120 a notch; positive vertical = away from the user.
  void on_mouse_wheel(int vertical, int horizontal, int x, int y);
  // The pointer left the window.
  void on_pointer_left() { flush_pending_move(); }
  // Another client took the pointer grab.
  void on_capture_lost();
  // The layout changes (size, 1:1): pointer input waits for a frame of the new layout.
  void on_layout_change();
  // The pacing timer fired.
  void on_move_timer() { flush_pending_move(); }
  void flush_pending_move();
  void cancel_pending_move();

  uint32_t sequence() const { return sequence_; }
  bool buttons_held() const { return held_buttons_ != 0; }
  bool move_pending() const { return pending_; }

 private:
  void emit_pointer(uint8_t kind, int x, int y);
  void send(uint8_t kind, uint8_t flags, int a, int b, const uint8_t* tail, size_t length);

  ViewerInputPort& port_;
  uint32_t sequence_ = 0;
  std::bitset<512> keys_down_;  // vk + 256 when extended: what the peer saw pressed
  std::bitset<256> shortcuts_;  // presses taken as viewer shortcuts
  bool left_ctrl_down_ = false, right_alt_down_ = false;
  unsigned held_buttons_ = 0;
  bool capture_ = false;
  bool pending_ = false;
  int pending_x_ = 0, pending_y_ = 0;
  int64_t next_move_us_ = 0;
  bool timer_armed_ = false;
};

}  // namespace m1::viewer
