#include "m1/peer_transport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace m1 {

std::optional<double> StatsObject::number(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  if (auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&it->second)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<int64_t> StatsObject::integer(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* u = std::get_if<uint64_t>(&it->second))
    return *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&it->second); d && std::isfinite(*d)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<uint64_t> StatsObject::unsigned_integer(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  if (auto* u = std::get_if<uint64_t>(&it->second)) return *u;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (auto* d = std::get_if<double>(&it->second); d && std::isfinite(*d)) return *d < 0 ? 0 : static_cast<uint64_t>(*d);
  return std::nullopt;
}

std::optional<std::string> StatsObject::text(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  if (auto* t = std::get_if<std::string>(&it->second)) return *t;
  return std::nullopt;
}

std::optional<bool> StatsObject::flag(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

const StatsObject* StatsReport::find(const std::string& id) const {
  for (const auto& o : objects)
    if (o.id == id) return &o;
  return nullptr;
}

const StatsObject* StatsReport::first(const std::string& type, const std::string& kind) const {
  for (const auto& o : objects) {
    if (o.type != type) continue;
    if (kind.empty() || o.text("kind") == kind) return &o;
  }
  return nullptr;
}

AudioBlockBuffer::AudioBlockBuffer(size_t max_blocks) : max_blocks_(max_blocks == 0 ? 1 : max_blocks) {}

void AudioBlockBuffer::push(const int16_t* samples) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    if (blocks_.size() >= max_blocks_) blocks_.pop_front();
    auto& block = blocks_.emplace_back();
    std::memcpy(block.data(), samples, sizeof(int16_t) * kBlockSamples);
    listener = listener_;
  }
  if (listener) listener();
}

bool AudioBlockBuffer::pop(int16_t* out) {
  std::lock_guard lock(mutex_);
  if (blocks_.empty()) return false;
  std::memcpy(out, blocks_.front().data(), sizeof(int16_t) * kBlockSamples);
  blocks_.pop_front();
  return true;
}

size_t AudioBlockBuffer::size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

void AudioBlockBuffer::clear() {
  std::lock_guard lock(mutex_);
  blocks_.clear();
}

void AudioBlockBuffer::set_listener(std::function<void()> on_block) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(on_block);
}

void AudioBlockBuffer::drop_oldest_locked(size_t keep) {
  while (blocks_.size() > keep) {
    blocks_.pop_front();
    ++pace_dropped_;
  }
}

bool AudioBlockBuffer::pop_playout(int16_t* out, const PlayoutPace& pace) {
  std::lock_guard lock(mutex_);
  const size_t window = pace.window == 0 ? 1 : pace.window;
  const bool took = !blocks_.empty();
  if (!took) {
    if (pace_empty_run_ < SIZE_MAX) ++pace_empty_run_;
    pace_fewest_ = 0;
  } else {
    // What waited through a silence is late already: play from the newest that the spare allows.
    if (pace_empty_run_ >= window || blocks_.size() > pace.backlog + 1) {
      drop_oldest_locked(pace.spare + 1);
      pace_pulls_ = 0;
      pace_fewest_ = SIZE_MAX;
    }
    pace_empty_run_ = 0;
    std::memcpy(out, blocks_.front().data(), sizeof(int16_t) * kBlockSamples);
    blocks_.pop_front();
    pace_fewest_ = std::min(pace_fewest_, blocks_.size());
  }
  if (++pace_pulls_ >= window) {
    if (pace_fewest_ != SIZE_MAX && pace_fewest_ > pace.spare) drop_oldest_locked(blocks_.size() - 1);
    pace_pulls_ = 0;
    pace_fewest_ = SIZE_MAX;
  }
  return took;
}

uint64_t AudioBlockBuffer::playout_dropped() const {
  std::lock_guard lock(mutex_);
  return pace_dropped_;
}

}  // namespace m1
