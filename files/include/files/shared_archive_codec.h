#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/shared_archive_limits.h"
#include "files/shared_archive_plan.h"

namespace velmora {

class ArchiveChunkSource;
class RemoteFileCancellation;

// Result of either direction.
struct ArchiveSummary {
  std::int64_t bytes = 0;
  std::string digest;  // 64 lower-case hexadecimal digits
  std::int64_t directories = 0;
  std::int64_t files = 0;
  bool operator==(const ArchiveSummary&) const = default;
};

// Writer and reader of the folder-archive stream "application/vnd.velmora.vmar": big-endian,
// lead "VMAR" 1, entries (directory header; file header, data, SHA-256), a 49-byte end record
// with the counts and a SHA-256 over all headers and file digests. Stateless.
class SharedArchiveCodec {
 public:
  using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;
  using Progress = std::function<void(std::int64_t filesDone, std::int64_t bytesDone)>;
  using SummarySink = std::function<void(const ArchiveSummary&)>;

  static constexpr std::size_t kBlockSize = 65536;
  static constexpr std::uint16_t kMaxPathLength = 8191;

  // Emits the stream of the plan chunk by chunk (lead, each header, data blocks of at most
  // 64 KiB, each digest, end record). onSummary runs once, before the end record.
  ArchiveSummary encode(const SharedArchivePlan& plan, const RemoteFileCancellation& cancellation,
                        const ChunkSink& emit, const SummarySink& onSummary = {},
                        const Progress& onProgress = {}) const;

  // Reads a stream into `directory` (a staging folder). A returned summary means the whole tree
  // is there with every digest checked; after a failure the caller removes the partial tree.
  ArchiveSummary decode(ArchiveChunkSource& source, const std::filesystem::path& directory,
                        const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation,
                        std::optional<std::int64_t> expectedBytes = std::nullopt,
                        const Progress& onProgress = {}) const;
};

// The 32 bytes of a 64-digit hexadecimal digest text; nothing for any other text.
std::optional<std::array<std::uint8_t, 32>> archiveDigestBytes(std::string_view text);

}  // namespace velmora
