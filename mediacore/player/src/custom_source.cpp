#include "zandrel/player/custom_source.h"

#include <cstring>
#include <limits>

#include "zandrel/player/player_error.h"

namespace zandrel::player {

SourceResult<size_t> HostCustomSource::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  uint32_t max_len =
      len > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(len);
  try {
    ffi::Bytes bytes = host_->read_at(offset, max_len);
    if (bytes.size() > len) return SourceError::text(kExceededMaxLen);
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
    return bytes.size();
  } catch (const PlayerError& e) {
    return SourceError::text(display(e));
  } catch (const std::exception& e) {
    return SourceError::text(e.what());
  }
}

std::optional<uint64_t> HostCustomSource::size() {
  try {
    return host_->size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool HostCustomSource::is_seekable() {
  try {
    return host_->is_seekable();
  } catch (const std::exception&) {
    return false;
  }
}

void HostCustomSource::cancel() {
  try {
    host_->cancel();
  } catch (const std::exception&) {
  }
}

SourceCacheConfig to_source_config(const CacheConfig& c) {
  return SourceCacheConfig{c.directory, c.max_disk_bytes, c.max_memory_bytes, c.block_size_bytes, c.prefetch_blocks};
}

OpenedSource open_custom(const CacheConfig& config, ffi::Ref<CustomDataSource> host, std::string hint,
                         std::optional<std::string> cache_key, CancelToken token) {
  return open_custom_source(to_source_config(config), std::make_shared<HostCustomSource>(std::move(host)),
                            std::move(hint), std::move(cache_key), std::move(token));
}

}  // namespace zandrel::player
