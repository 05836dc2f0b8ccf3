#pragma once
// Shader cache bytes made by hand for the cache tests and the fuzz harness's seeds: the renderer's
// saved data as libplacebo frames it (programs of four blobs each) and the file's trailer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zandrel/render_placebo/shader_cache_file.h"

namespace zandrel::render_placebo::saved_cache {

using Bytes = std::vector<uint8_t>;

inline void put_u32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put_u64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline uint32_t get_u32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t get_u64(const Bytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Payload plus its trailer, as the file holds it.
inline Bytes with_trailer(Bytes payload) {
  const uint64_t h = fnv1a64(payload);
  payload.resize(payload.size() + 8);
  put_u64(payload, payload.size() - 8, h);
  return payload;
}

// Saved renderer data of programs with these four blob lengths each. With `pipeline_headers`, a
// last blob of at least 32 bytes starts with a Vulkan pipeline-cache header of Mesa's vendor id.
inline Bytes saved_data(const std::vector<std::array<size_t, 4>>& programs, bool pipeline_headers = false) {
  Bytes b = {'P', 'L', 'D', 'P', 1, 0, 0, 0, 0, 0, 0, 0};
  put_u32(b, 8, static_cast<uint32_t>(programs.size()));
  for (const auto& blobs : programs) {
    size_t len = 48;
    for (size_t n : blobs) len += n;
    const size_t at = b.size();
    b.resize(at + 16 + len, 0x5a);
    put_u64(b, at, 0x1234);
    put_u64(b, at + 8, len);
    std::memcpy(b.data() + at + 16, "PLVK", 4);
    put_u32(b, at + 20, 4);
    for (size_t i = 0; i < 4; ++i) put_u64(b, at + 16 + 16 + 8 * i, blobs[i]);
    if (pipeline_headers && blobs[3] >= 32) {
      const size_t cache = b.size() - blobs[3];
      put_u32(b, cache, 32);
      put_u32(b, cache + 4, 1);
      put_u32(b, cache + 8, 0x10005);
      put_u32(b, cache + 12, 0);
      std::memset(b.data() + cache + 16, 0, 16);
    }
  }
  return b;
}

}  // namespace zandrel::render_placebo::saved_cache
