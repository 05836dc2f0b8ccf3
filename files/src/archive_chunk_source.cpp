#include "files/archive_chunk_source.h"

#include <algorithm>

#include "files/remote_file_cancellation.h"

namespace velmora {

MemoryChunkSource::MemoryChunkSource(std::vector<std::uint8_t> bytes, std::vector<std::size_t> splits)
    : bytes_(std::move(bytes)), splits_(std::move(splits)) {}

bool MemoryChunkSource::next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation& cancellation) {
  cancellation.throwIfCancelled();
  if (closed_ || offset_ >= bytes_.size()) return false;
  std::size_t size = bytes_.size() - offset_;
  if (!splits_.empty()) size = std::min(size, splits_[splitIndex_++ % splits_.size()]);
  chunk = std::span<const std::uint8_t>(bytes_).subspan(offset_, size);
  offset_ += size;
  return true;
}

}  // namespace velmora
