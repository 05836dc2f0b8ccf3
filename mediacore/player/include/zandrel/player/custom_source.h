#pragma once
// Reading through the host's CustomDataSource, and opening it as a media source.

#include <memory>
#include <optional>
#include <string>

#include "player_types.h"
#include "zandrel/source/locator.h"

namespace zandrel::player {

inline constexpr const char* kExceededMaxLen = "custom data source exceeded max_len";

class HostCustomSource final : public HostDataSource {
 public:
  explicit HostCustomSource(ffi::Ref<CustomDataSource> host) : host_(std::move(host)) {}
  // Asks for at most the destination's free space (capped at the largest uint32); a longer
  // answer fails the read and copies nothing; host failures become Message errors.
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  // A failed call answers: no size, not seekable, no cancel.
  std::optional<uint64_t> size() override;
  bool is_seekable() override;
  void cancel() override;

 private:
  ffi::Ref<CustomDataSource> host_;
};

SourceCacheConfig to_source_config(const CacheConfig& c);

OpenedSource open_custom(const CacheConfig& config, ffi::Ref<CustomDataSource> host, std::string hint,
                         std::optional<std::string> cache_key, CancelToken token);

}  // namespace zandrel::player
