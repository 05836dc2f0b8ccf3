#pragma once
// The block cache in front of network and host sources: fixed-size blocks shared by every
// cache with equal settings (memory tier, optional disk tier), single flight per block,
// read-ahead on the shared runtime, statistics, and the related resources of HLS playlists.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zandrel/source/byte_source.h"
#include "zandrel/source/http_source.h"
#include "zandrel/source/locator.h"

namespace zandrel {

SourceCacheConfig normalize_cache_config(SourceCacheConfig c);

// A source that cannot seek is kept on disk as it is read (within the disk budget); going back
// past what the disk could keep of a source of unknown size fails with this.
inline constexpr const char* kSpillPastLimit =
    "a source without Range support cannot go back past the cache's disk limit";
// Whether the bytes (a file's first ones) begin an MP4 whose media data comes before its index:
// reading it needs a way back, so a source that cannot seek cannot play it. A cache over such a
// source without a disk tier for all of it fails its first read, saying what would let it play.
bool mp4_index_after_media(const uint8_t* p, size_t n);

// The cache's identity: SHA-256 of "<block size>:<base text>", lower-case hex.
std::string cache_identity(uint32_t block_size, const std::string& base);

class BlockStore;
struct BlockCacheShared;

class BlockCache final : public ByteSource, public std::enable_shared_from_this<BlockCache> {
 public:
  ~BlockCache() override;
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) override;
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& token) override;
  std::optional<std::string> hls_playlist_url() override;
  std::optional<CancelToken> cancel_token() override;
  std::optional<CacheStats> cache_stats() override;
  std::optional<uint64_t> size() override;
  bool is_seekable() override;
  void cancel() override;
  void interrupt() override;

  const std::string& identity() const;
  // Memory bytes of the store this cache uses (for tests and statistics).
  uint64_t store_memory_bytes() const;
  // Bytes of every block buffer of that store: the memory tier's, those being fetched or still
  // read from, and the idle ones kept for reuse.
  uint64_t store_buffer_bytes() const;
  const SourceCacheConfig& settings() const;
  // True while a read-ahead job of this cache is queued or running.
  bool prefetch_running() const;
  // Waits until no read-ahead job runs; false when `limit` passed first.
  bool wait_prefetch_over(std::chrono::milliseconds limit) const;

  struct Related;

 private:
  friend std::shared_ptr<BlockCache> new_block_cache(SharedSource, std::shared_ptr<HttpSource>,
                                                     std::optional<std::string>, const SourceCacheConfig&, bool, bool);
  BlockCache() = default;
  std::shared_ptr<BlockCacheShared> sh_;
  std::optional<std::string> cache_key_;
  bool playlist_ = false;
  bool mounted_file_ = false;
  std::unique_ptr<Related> related_;
};

std::shared_ptr<BlockCache> new_block_cache(SharedSource inner, std::shared_ptr<HttpSource> transport,
                                            std::optional<std::string> cache_key, const SourceCacheConfig& settings,
                                            bool playlist, bool mounted_file);

// Where the disk tier keeps block (identity, index).
std::string block_file_name(const std::string& identity, uint64_t index);

}  // namespace zandrel
