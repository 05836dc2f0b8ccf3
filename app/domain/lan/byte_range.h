#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace velmora {

// One inclusive byte range of a file: 0 <= start <= end < size.
struct LanByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;

  std::int64_t length() const { return end - start + 1; }
  bool operator==(const LanByteRange&) const = default;
};

// A "range" header that cannot be served; what() is one of "invalid range", "multiple ranges",
// "invalid suffix range", "range start out of bounds", "range end out of bounds".
class LanByteRangeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The parser of a request's "range" header, a single range only.
struct LanByteRangeParser {
  // Nothing when there is no header or it is blank (the whole file is meant); throws
  // LanByteRangeError for anything else that is not one satisfiable range of `size` bytes.
  static std::optional<LanByteRange> parse(std::optional<std::string_view> header, std::int64_t size);
};

}  // namespace velmora
