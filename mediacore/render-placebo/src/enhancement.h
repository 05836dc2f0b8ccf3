#pragma once
// The enhancement side of a renderer (the live one and the offscreen one alike): debanding, the
// built-in shader slots (super-resolution, anime restoration, chroma from luma, the engine's own
// detail and clarity pass), the user shaders after them, the GPU-time budget of the Ultra
// upscalers, what ran for the last picture, and the before/after comparison split. Everything
// runs on the renderer's thread.

#include <array>
#include <cstdint>
#include <libplacebo/dispatch.h>
#include <libplacebo/gpu.h>
#include <libplacebo/renderer.h>
#include <memory>
#include <optional>
#include <string>

#include "detail_pass.h"
#include "hook_wrapper.h"
#include "render_params.h"
#include "user_shaders.h"
#include "zandrel/player_core/rendering/enhancement_report.h"
#include "zandrel/render_placebo/renderer_settings.h"

struct AVFrame;

namespace zandrel::render_placebo {

inline constexpr size_t kBuiltinSlots = 7;
inline constexpr size_t kDetailSlot = 6;
inline constexpr const char* kDetailPassDescription = "Zandrel detail and clarity";
inline constexpr const char* kComparePassDescription = "Pixel-aligned original/enhanced comparison";

// The texts of the published shaders of slots 0..5, parsed with the user-shader parser on first
// use. The build carries none of them (each parses as empty text, which fails and is counted in
// failed_hooks); tests hand in texts of their own.
using BuiltinShaderTexts = std::array<std::string, kBuiltinSlots - 1>;

class EnhancementState {
 public:
  explicit EnhancementState(pl_gpu gpu, BuiltinShaderTexts texts = {});
  ~EnhancementState();
  EnhancementState(const EnhancementState&) = delete;
  EnhancementState& operator=(const EnhancementState&) = delete;

  // The enhancement settings of an apply: strengths clamped (a change flushes `renderer`'s
  // cache), a new upscaler preset rebuilds slots 0..4 and ends a downgrade, chroma off rebuilds
  // slot 5.
  void apply_settings(const RendererSettings& settings, pl_renderer renderer);
  UserShaderTable& user_shaders() { return user_shaders_; }

  // Before drawing a frame: deband, the hook list (built-in passes, then the user shaders) and
  // the info callback go into `params`. `image` and `target` are the frames as they will be
  // drawn (placed crops, rotations); `av` is the decoded picture (its pixel format decides
  // chroma enhancement), `deinterlacing` whether the parameters deinterlace. A frame mixer in
  // `params` means frames will be mixed: callers drawing one picture clear it first.
  void assemble(RenderParamsSet& params, const pl_frame& image, const pl_frame& target, const AVFrame* av,
                bool deinterlacing);

  struct AfterRender {
    bool downgraded_now = false;        // the Ultra upscaler was dropped for Balanced just now
    bool user_shader_disabled = false;  // a user shader failed on the GPU in this render
  };
  // After a render: failed hooks disabled, the activity filled in, the budget watched
  // (`budget_s` 0 for a repeated picture and for offscreen renders).
  AfterRender after_render(double budget_s);

  player_core::EnhancementReport activity() const;
  // For each built-in slot, the signature of its hook when it was disabled at run time, else 0.
  std::array<uint64_t, kBuiltinSlots> disabled_signatures() const;
  uint32_t parse_failure_mask() const;
  uint32_t runtime_failure_mask() const;
  // The GPU time of the last frame's passes (0 until libplacebo has measured them).
  uint64_t gpu_time_ns() const;
  // Whether the last assembled detail pass reads the source's luma plane, and what it was given
  // when it last ran.
  bool detail_reads_luma_plane() const;
  DetailInputs detail_inputs() const;

  struct State;

 private:
  pl_gpu gpu_;
  HookRunLog run_log_;
  UserShaderTable user_shaders_;
  std::unique_ptr<State> s_;
};

// The before/after comparison: left of the divider the picture without enhancement, right of it
// the enhanced one, pixel-exact.
class CompareSplit {
 public:
  explicit CompareSplit(pl_gpu gpu);
  ~CompareSplit();
  CompareSplit(const CompareSplit&) = delete;
  CompareSplit& operator=(const CompareSplit&) = delete;

  // None or not finite turns it off (freeing its textures); else clamped to 0.05..=0.95. True
  // when the stored fraction changed.
  bool set(std::optional<float> split);
  float fraction() const { return fraction_; }
  bool on() const { return fraction_ > 0; }
  // Draws the comparison into `target` with `params` as the enhanced side. False when anything
  // failed: its textures are freed and the caller draws the frame normally.
  bool render(pl_renderer renderer, const pl_frame& image, const pl_frame& target, const pl_render_params& params);

  struct State;

 private:
  pl_gpu gpu_;
  float fraction_ = 0;
  std::unique_ptr<State> s_;
};

// The divider's column: the target width times the fraction, rounded to nearest, ties to even.
int compare_split_px(int target_width, float fraction);

}  // namespace zandrel::render_placebo
