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
#include "saved_shader_cache.h"
#include "zandrel/render_placebo/shader_cache_file.h"

namespace zr = zandrel::render_placebo;
using zandrel::render_placebo::saved_cache::saved_data;
using zandrel::render_placebo::saved_cache::with_trailer;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(with_trailer(saved_data({}, true)));
    seeds.add(with_trailer(saved_data({{8, 12, 0, 32}}, true)));
    seeds.add(with_trailer(saved_data({{8, 12, 0, 32}, {4, 0, 0, 0}, {16, 4, 4, 40}}, true)));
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
