// The whole-file check of shader cache files: any bytes are judged without reading outside them,
// and whatever passes is framed so that every program lies inside the data.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/render_placebo/shader_cache_file.h"

namespace zr = zandrel::render_placebo;

namespace {

using Bytes = std::vector<uint8_t>;

void put_u32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_u64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Saved renderer data as libplacebo frames it (programs of four blobs, the last one a Vulkan
// pipeline cache), with the file's trailer.
Bytes cache_file(const std::vector<std::array<size_t, 4>>& programs) {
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
    if (blobs[3] >= 32) {
      const size_t cache = b.size() - blobs[3];
      put_u32(b, cache, 32);
      put_u32(b, cache + 4, 1);
      put_u32(b, cache + 8, 0x10005);
      put_u32(b, cache + 12, 0);
      std::memset(b.data() + cache + 16, 0, 16);
    }
  }
  const uint64_t h = zr::fnv1a64(b);
  b.resize(b.size() + 8);
  put_u64(b, b.size() - 8, h);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(cache_file({}));
    seeds.add(cache_file({{8, 12, 0, 32}}));
    seeds.add(cache_file({{8, 12, 0, 32}, {4, 0, 0, 0}, {16, 4, 4, 40}}));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  if (const auto payload = zr::shader_cache_payload(file)) {
    if (payload->size() + 8 != size || !zr::shader_cache_program_count(*payload)) std::abort();
    // The pipeline-cache headers inside every program, against a fixed device.
    (void)zr::shader_cache_matches_device(*payload, zr::PipelineCacheIdentity{0x10005, 0, {}});
  }
  // The framing walk alone, on inputs whose trailer would rarely match.
  (void)zr::shader_cache_program_count(file);
  (void)zr::shader_cache_matches_device(file, zr::PipelineCacheIdentity{0x10005, 0, {}});
  return 0;
}
