// The whole-file check of shader cache files: any bytes are judged without reading outside them,
// and whatever passes is framed so that every program lies inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zandrel/render_placebo/shader_cache_file.h"

namespace zr = zandrel::render_placebo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  if (const auto payload = zr::shader_cache_payload(file)) {
    if (payload->size() + 8 != size || !zr::shader_cache_program_count(*payload)) std::abort();
  }
  // The framing walk alone, on inputs whose trailer would rarely match.
  (void)zr::shader_cache_program_count(file);
  // The pipeline-cache headers inside every program, against a fixed device.
  (void)zr::shader_cache_matches_device(file, zr::PipelineCacheIdentity{0x10005, 0, {}});
  return 0;
}
