#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace m1 {

// Frame ids of access units whose pictures have not come out yet, by RTP timestamp, oldest
// first and at most kLimit of them (the oldest goes). Any thread.
class FrameIdMap {
 public:
  static constexpr size_t kLimit = 128;
  void remember(uint32_t rtp_timestamp, uint32_t id);
  void forget(uint32_t rtp_timestamp);
  // The id stored for the timestamp, removed; 0 when there is none.
  uint32_t take(uint32_t rtp_timestamp);
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
};

}  // namespace m1
