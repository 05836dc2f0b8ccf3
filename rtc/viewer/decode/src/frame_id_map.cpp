#include "m1/viewer/frame_id_map.h"

#include <algorithm>

namespace m1 {

void FrameIdMap::remember(uint32_t rtp_timestamp, uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == rtp_timestamp; });
  if (it != entries_.end()) {
    it->second = id;
    return;
  }
  if (entries_.size() >= kLimit) entries_.erase(entries_.begin());
  entries_.emplace_back(rtp_timestamp, id);
}

void FrameIdMap::forget(uint32_t rtp_timestamp) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == rtp_timestamp; });
}

uint32_t FrameIdMap::take(uint32_t rtp_timestamp) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == rtp_timestamp; });
  if (it == entries_.end()) return 0;
  const uint32_t id = it->second;
  entries_.erase(it);
  return id;
}

void FrameIdMap::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

size_t FrameIdMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace m1
