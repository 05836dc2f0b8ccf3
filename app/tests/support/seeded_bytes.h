#pragma once

// Bytes that differ from offset to offset (and from seed to seed), so that a misplaced or lost
// block changes the digest.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::test_support {

inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace velmora::test_support
