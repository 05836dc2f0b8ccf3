#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/file_identity_stamp.h"

namespace velmora {

class RemoteFileCancellation;

// Answers byte ranges of one shared file, proving for every range that the bytes come from the
// same unchanged file that was shared when the stream began and that it is still shared. Each
// read opens, checks and reads the file in a fresh background worker; the reader's own state
// belongs to the thread that calls it.
class SharedMediaReader {
 public:
  static constexpr std::int64_t kMaxRange = 524288;

  SharedMediaReader(std::string filePath, std::int64_t fileSize, std::int64_t modifiedMs,
                    std::function<bool()> stillShared);

  // Exactly `length` bytes at `offset`; the stamp of the first successful read is pinned and
  // demanded by every later one.
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t length, const RemoteFileCancellation& cancellation);
  // A read of 0 bytes at 0 (pins the stamp when none is pinned yet).
  void verify(const RemoteFileCancellation& cancellation);

  const std::optional<FileIdentityStamp>& pinnedStamp() const { return pinnedStamp_; }

 private:
  std::string filePath_;
  std::int64_t fileSize_;
  std::int64_t modifiedMs_;
  std::function<bool()> stillShared_;
  std::optional<FileIdentityStamp> pinnedStamp_;
};

}  // namespace velmora
