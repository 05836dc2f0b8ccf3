#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Identity of one open file from the file system's own record. On Linux (statx): `volume` is
// the device number, `inode` the inode, `changed`/`modified` the status-change and modification
// times in whole seconds with their nanoseconds in the fraction fields, `mtimeMs` the
// modification time floored to milliseconds since the Unix epoch.
struct FileIdentityStamp {
  std::int64_t changed = 0;
  std::int64_t changedFraction = 0;
  std::int64_t inode = 0;
  std::int64_t modified = 0;
  std::int64_t modifiedFraction = 0;
  std::int64_t mtimeMs = 0;
  std::int64_t size = 0;
  std::int64_t volume = 0;

  bool operator==(const FileIdentityStamp&) const = default;

  // "(changed: 1, changedFraction: 0, ..., volume: 8)" in field order.
  std::string toString() const;
};

}  // namespace velmora
