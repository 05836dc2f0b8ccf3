#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/file_identity_stamp.h"
#include "files/safe_file_system.h"
#include "files/shared_archive_limits.h"

namespace velmora {

class RemoteFileCancellation;

// One directory (no stamp) or file (its stamp when the scan met it); path relative to the
// root with "/" separators.
struct ArchivePlanEntry {
  std::optional<FileIdentityStamp> file;
  std::string path;
};

// Every directory and file below a folder in stream order (a directory before its contents),
// plain data so that it can pass from the scanning worker to the writing one.
struct SharedArchivePlan {
  std::string rootPath;
  // The folder as the scan opened and walked it: the encoder starts from this descriptor, so a
  // folder swapped behind the path since the scan is never read.
  std::shared_ptr<const safe_fs::Descriptor> root;
  std::vector<ArchivePlanEntry> entries;
  std::int64_t fileCount = 0;
  std::int64_t dirCount = 0;
  std::int64_t byteCount = 0;

  static SharedArchivePlan scan(const std::string& root, const SharedArchiveLimits& limits,
                                const RemoteFileCancellation& cancellation);
  // The folder already open for reading; rootPath names it in errors.
  static SharedArchivePlan scan(safe_fs::Descriptor root, const std::string& rootPath,
                                const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation);
};

// The CPUs this process may run on (a CI runner's pinning included): how many threads the scan
// and the receiver's file writing spread over.
std::size_t usableCpus();

}  // namespace velmora
