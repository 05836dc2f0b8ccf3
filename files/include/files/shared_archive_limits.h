#pragma once

#include <cstdint>

namespace velmora {

// Limits of one folder-archive transfer: most file entries (and separately most directory
// entries), most components of one path, most file-data bytes.
struct SharedArchiveLimits {
  std::int64_t maxFiles;
  std::int64_t maxDepth;
  std::int64_t maxBytes;

  static constexpr SharedArchiveLimits standard() { return {10000, 32, 34359738368LL}; }
};

// Counters of one scan or decode.
struct SharedArchiveCounts {
  SharedArchiveLimits limits;
  std::int64_t fileCount = 0;
  std::int64_t dirCount = 0;
  std::int64_t byteCount = 0;
};

}  // namespace velmora
