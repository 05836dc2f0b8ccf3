#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "files/message_queue.h"

namespace velmora {

class RemoteFileCancellation;

// The incoming byte chunks of an archive. next() blocks until a chunk (possibly empty) is
// there, returns false at the end of the stream, and throws RemoteFileCancelled promptly when
// the cancellation is set, also while it waits. The chunk stays valid until the next call.
class ArchiveChunkSource {
 public:
  virtual ~ArchiveChunkSource() = default;
  virtual bool next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation& cancellation) = 0;
  // Stops the subscription to the stream; further next() calls end the stream.
  virtual void close() {}
};

// Chunks of bytes it owns, split at the given sizes in turn (tests, fuzzing and small bodies).
class MemoryChunkSource final : public ArchiveChunkSource {
 public:
  explicit MemoryChunkSource(std::vector<std::uint8_t> bytes, std::vector<std::size_t> splits = {});
  bool next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation& cancellation) override;
  void close() override { closed_ = true; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> splits_;
  std::size_t offset_ = 0;
  std::size_t splitIndex_ = 0;
  bool closed_ = false;
};

// Chunks that another thread pushes into a bounded queue (a worker's input).
class QueueChunkSource final : public ArchiveChunkSource {
 public:
  explicit QueueChunkSource(MessageQueue<std::vector<std::uint8_t>>& queue) : queue_(queue) {}
  bool next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation& cancellation) override {
    auto item = queue_.pop(&cancellation);
    if (!item) return false;
    current_ = std::move(*item);
    chunk = current_;
    return true;
  }
  void close() override { queue_.abandon(); }

 private:
  MessageQueue<std::vector<std::uint8_t>>& queue_;
  std::vector<std::uint8_t> current_;
};

}  // namespace velmora
