#include "m1/peripheral_source/input_queue.h"

#include <algorithm>

namespace m1::peripheral {

namespace {

constexpr int64_t kSumLimit = int64_t{1} << 62;

int64_t saturated_add(int64_t sum, int64_t add) {
  // Both stay within +-2^62, so the plain sum cannot overflow.
  return std::clamp(sum + std::clamp(add, -kSumLimit, kSumLimit - 1), -kSumLimit, kSumLimit - 1);
}

void put16(uint8_t* at, int16_t v) {
  at[0] = static_cast<uint8_t>(v & 0xff);
  at[1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xff);
}

}  // namespace

QueueEntry InputQueue::record_locked(uint8_t kind, int16_t a, int16_t b, size_t size) {
  QueueEntry e;
  e.record_size = size;
  e.record[0] = 0x4E;
  e.record[1] = 0x49;
  e.record[2] = kind;
  const uint32_t seq = ++sequence_;
  for (int i = 0; i < 4; ++i) e.record[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  put16(&e.record[8], a);
  put16(&e.record[10], b);
  return e;
}

bool InputQueue::coalesce_locked() {
  while (dx_ != 0 || dy_ != 0) {
    if (entries_.size() >= kLimit) return false;
    const auto x = static_cast<int16_t>(std::clamp<int64_t>(dx_, -32768, 32767));
    const auto y = static_cast<int16_t>(std::clamp<int64_t>(dy_, -32768, 32767));
    dx_ -= x;
    dy_ -= y;
    QueueEntry e = record_locked(12, x, y, 12);
    e.first_motion_ns = first_motion_ns_ ? first_motion_ns_ : 1;
    entries_.push_back(std::move(e));
  }
  return true;
}

bool InputQueue::queue_event(uint8_t kind, int16_t a, int16_t b) {
  std::lock_guard lock(mutex_);
  if (!coalesce_locked() || entries_.size() >= kLimit) return false;
  entries_.push_back(record_locked(kind, a, b, 20));
  return true;
}

bool InputQueue::queue_text(std::string text, bool final) {
  std::lock_guard lock(mutex_);
  if (final) {
    dx_ = dy_ = 0;
    entries_.clear();
    QueueEntry e = record_locked(11, 0, 0, 20);
    e.text = std::move(text);
    e.final = true;
    entries_.push_back(std::move(e));
    return true;
  }
  if (!coalesce_locked() || entries_.size() >= kLimit) return false;
  QueueEntry e;
  e.text = std::move(text);
  entries_.push_back(std::move(e));
  return true;
}

void InputQueue::accumulate_motion(int64_t dx, int64_t dy, int64_t now_ns) {
  if (dx == 0 && dy == 0) return;
  std::lock_guard lock(mutex_);
  if (dx_ == 0 && dy_ == 0) first_motion_ns_ = now_ns;
  dx_ = saturated_add(dx_, dx);
  dy_ = saturated_add(dy_, dy);
}

InputQueue::Next InputQueue::next(int64_t now_ns) {
  std::lock_guard lock(mutex_);
  const bool pending = dx_ != 0 || dy_ != 0;
  if (entries_.empty() && pending && now_ns >= next_move_ns_) coalesce_locked();
  Next n;
  if (entries_.empty()) {
    n.kind = (dx_ != 0 || dy_ != 0) ? Next::WaitUntil : Next::WaitEvent;
    n.until_ns = next_move_ns_;
    return n;
  }
  n.kind = Next::Entry;
  n.entry = std::move(entries_.front());
  entries_.pop_front();
  if (n.entry.is_move()) next_move_ns_ = now_ns + kMovePeriodNs;
  return n;
}

size_t InputQueue::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool InputQueue::motion_pending() {
  std::lock_guard lock(mutex_);
  return dx_ != 0 || dy_ != 0;
}

}  // namespace m1::peripheral
