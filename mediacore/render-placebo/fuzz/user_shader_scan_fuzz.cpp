// The scan of a host shader's declared textures and buffers, which runs on untrusted text before
// libplacebo sees it: any bytes are read without overflow, and two texts kept apart by a hook
// block count as the saturated sum of their parts.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "user_shaders.h"

namespace zr = zandrel::render_placebo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(4, "//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n");
    seeds.add(40, "//!TEXTURE t\n//!SIZE 2 3\n//!FORMAT rgba16f\n00ff\n//!TEXTURE u\n//!SIZE 4\n//!FORMAT rgb10a2\n");
    seeds.add(20, "//!BUFFER b\n//!VAR float x\n//!VAR vec3 y[4][2]\n//!VAR mat4 m\n//!STORAGE\n");
    seeds.add(0, "//!TEXTURE t\n//!SIZE 16384 16384\n//!FORMAT rgba32f\n//!TEXTURE v\n//!SIZE 0x10 1\n");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = std::min<size_t>(data[0], input.size());
  const std::string_view a = input.substr(0, split);
  const std::string_view b = input.substr(split);

  const zr::ShaderResourceScan whole = zr::scan_shader_resources(input);
  if (zr::shader_resource_bytes(input) != whole.bytes) std::abort();

  const zr::ShaderResourceScan sa = zr::scan_shader_resources(a);
  const zr::ShaderResourceScan sb = zr::scan_shader_resources(b);
  const std::string apart = std::string(a) + "\n//!HOOK MAIN\n" + std::string(b);
  const zr::ShaderResourceScan joined = zr::scan_shader_resources(apart);
  uint64_t sum = 0;
  if (__builtin_add_overflow(sa.bytes, sb.bytes, &sum)) sum = UINT64_MAX;
  if (joined.bytes != sum) std::abort();
  for (size_t i = 0; i < joined.widest.size(); ++i)
    if (joined.widest[i] != std::max(sa.widest[i], sb.widest[i])) std::abort();
  return 0;
}
