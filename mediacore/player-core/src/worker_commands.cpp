#include "zandrel/player_core/worker_commands.h"

namespace zandrel::player_core {

void WorkerCommandQueue::push(const WorkerCommand& command) {
  {
    std::lock_guard lock(m_);
    const bool is_seek = command.kind == WorkerCommand::Kind::Seek;
    std::optional<MonoInstant> not_before;
    if (!is_seek || command.exact) last_fast_seek_at_.reset();
    if (is_seek && !entries_.empty() && entries_.back().command.kind == WorkerCommand::Kind::Seek) entries_.pop_back();
    if (is_seek && !command.exact) {
      const MonoInstant now = clock_.now();
      if (last_fast_seek_at_ && now - *last_fast_seek_at_ < kFastSeekHold) not_before = now + kFastSeekHold;
      last_fast_seek_at_ = now;
    }
    entries_.push_back({command, not_before});
    non_empty_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
}

std::optional<WorkerCommand> WorkerCommandQueue::pop() {
  if (!non_empty_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(m_);
  if (entries_.empty()) return std::nullopt;
  if (entries_.size() == 1 && entries_.front().not_before && *entries_.front().not_before > clock_.now())
    return std::nullopt;
  WorkerCommand c = entries_.front().command;
  entries_.pop_front();
  non_empty_.store(!entries_.empty(), std::memory_order_release);
  return c;
}

void WorkerCommandQueue::wait_for_command(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return !entries_.empty(); });
}

}  // namespace zandrel::player_core
