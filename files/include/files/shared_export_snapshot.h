#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "files/file_identity_stamp.h"

namespace velmora {

class RemoteFileCancellation;

// Proof that an item (a file, or a folder with everything below it) is exactly what it was:
// `digest` depends only on names, kinds, sizes and contents (equal for a faithful copy),
// `stamp` also on the file-system identity of every entry, `root` is the item's own stamp.
struct SharedExportSnapshot {
  std::string digest;
  FileIdentityStamp root;
  std::string stamp;
};

// Walks the item once in a background worker, reading every file through the verified file
// access, optionally copying it to copyTo in the same pass. Entry limits: 20,001 entries,
// 32 levels, 32 GiB.
SharedExportSnapshot snapshotSharedExport(const std::filesystem::path& source,
                                          const RemoteFileCancellation& cancellation, bool directory,
                                          std::optional<std::filesystem::path> copyTo = std::nullopt,
                                          bool portable = false);

// The identity stamp of one file or folder, without walking it.
FileIdentityStamp sharedExportStamp(const std::filesystem::path& path, bool directory);

}  // namespace velmora
