#pragma once

// The lending side's one ordered road to the peer: input records and texts in the order they
// happened, at most 256 entries. Pointer motion is summed instead of queued and leaves as
// relative moves in 16-bit steps, at most one sum every 4 ms; a key, button or wheel event first
// flushes the sum, so motion and clicks keep their order. Times are steady-clock nanoseconds
// given by the caller.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace m1::peripheral {

struct QueueEntry {
  std::array<uint8_t, 20> record{};
  size_t record_size = 0;  // 12 for a move, 20 otherwise, 0 for a text alone
  std::string text;
  int64_t first_motion_ns = 0;  // non-zero in move entries
  bool final = false;           // the release-all record and the last text; nothing follows
  bool is_move() const { return first_motion_ns != 0; }
};

class InputQueue {
 public:
  static constexpr size_t kLimit = 256;
  static constexpr int64_t kMovePeriodNs = 4'000'000;

  // A 20-byte record; false (and nothing queued) when the queue is full.
  bool queue_event(uint8_t kind, int16_t a, int16_t b);
  // A text for the peer. A final one replaces everything queued with a release-all record and
  // itself, and always succeeds.
  bool queue_text(std::string text, bool final);
  // Raw motion; `now_ns` starts the latency figure of a sum.
  void accumulate_motion(int64_t dx, int64_t dy, int64_t now_ns);

  struct Next {
    enum Kind { Entry, WaitEvent, WaitUntil } kind = WaitEvent;
    QueueEntry entry;
    int64_t until_ns = 0;
  };
  // The sender's step: an entry to send, or how long to wait for one.
  Next next(int64_t now_ns);

  size_t size();
  bool motion_pending();

 private:
  bool coalesce_locked();
  QueueEntry record_locked(uint8_t kind, int16_t a, int16_t b, size_t size);

  std::mutex mutex_;
  std::deque<QueueEntry> entries_;
  int64_t dx_ = 0, dy_ = 0;
  int64_t first_motion_ns_ = 0;
  int64_t next_move_ns_ = 0;
  uint32_t sequence_ = 0;
};

}  // namespace m1::peripheral
