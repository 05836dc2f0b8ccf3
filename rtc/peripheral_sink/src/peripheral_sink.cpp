#include "m1/peripheral_sink/peripheral_sink.h"

#include <cstdio>

#include "m1/host/key_map.h"
#include "m1/host/peer_texts.h"

namespace m1::peripheral {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A text echoed as a line must stay one line: a line feed (or any other control byte) inside
// one would let the peer forge lines to the app.
bool printable(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t') return false;
  return true;
}

// Control and Windows keys exchanged, for users who move between keyboard habits.
uint16_t swapped(uint16_t vk) {
  switch (vk) {
    case 0x11:  // VK_CONTROL
    case 0xA2:  // VK_LCONTROL
      return 0x5B;
    case 0x5B:
      return 0xA2;
    case 0x5C:
      return 0xA3;
    case 0xA3:
      return 0x5C;
    default:
      return vk;
  }
}

constexpr unsigned kButtons[3] = {1, 3, 2};  // left, right, middle as X buttons

}  // namespace

PeripheralSink::PeripheralSink(std::unique_ptr<host::InputBackend> backend, Hooks hooks)
    : backend_(std::move(backend)), hooks_(std::move(hooks)) {}

PeripheralSink::~PeripheralSink() { finish(); }

void PeripheralSink::write(std::string_view line) {
  if (hooks_.out) hooks_.out(line);
}

bool PeripheralSink::delivered() {
  backend_->flush();
  if (!backend_->failed()) return true;
  stop_injection("input_delivery");
  return false;
}

void PeripheralSink::stop_injection(const char* reason) {
  if (errored_) return;
  errored_ = true;
  release_all();
  keyboard_ = mouse_ = false;
  write(std::string("peripheral\terror\t") + reason);
  if (hooks_.request_stop) hooks_.request_stop();
}

void PeripheralSink::release_keys() {
  bool any = false;
  for (auto& k : keys_) {
    if (!k.held) continue;
    backend_->key(k.keycode, false);
    any = true;
    if (!backend_->failed()) k.held = false;
  }
  if (any) backend_->flush();
}

void PeripheralSink::release_buttons() {
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    if (!buttons_[i]) continue;
    backend_->button(kButtons[i], false);
    any = true;
    if (!backend_->failed()) buttons_[i] = false;
  }
  if (any) backend_->flush();
  wheel_rest_h_ = wheel_rest_v_ = 0;
}

void PeripheralSink::limit_modes(bool keyboard, bool mouse) {
  if (!keyboard) release_keys();
  if (!mouse) release_buttons();
  keyboard_ = keyboard_ && keyboard;
  mouse_ = mouse_ && mouse;
}

void PeripheralSink::inject_button(int index, bool down) {
  if (!mouse_ || (!down && !buttons_[index])) return;
  backend_->button(kButtons[index], down);
  if (delivered()) buttons_[index] = down;
}

void PeripheralSink::inject_key(uint16_t v, uint8_t flags, bool down) {
  if (v == 0 || v >= 256) return;
  HeldKey& slot = keys_[v];
  if (!down) {
    if (!slot.held) return;
    backend_->key(slot.keycode, false);
    if (delivered()) slot.held = false;
    return;
  }
  // The server repeats a held injected key itself: a repeated down changes nothing, and the up
  // lifts the keycode that was pressed, whatever the swap or the layout became meanwhile.
  if (slot.held) return;
  const uint16_t code = swap_ ? swapped(v) : v;
  const host::KeyTarget target = host::key_target(code, 0, code == v && (flags & 1) != 0);
  uint32_t keycode = target.keycode;
  if (!keycode && target.keysym) keycode = backend_->keycode_for_keysym(target.keysym);
  if (!keycode) return;  // a key this keyboard cannot type
  backend_->key(keycode, true);
  if (delivered()) slot = HeldKey{true, keycode};
}

void PeripheralSink::wheel(int16_t horizontal, int16_t vertical) {
  // One X click per 120 units; the rest waits for the next event on that axis.
  wheel_rest_v_ += vertical;
  wheel_rest_h_ += horizontal;
  bool any = false;
  while (wheel_rest_v_ >= 120 || wheel_rest_v_ <= -120) {
    const unsigned button = wheel_rest_v_ > 0 ? 4 : 5;
    backend_->button(button, true);
    backend_->button(button, false);
    wheel_rest_v_ += wheel_rest_v_ > 0 ? -120 : 120;
    any = true;
  }
  while (wheel_rest_h_ >= 120 || wheel_rest_h_ <= -120) {
    const unsigned button = wheel_rest_h_ > 0 ? 7 : 6;
    backend_->button(button, true);
    backend_->button(button, false);
    wheel_rest_h_ += wheel_rest_h_ > 0 ? -120 : 120;
    any = true;
  }
  if (any) delivered();
}

