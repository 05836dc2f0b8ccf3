#include "input_queue.h"

#include <algorithm>
#include <cstring>

#include "engine_impl.h"

namespace m1 {

namespace {
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void write_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void write_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

bool valid_desktop_record(const uint8_t* record, size_t size) {
  if (read_u16(record) != kInputMagic) return false;
  return (size == 12) == (record[2] == 1);
}

InputQueue::Pushed InputQueue::push(const uint8_t* record, size_t size) {
  const uint8_t kind = record[2];
  Pushed pushed;
  pushed.accepted = true;
  std::lock_guard lock(lock_);
  if (!accepting_) return {};
  Record padded{};
  std::memcpy(padded.data(), record, size);
  if (kind == 11) queue_.clear();
  if (kind == 1 && !queue_.empty() && queue_.back()[2] == 1) {
    queue_.back() = padded;
  } else if (queue_.size() >= 128) {
    if (kind == 3 || kind == 5 || kind == 8 || kind == 10) {
      queue_.clear();
      padded[2] = 11;
      queue_.push_back(padded);
    } else {
      pushed.accepted = false;
      if (size == 20) overflow_ = true;
    }
  } else {
    queue_.push_back(padded);
  }
  if (pump_scheduled_) return pushed;
  pump_scheduled_ = true;
  pushed.start_pump = true;
  return pushed;
}

bool InputQueue::take(Record& record, bool& overflow) {
  std::lock_guard lock(lock_);
  if (!accepting_ || queue_.empty()) {
    pump_scheduled_ = false;
    return false;
  }
  record = queue_.front();
  queue_.pop_front();
  overflow = overflow_;
  overflow_ = false;
  return true;
}

void InputQueue::end_pump(bool drop) {
  std::lock_guard lock(lock_);
  pump_scheduled_ = false;
  if (drop) queue_.clear();
}

void InputQueue::close() {
  std::lock_guard lock(lock_);
  accepting_ = false;
  queue_.clear();
}

std::vector<OutgoingRecord> outgoing_records(InputQueue::Record r, InputMode& mode, bool windows_peer) {
  std::vector<OutgoingRecord> out;
  const uint8_t kind = r[2];
  if (kind == 1) {
    if (mode.v2_active) {
      r[2] = 14;
      std::fill(r.begin() + 12, r.end(), 0);
      out.push_back({r, 20});
    } else {
      out.push_back({r, 12});
    }
  } else if (kind == 13 && !mode.v2_active) {
    const uint32_t seq = read_u32(&r[4]);
    InputQueue::Record move{};
    write_u16(&move[0], kInputMagic);
    move[2] = 1;
    write_u32(&move[4], seq - 1);
    std::memcpy(&move[8], &r[8], 4);
    out.push_back({move, 12});
    int32_t h = static_cast<int16_t>(read_u16(&r[12]));
    int32_t v = static_cast<int16_t>(read_u16(&r[14]));
    if (windows_peer) {
      const int32_t th = mode.wheel_remainder_h - h;
      const int32_t tv = mode.wheel_remainder_v + v;
      h = th / 12;
      mode.wheel_remainder_h = th % 12;
      v = tv / 12;
      mode.wheel_remainder_v = tv % 12;
    }
    if (h != 0 || v != 0) {
      InputQueue::Record wheel{};
      write_u16(&wheel[0], kInputMagic);
      wheel[2] = 6;
      write_u32(&wheel[4], seq);
      write_u16(&wheel[8], static_cast<uint16_t>(static_cast<int16_t>(h)));
      write_u16(&wheel[10], static_cast<uint16_t>(static_cast<int16_t>(v)));
      out.push_back({wheel, 20});
    }
  } else {
    out.push_back({r, 20});
  }
  return out;
}

}  // namespace m1

using namespace m1;

bool M1Engine::send_input(const uint8_t* record, size_t size) {
  if (!record || (size != 12 && size != 20)) return false;
  if (config_.data_only) {
    if (data_only_in_flight_.fetch_add(1) >= 256) {
      data_only_in_flight_.fetch_sub(1);
      return false;
    }
    std::vector<uint8_t> copy(record, record + size);
    signalling_.post([this, copy = std::move(copy)] {
      data_only_in_flight_.fetch_sub(1);
      if (shutting_down_ || stop_requested_) return;
      if (!transmit_peripheral_reliable(copy.data(), copy.size(), true)) on_data_only_link_lost();
    });
    return true;
  }
  if (!valid_desktop_record(record, size)) return false;
  const InputQueue::Pushed pushed = input_queue_.push(record, size);
  if (pushed.start_pump) signalling_.post([this] { pump_reliable_input(); });
  return pushed.accepted;
}

void M1Engine::pump_reliable_input() {
  if (shutting_down_) return;
  for (int n = 0; n < 32; ++n) {
    InputQueue::Record r;
    bool overflow = false;
    if (!input_queue_.take(r, overflow)) return;
    if (overflow) {
      input_queue_.end_pump(false);
      return report_health_failure("input_queue_exhausted", "host_health\tinput_failed");
    }
    for (const auto& o : outgoing_records(r, input_mode_, remote_is_windows_)) {
      if (o.size == 12) {
        if (channel_open(kFast) && channels_[kFast]->buffered_amount() <= 96)
          channels_[kFast]->send(o.bytes.data(), 12, true);
        continue;
      }
      if (!channel_open(kReliable)) {
        if (o.bytes[2] == 11) continue;
        input_queue_.end_pump(true);
        return report_health_failure("reliable_input_channel_unavailable", "host_health\tinput_failed");
      }
      if (channels_[kReliable]->buffered_amount() > 65536 || !channels_[kReliable]->send(o.bytes.data(), 20, true)) {
        input_queue_.end_pump(false);
        return report_health_failure("reliable_input_send_failed", "host_health\tinput_failed");
      }
    }
  }
  signalling_.post([this] { pump_reliable_input(); });
}
