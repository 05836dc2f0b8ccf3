#include "m1/viewer/viewer_input.h"

#include <algorithm>
#include <cmath>

#include "m1/viewer/viewer_session.h"

namespace m1::viewer {

namespace {

constexpr uint16_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12, kVkEscape = 0x1B, kVkReturn = 0x0D;
constexpr uint16_t kVkLeftWin = 0x5B, kVkRightWin = 0x5C;

unsigned button_bit(PointerButton b) {
  switch (b) {
    case PointerButton::kLeft:
      return 1;
    case PointerButton::kRight:
      return 2;
    case PointerButton::kMiddle:
      return 16;
  }
  return 0;
}

std::pair<uint8_t, uint8_t> button_kinds(PointerButton b) {
  switch (b) {
    case PointerButton::kLeft:
      return {2, 3};
    case PointerButton::kRight:
      return {4, 5};
    case PointerButton::kMiddle:
      return {9, 10};
  }
  return {0, 0};
}

void put16(uint8_t* p, int v) {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

// The viewer command of a Ctrl+Alt key, or 0.
int ctrl_alt_command(uint16_t vk) {
  switch (vk) {
    case kVkReturn:
      return m1::kCmdFullscreen;
    case 'H':
      return m1::kCmdToolbar;
    case 'I':
      return m1::kCmdStats;
    case 'M':
      return m1::kCmdAudio;
    default:
      return 0;
  }
}

}  // namespace

int round_half_away(double v) { return static_cast<int>(std::round(v)); }

int map_axis(int value, int dst_offset, int dst_length, int src_offset, int src_length, int remote_length) {
  if (remote_length < 2 || dst_length < 1 || src_length < 1) return 0;
  const int d = std::clamp(value - dst_offset, 0, dst_length - 1);
  const double f = dst_length == 1 ? 0.5 : static_cast<double>(d) / (dst_length - 1);
  const double r = (f * (src_length - 1) + src_offset) * 65535.0 / (remote_length - 1);
  return std::clamp(round_half_away(r), 0, 65535);
}

std::pair<int, int> map_pointer(const InputView& v, int x, int y) {
  const double w = v.client_width, h = v.client_height, rw = v.remote_width, rh = v.remote_height;
  const auto& r = v.video_rect;
  const auto& s = v.source_window;
  return {map_axis(x, round_half_away(w * r[0]), round_half_away(w * r[2]), round_half_away(rw * s[0]),
                   round_half_away(rw * s[2]), v.remote_width),
          map_axis(y, round_half_away(h * r[1]), round_half_away(h * r[3]), round_half_away(rh * s[1]),
                   round_half_away(rh * s[3]), v.remote_height)};
}

bool pointer_in_video(const InputView& v, int x, int y) {
  if (!v.video_valid) return false;
  const double w = v.client_width, h = v.client_height;
  const auto& r = v.video_rect;
  const int x0 = round_half_away(w * r[0]), y0 = round_half_away(h * r[1]);
  return x >= x0 && y >= y0 && x < x0 + round_half_away(w * r[2]) && y < y0 + round_half_away(h * r[3]);
}

void ViewerInput::send(uint8_t kind, uint8_t flags, int a, int b, const uint8_t* tail, size_t length) {
  uint8_t record[20] = {};
  put16(record, kInputMagic);
  record[2] = kind;
  record[3] = flags;
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(sequence_ >> (8 * i));
  put16(record + 8, a);
  put16(record + 10, b);
  const size_t size = (kind == 1 || kind == 12) ? 12 : 20;
  if (tail && size == 20) std::copy(tail, tail + std::min<size_t>(length, 8), record + 12);
  // A refused record is lost; the next reset releases whatever it held on the peer.
  port_.send_input(record, size);
}

void ViewerInput::reset_input() {
  cancel_pending_move();
  keys_down_.reset();
  held_buttons_ = 0;
  if (capture_) {
    capture_ = false;
    port_.release_capture();
  }
  ++sequence_;
  send(11, 0, 0, 0, nullptr, 0);
}

void ViewerInput::on_focus_out() {
  left_ctrl_down_ = right_alt_down_ = false;
  reset_input();
}

void ViewerInput::on_key(const KeyInput& key) {
  const uint16_t k = key.vk;
  if (k == 0 || k >= 256) return;
  if (k == kVkControl && !key.extended) left_ctrl_down_ = key.down;
  if (k == kVkMenu && key.extended) right_alt_down_ = key.down;
  // A shortcut key released while another window had the focus left its bit behind: a fresh
  // press is never the repeat of a shortcut.
  if (key.down && !key.repeat) shortcuts_.reset(k);
  if (shortcuts_.test(k)) {
    if (!key.down) shortcuts_.reset(k);
    return;
  }
  if (!key.down) {
    emit_key(k, key.scan, key.extended, false, key.repeat);
    return;
  }
  const bool menu_open = port_.overlay_open_page() != 0;
  int command = 0;
  if (k == kVkEscape && menu_open) {
    command = m1::kCmdClosePage;
  } else {
    const uint32_t m = key.modifiers;
    const bool altgr = left_ctrl_down_ && right_alt_down_;
    if ((m & kModCtrl) && (m & kModAlt) && !(m & kModShift) && !(m & kModSuper) && !altgr)
      command = ctrl_alt_command(k);
  }
  if (command) {
    shortcuts_.set(k);
    if (!key.repeat) {
      reset_input();
      port_.run_command(command);
    }
    return;
  }
  if (menu_open) return;
  emit_key(k, key.scan, key.extended, true, key.repeat);
}

void ViewerInput::emit_key(uint16_t vk, uint8_t scan, bool extended, bool down, bool repeat) {
  if (!port_.input_view().flows) return;
  uint16_t k = vk;
  if (k == kVkShift || k == kVkControl || k == kVkMenu) {
    if (down && repeat) return;
    if (k == kVkShift) k = scan == 0x36 ? 0xA1 : 0xA0;
    if (k == kVkControl) k = extended ? 0xA3 : 0xA2;
    if (k == kVkMenu) k = extended ? 0xA5 : 0xA4;
  }
  if ((k == kVkLeftWin || k == kVkRightWin) && down && repeat) return;
  const size_t index = k + (extended ? 256u : 0u);
  if (index >= keys_down_.size()) return;
  if ((!down || repeat) && !keys_down_.test(index)) return;
  keys_down_.set(index, down);
  ++sequence_;
  send(down ? 7 : 8, extended ? 1 : 0, k, scan, nullptr, 0);
}

void ViewerInput::on_mouse_move(int x, int y) {
  if (port_.overlay_pointer_moved(x, y, held_buttons_ != 0)) {
    flush_pending_move();
    return;
  }
  const InputView v = port_.input_view();
  if (!v.flows || !v.video_valid || !(held_buttons_ != 0 || pointer_in_video(v, x, y))) {
    flush_pending_move();
    return;
  }
  pending_ = true;
  pending_x_ = x;
  pending_y_ = y;
  const int64_t remaining = std::max<int64_t>(0, next_move_us_ - port_.now_us());
  if (remaining == 0) {
    flush_pending_move();
  } else if (!timer_armed_) {
    timer_armed_ = port_.arm_move_timer(remaining);
    if (!timer_armed_) flush_pending_move();
  }
}

void ViewerInput::flush_pending_move() {
  if (timer_armed_) {
    timer_armed_ = false;
    port_.disarm_move_timer();
  }
  if (!pending_) return;
  next_move_us_ = port_.now_us() + kMoveIntervalUs;
  pending_ = false;
  emit_pointer(1, pending_x_, pending_y_);
}

void ViewerInput::cancel_pending_move() {
  if (timer_armed_) {
    timer_armed_ = false;
    port_.disarm_move_timer();
  }
  pending_ = false;
}

void ViewerInput::emit_pointer(uint8_t kind, int x, int y) {
  const InputView v = port_.input_view();
  if (!v.flows || !v.video_valid) return;
  if (kind == 1 && held_buttons_ == 0 && !pointer_in_video(v, x, y)) return;
  const auto [a, b] = map_pointer(v, x, y);
  ++sequence_;
  uint8_t tail[8] = {};
  if (kind != 1) {
    const uint64_t t = port_.sender_time_us();
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  send(kind, 0, a, b, tail, sizeof tail);
}

void ViewerInput::on_mouse_button(PointerButton button, bool down, int x, int y) {
  flush_pending_move();
  const unsigned bit = button_bit(button);
  if (down) {
    if (port_.overlay_hit_test(x, y)) return;
    if (port_.overlay_open_page() != 0) {
      port_.overlay_close_menu();
      return;
    }
    const InputView v = port_.input_view();
    if (!v.flows || !pointer_in_video(v, x, y)) return;
    if (held_buttons_ == 0) capture_ = true;  // the implicit grab of the press
    held_buttons_ |= bit;
  } else {
    if ((held_buttons_ & bit) == 0) return;  // its press was never sent
    held_buttons_ &= ~bit;
  }
  const auto [down_kind, up_kind] = button_kinds(button);
  emit_pointer(down ? down_kind : up_kind, x, y);
  if (held_buttons_ == 0 && capture_) {
    capture_ = false;
    port_.release_capture();
  }
}

void ViewerInput::on_mouse_wheel(int vertical, int horizontal, int x, int y) {
  flush_pending_move();
  if (port_.overlay_hit_test(x, y)) return;
  const InputView v = port_.input_view();
  if (!v.flows || !pointer_in_video(v, x, y)) return;
  const auto [a, b] = map_pointer(v, x, y);
  sequence_ += 2;
  uint8_t tail[8] = {};
  put16(tail, horizontal);
  put16(tail + 2, vertical);
  send(13, 0, a, b, tail, sizeof tail);
}

void ViewerInput::on_capture_lost() {
  if (held_buttons_ != 0) reset_input();
}

void ViewerInput::on_layout_change() {
  if (held_buttons_ != 0) reset_input();
  cancel_pending_move();
}

}  // namespace m1::viewer