void PeripheralSink::on_record(const uint8_t* bytes, size_t length) {
  const auto arrival = std::chrono::steady_clock::now();
  if (!bytes || (length != 12 && length != 20)) return;
  if ((bytes[0] | (bytes[1] << 8)) != host::kInputMagic) return;
  const uint8_t kind = bytes[2];
  if ((length == 12) != (kind == 12)) return;
  const uint8_t flags = bytes[3];
  const uint32_t sequence = static_cast<uint32_t>(bytes[4]) | (static_cast<uint32_t>(bytes[5]) << 8) |
                            (static_cast<uint32_t>(bytes[6]) << 16) | (static_cast<uint32_t>(bytes[7]) << 24);
  const auto a = static_cast<int16_t>(bytes[8] | (bytes[9] << 8));
  const auto b = static_cast<int16_t>(bytes[10] | (bytes[11] << 8));

  std::lock_guard lock(mutex_);
  if (!connected_ || stop_) return;
  if (kind == 11) return release_all();
  if (has_last_) gaps_ += static_cast<uint32_t>(sequence - last_sequence_ - 1);
  has_last_ = true;
  last_sequence_ = sequence;
  if (errored_ || kind < 2 || kind > 12) return;
  switch (kind) {
    case 2:
    case 3:
      return inject_button(0, kind == 2);
    case 4:
    case 5:
      return inject_button(1, kind == 4);
    case 9:
    case 10:
      return inject_button(2, kind == 9);
    case 6:
      if (mouse_) wheel(a, b);
      return;
    case 7:
    case 8:
      if (keyboard_) inject_key(static_cast<uint16_t>(a), flags, kind == 7);
      return;
    case 12: {
      if (!mouse_) return;
      backend_->move_by(a, b);
      if (!delivered()) return;
      const uint64_t taken = gaps_;
      gaps_ = 0;
      total_gaps_ += taken;
      if (hooks_.timing) timing_sample(arrival, taken);
      return;
    }
    default:
      return;
  }
}

void PeripheralSink::timing_sample(std::chrono::steady_clock::time_point arrival, uint64_t gaps) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - arrival).count();
  ++timing_count_;
  timing_sum_us_ += us;
  if (us > timing_max_us_) timing_max_us_ = us;
  timing_gaps_ += gaps;
  if (now - last_timing_line_ >= std::chrono::seconds(1)) {
    timing_line();
    last_timing_line_ = now;
  }
}

void PeripheralSink::timing_line() {
  if (!hooks_.diagnostics || timing_count_ == 0) return;
  char line[192];
  std::snprintf(line, sizeof line, "rtc_peripheral_timing stage=%s count=%lld mean_us=%lld max_us=%lld seq_gaps=%llu",
                "receive_to_post", static_cast<long long>(timing_count_),
                static_cast<long long>(timing_sum_us_ / timing_count_), static_cast<long long>(timing_max_us_),
                static_cast<unsigned long long>(timing_gaps_));
  hooks_.diagnostics(line);
  timing_count_ = timing_sum_us_ = timing_max_us_ = 0;
  timing_gaps_ = 0;
}

void PeripheralSink::on_state(int32_t state) {
  std::lock_guard lock(mutex_);
  connected_ = state != 0;
  if (state == 0) {
    release_all();
    keyboard_ = mouse_ = false;
  }
}

void PeripheralSink::on_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (stop_ || errored_ || !printable(text)) return;
  if (text.size() >= 15 && starts_with(text, "peripheral\tset\t")) {
    if (text.size() != 20) return;
    limit_modes(text[15] == '1', text[17] == '1');
    const bool swap = text[19] == '1';
    if (swap != swap_) {
      release_all();
      swap_ = swap;
    }
    return;
  }
  if (text.size() > 16 && starts_with(text, "peripheral\tstate\t")) {
    if (text.size() != 22) return;
    if (connected_) {
      const bool keyboard = text[17] == '1', mouse = text[19] == '1';
      keyboard_ = keyboard;
      mouse_ = mouse;
      limit_modes(keyboard, mouse);
    }
    return write(text);
  }
  if (starts_with(text, "peripheral\trtt\t")) return write(text);
  if ((text.size() > 16 && starts_with(text, "peripheral\terror\t")) || text == "peripheral\treclaim") {
    release_all();
    keyboard_ = mouse_ = false;
    return write(text);
  }
}

void PeripheralSink::on_control_ready() {
  std::lock_guard lock(mutex_);
  write("peripheral\tcontrol_ready");
}

void PeripheralSink::tick() {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  if (connected_ && (keyboard_ || mouse_) && !errored_ && hooks_.block_reason) {
    if (auto reason = hooks_.block_reason()) stop_injection(reason->c_str());
  }
  if (!keyboard_) release_keys();
  if (!mouse_) release_buttons();
}

void PeripheralSink::start_watchdog(std::chrono::milliseconds period) {
  watchdog_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto deadline = std::chrono::steady_clock::now() + period;
      if (wake_.wait_until(lock, deadline, [this] { return stop_; })) break;
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

void PeripheralSink::run_ended() {
  std::lock_guard lock(mutex_);
  connected_ = false;
  release_all();
  keyboard_ = mouse_ = false;
}

void PeripheralSink::finish() {
  {
    std::lock_guard lock(mutex_);
    if (!stop_) {
      stop_ = true;
      release_all();
      keyboard_ = mouse_ = false;
    }
    wake_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
  std::lock_guard lock(mutex_);
  timing_line();
}

bool PeripheralSink::keyboard_enabled() {
  std::lock_guard lock(mutex_);
  return keyboard_;
}
bool PeripheralSink::mouse_enabled() {
  std::lock_guard lock(mutex_);
  return mouse_;
}
uint64_t PeripheralSink::sequence_gaps() {
  std::lock_guard lock(mutex_);
  return total_gaps_ + gaps_;
}

}  // namespace m1::peripheral
