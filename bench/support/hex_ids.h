#pragma once
// Identifiers for benchmark fixtures: every (i, salt) its own hex digits (splitmix64), 16 a word.
#include <cstdint>
#include <string>

namespace bench_ids {

inline std::string hex_id(unsigned i, unsigned salt, int words = 2) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  uint64_t x = (uint64_t{i} << 32) | salt;
  for (int word = 0; word < words; ++word) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int n = 0; n < 16; ++n, z >>= 4) out.push_back(kHex[z & 0xF]);
  }
  return out;
}

}  // namespace bench_ids
