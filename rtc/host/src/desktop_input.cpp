#include "m1/host/desktop_input.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <pthread.h>

#include "m1/host/key_map.h"
#include "m1/host/thread_name.h"

namespace m1::host {

namespace {

bool needs_position(uint8_t kind) {
  switch (kind) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 9:
    case 10:
    case 13:
    case 14:
      return true;
    default:
      return false;
  }
}

bool is_up(uint8_t kind) { return kind == 3 || kind == 5 || kind == 8 || kind == 10; }

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int32_t map_to_virtual_desktop(uint16_t value, int32_t target_low, int32_t target_high, int32_t desktop_low,
                               int32_t desktop_high) {
  int64_t tw = static_cast<int64_t>(target_high) - target_low;
  if (tw < 2) tw = 1;
  int64_t vw = static_cast<int64_t>(desktop_high) - desktop_low;
  if (vw < 2) vw = 1;
  const int64_t px = (static_cast<int64_t>(value) * (tw - 1) + 32767) / 65535 + target_low - desktop_low;
  if (px <= 0) return 0;
  if (px >= vw - 1) return 65535;
  return static_cast<int32_t>((px * 65536 + 32768) / vw);
}

int32_t desktop_pixel(int32_t mapped, int32_t desktop_low, int32_t desktop_high) {
  const int64_t vw = std::max<int64_t>(1, static_cast<int64_t>(desktop_high) - desktop_low);
  return static_cast<int32_t>(std::min<int64_t>(vw - 1, mapped * vw / 65536) + desktop_low);
}

DesktopInput::DesktopInput(std::unique_ptr<InputBackend> backend, Diagnostics diagnostics)
    : backend_(std::move(backend)), diagnostics_(std::move(diagnostics)) {
  if (!diagnostics_)
    diagnostics_ = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    };
  desktop_ = backend_->desktop();
  target_ = desktop_;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DesktopInput::~DesktopInput() {
  thread_.request_stop();
  {
    std::lock_guard lock(state_lock_);
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void DesktopInput::submit(const uint8_t* bytes, size_t length) {
  const auto parsed = parse_input_record(bytes, length);
  if (!parsed) return;
  InputRecord r = *parsed;
  {
    std::lock_guard lock(state_lock_);
    if (!active_) return;
    if (min_sequence_ && !sequence_newer(r.sequence, *min_sequence_)) return;
    if (r.kind == 1) {
      if (last_move_sequence_ && !sequence_newer(r.sequence, *last_move_sequence_)) return;
      last_move_sequence_ = r.sequence;
      pending_move_ = r;
      has_pending_move_ = true;
    } else if (r.kind == 11) {
      queue_.clear();
      queue_.push_back(r);
    } else if (r.kind == 14 && !queue_.empty() && queue_.back().kind == 14) {
      queue_.back() = r;
    } else if (queue_.size() < kQueueLimit) {
      queue_.push_back(r);
    } else if (is_up(r.kind)) {
      queue_.clear();
      r.kind = 11;
      queue_.push_back(r);
    } else {
      diagnostics_("M1 reliable input queue exhausted\n");
    }
  }
  std::lock_guard lock(state_lock_);
  wake_.notify_one();
}

bool DesktopInput::stale(const InputRecord& r) const {
  return !active_ || (min_sequence_ && !sequence_newer(r.sequence, *min_sequence_));
}

void DesktopInput::run(std::stop_token stop) {
  set_thread_name("Quorvel WebRTC input");
  std::optional<uint32_t> last_queue_sequence;
  while (true) {
    std::unique_lock state(state_lock_);
    wake_.wait(state, stop, [this] { return has_pending_move_ || !queue_.empty(); });
    if (!has_pending_move_ && queue_.empty()) break;  // stop requested with nothing to do
    InputRecord r;
    if (queue_.empty() ||
        (has_pending_move_ && static_cast<int32_t>(pending_move_.sequence - queue_.front().sequence) < 0)) {
      r = pending_move_;
      has_pending_move_ = false;
      // A move never overtakes a reliable event that was already injected.
      if (last_queue_sequence && !sequence_newer(r.sequence, *last_queue_sequence)) continue;
    } else {
      r = queue_.front();
      queue_.pop_front();
      last_queue_sequence = r.sequence;
    }
    const uint64_t generation = generation_;
    state.unlock();

    std::lock_guard injection(injection_lock_);
    state.lock();
    if (generation != generation_ || stale(r)) continue;
    state.unlock();
    const int64_t now = steady_ms();
    if (r.kind != 11 && now >= next_idle_reset_ms_) {
      backend_->reset_idle();
      next_idle_reset_ms_ = now + 1000;
    }
    if (r.kind == 11) {
      release_all_locked();
      continue;
    }
    switch (r.kind) {
      case 2:
        left_down_ = true;
        break;
      case 3:
        left_down_ = false;
        break;
      case 4:
        right_down_ = true;
        break;
      case 5:
        right_down_ = false;
        break;
      case 9:
        middle_down_ = true;
        break;
      case 10:
        middle_down_ = false;
        break;
      case 7:
        held_keys_[KeyId{r.a, (r.flags & 1) != 0}] = r;
        break;
      case 8:
        held_keys_.erase(KeyId{r.a, (r.flags & 1) != 0});
        break;
      default:
        break;
    }
    inject(r, true);
  }
  release_all();
}

void DesktopInput::position(const InputRecord& r, int32_t& x, int32_t& y) const {
  // Called with the state read under state_lock_ by the caller's copy.
  x = desktop_pixel(map_to_virtual_desktop(r.a, target_.left, target_.right, desktop_.left, desktop_.right),
                    desktop_.left, desktop_.right);
  y = desktop_pixel(map_to_virtual_desktop(r.b, target_.top, target_.bottom, desktop_.top, desktop_.bottom),
                    desktop_.top, desktop_.bottom);
}

void DesktopInput::wheel(int32_t horizontal, int32_t vertical) {
  // One X click per 120 wheel units, at most kMaxWheelNotches per record and axis; beyond the
  // bound only the part under one notch waits for the next event on that axis.
  const auto turn = [this](int32_t& rest, int32_t delta, unsigned positive, unsigned negative) {
    rest += delta;
    const int32_t notches = std::min(kMaxWheelNotches, (rest < 0 ? -rest : rest) / 120);
    const unsigned button = rest > 0 ? positive : negative;
    for (int32_t i = 0; i < notches; ++i) {
      backend_->button(button, true);
      backend_->button(button, false);
    }
    rest %= 120;
  };
  turn(wheel_rest_v_, vertical, 4, 5);
  turn(wheel_rest_h_, horizontal, 7, 6);
}

void DesktopInput::inject(const InputRecord& r, bool positioned) {
  int32_t x = 0, y = 0;
  if (needs_position(r.kind)) {
    std::lock_guard state(state_lock_);
    position(r, x, y);
  }
  const bool move_first = needs_position(r.kind) && (!is_up(r.kind) || positioned);
  switch (r.kind) {
    case 1:
    case 14:
      backend_->move(x, y);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 9:
    case 10: {
      if (move_first) backend_->move(x, y);
      const unsigned button = (r.kind <= 3) ? 1 : (r.kind <= 5 ? 3 : 2);
      backend_->button(button, r.kind == 2 || r.kind == 4 || r.kind == 9);
      break;
    }
    case 6: {
      const int32_t h = -12 * static_cast<int16_t>(r.a);
      const int32_t v = 12 * static_cast<int16_t>(r.b);
      if (h == 0 && v == 0) return;
      wheel(h, v);
      break;
    }
    case 13: {
      const int32_t h = r.tail_i16(0), v = r.tail_i16(1);
      if (h == 0 && v == 0) return;
      backend_->move(x, y);
      wheel(h, v);
      break;
    }
    case 7:
    case 8: {
      const KeyTarget target = key_target(r.a, r.b, (r.flags & 1) != 0);
      uint32_t keycode = target.keycode;
      if (!keycode && target.keysym) keycode = backend_->keycode_for_keysym(target.keysym);
      if (!keycode) return;  // a key this keyboard cannot type
      backend_->key(keycode, r.kind == 7);
      break;
    }
    default:
      return;
  }
  backend_->flush();
}

void DesktopInput::release_all_locked() {
  for (const auto& [id, down] : held_keys_) {
    InputRecord up = down;
    up.kind = 8;
    inject(up, false);
  }
  const uint8_t buttons[] = {static_cast<uint8_t>(left_down_ ? 3 : 0), static_cast<uint8_t>(right_down_ ? 5 : 0),
                             static_cast<uint8_t>(middle_down_ ? 10 : 0)};
  for (uint8_t kind : buttons) {
    if (!kind) continue;
    InputRecord up;
    up.kind = kind;
    inject(up, false);
  }
  held_keys_.clear();
  left_down_ = right_down_ = middle_down_ = false;
  wheel_rest_h_ = wheel_rest_v_ = 0;
}

void DesktopInput::release_all() {
  std::lock_guard injection(injection_lock_);
  release_all_locked();
}

void DesktopInput::set_active(bool active, std::optional<uint32_t> min_sequence) {
  std::lock_guard injection(injection_lock_);
  {
    std::lock_guard state(state_lock_);
    ++generation_;
    active_ = active;
    if (min_sequence) min_sequence_ = min_sequence;
    has_pending_move_ = false;
    queue_.clear();
  }
  if (!active) release_all_locked();
}

void DesktopInput::follow_display(Rect target) {
  const Rect desktop = backend_->desktop();
  std::lock_guard state(state_lock_);
  target_ = target;
  desktop_ = desktop;
}

}  // namespace m1::host
