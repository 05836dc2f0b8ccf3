#pragma once
// Every shader hook a renderer hands to libplacebo goes through a wrapper. libplacebo turns all
// hooks of a renderer off for good when one fails, and hooks carry no signature of their own: the
// wrapper records the failure under the hook's signature and answers with no output, so the
// renderer keeps running the other hooks and the engine decides what to drop.

#include <cstdint>
#include <libplacebo/shaders/custom.h>
#include <string_view>
#include <vector>

namespace zandrel::render_placebo {

// "ZRLDET01" read as a big-endian number: the signature of the engine's detail pass.
inline constexpr uint64_t kDetailHookSignature = 0x5A524C4445543031ULL;

// What the wrapped hooks did during one render.
struct HookRunLog {
  uint32_t ran_mask = 0;         // bits of the hooks that returned output
  std::vector<uint64_t> failed;  // signatures of the hooks that failed, in order, no repeats
  void reset() {
    ran_mask = 0;
    failed.clear();
  }
  bool failed_signature(uint64_t signature) const;
};

// FNV-1a 64 of a shader's parsed text: the signature of a parsed shader's hook.
uint64_t shader_text_signature(std::string_view text);

// A copy of `original` whose hook and reset callbacks call the original's through this object.
// Not movable: libplacebo holds its address. `ran_bit` (0 for none) is set in the log when the
// hook returned output. Temporary textures a hook asks for are refused above `max_tex_pixels`
// (0: no limit), so a shader cannot make the renderer allocate without bound.
class HookWrapper {
 public:
  HookWrapper(const pl_hook* original, uint64_t signature, uint32_t ran_bit, HookRunLog* log);
  HookWrapper(const HookWrapper&) = delete;
  HookWrapper& operator=(const HookWrapper&) = delete;

  const pl_hook* hook() const { return &wrapped_; }
  const pl_hook* original() const { return original_; }
  uint64_t signature() const { return signature_; }
  // The limit for the temporary textures of the next renders.
  void set_max_tex_pixels(uint64_t pixels) { max_tex_pixels_ = pixels; }

 private:
  static pl_hook_res run(void* priv, const pl_hook_params* params);
  static void reset(void* priv);
  static pl_tex get_tex(void* priv, int width, int height);

  const pl_hook* original_;
  pl_hook wrapped_{};
  uint64_t signature_;
  uint32_t ran_bit_;
  HookRunLog* log_;
  uint64_t max_tex_pixels_ = 0;
  // The caller's texture callback while the original hook runs.
  pl_tex (*outer_get_tex)(void*, int, int) = nullptr;
  void* outer_priv_ = nullptr;
};

}  // namespace zandrel::render_placebo
