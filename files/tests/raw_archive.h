#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/lan_sha256.h"

namespace velmora::test {

// Writes archive bytes entry by entry with correct digests, with knobs to break them.
class RawArchive {
 public:
  RawArchive() { bytes.insert(bytes.end(), {'V', 'M', 'A', 'R', 1}); }

  RawArchive& dir(const std::string& path) {
    auto head = header(1, path);
    stream_.add(head);
    append(head);
    ++dirs_;
    return *this;
  }

  RawArchive& file(const std::string& path, const std::string& data, std::int64_t mtimeMs = 1700000000123,
                   std::optional<std::uint64_t> declaredSize = std::nullopt, bool corruptDigest = false) {
    auto head = header(2, path);
    put(head, declaredSize.value_or(data.size()), 8);
    put(head, static_cast<std::uint64_t>(mtimeMs), 8);
    stream_.add(head);
    append(head);
    bytes.insert(bytes.end(), data.begin(), data.end());
    LanSha256 hash(data.size() + 1);
    hash.add(data);
    hash.finish();
    auto digest = hash.digestBytes();
    if (corruptDigest) digest[5] ^= 1;
    stream_.add(digest);
    bytes.insert(bytes.end(), digest.begin(), digest.end());
    ++files_;
    total_ += data.size();
    return *this;
  }

  // The end record; each knob replaces the honest value.
  RawArchive& end(std::optional<std::uint32_t> files = {}, std::optional<std::uint32_t> dirs = {},
                  std::optional<std::uint64_t> total = {}, bool corruptDigest = false) {
    stream_.finish();
    std::vector<std::uint8_t> record{3};
    put(record, files.value_or(files_), 4);
    put(record, dirs.value_or(dirs_), 4);
    put(record, total.value_or(total_), 8);
    auto digest = stream_.digestBytes();
    if (corruptDigest) digest[0] ^= 0x80;
    record.insert(record.end(), digest.begin(), digest.end());
    append(record);
    return *this;
  }

  RawArchive& raw(std::vector<std::uint8_t> extra) {
    append(extra);
    return *this;
  }

  std::vector<std::uint8_t> truncated(std::size_t dropped) const {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(dropped));
  }

  std::vector<std::uint8_t> bytes;

  static std::vector<std::uint8_t> header(std::uint8_t kind, const std::string& path) {
    std::vector<std::uint8_t> out{kind};
    put(out, path.size(), 2);
    out.insert(out.end(), path.begin(), path.end());
    return out;
  }
  static void put(std::vector<std::uint8_t>& out, std::uint64_t value, int n) {
    for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }

 private:
  void append(const std::vector<std::uint8_t>& part) { bytes.insert(bytes.end(), part.begin(), part.end()); }

  LanSha256 stream_{1 << 20};
  std::uint32_t files_ = 0;
  std::uint32_t dirs_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace velmora::test
