#pragma once
// A ZIP writer for tests: writes exactly what it is told, lies included — sizes, CRCs, modes,
// duplicate names, a damaged end record, bytes after the comment — so that readers can be shown
// refusing archives no honest writer makes. Also the same members written by libzip, for
// compression methods the plain writer lacks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Bytes = std::vector<unsigned char>;

struct ZipMember {
  std::string name;
  Bytes data;
  bool deflate = false;
  std::uint32_t unixMode = 0100644;                    // S_IFREG | 0644; 0120777 for a link, 040755 for a folder
  std::optional<std::uint64_t> declaredSize;           // lie about the uncompressed size
  std::uint32_t crcXor = 0;                            // flips bits of the recorded CRC-32
  std::optional<std::uint16_t> method = std::nullopt;  // the method recorded, whatever the bytes are
  bool utf8Name = true;                                // false: the name's UTF-8 flag is clear (readers guess)
};

// The end-of-central-directory record as written; every field left empty holds its true value.
struct ZipEnd {
  std::optional<std::uint16_t> disk, directoryDisk, entriesHere, entriesTotal;
  std::optional<std::uint32_t> directorySize, directoryOffset;
  std::string comment;
  std::optional<std::uint16_t> commentLength;  // lie about the comment's length
  Bytes trailing;                              // bytes after the comment
};

Bytes makeZip(const std::vector<ZipMember>& members, const ZipEnd& end = {});

// The same members written by libzip with one compression method for every file (a ZIP_CM_*
// value). Throws std::runtime_error when libzip refuses.
Bytes makeZipWithMethod(const std::vector<ZipMember>& members, std::int32_t method);

Bytes zipBytes(const std::string& text);

// One gzip member holding `data` (zlib, best speed unless `level` says otherwise).
std::string gzip_bytes(std::string_view data, int level = 1);

}  // namespace testing_support
