#include "enhancement.h"

#include <cmath>

namespace zandrel::render_placebo {

struct EnhancementState::State {};
struct CompareSplit::State {};

EnhancementState::EnhancementState(pl_gpu gpu, BuiltinShaderTexts)
    : gpu_(gpu), user_shaders_(gpu, &run_log_), s_(std::make_unique<State>()) {}
EnhancementState::~EnhancementState() = default;
void EnhancementState::apply_settings(const RendererSettings&, pl_renderer) {}
void EnhancementState::assemble(RenderParamsSet&, const pl_frame&, const pl_frame&, const AVFrame*, bool) {}
EnhancementState::AfterRender EnhancementState::after_render(double) { return {}; }
player_core::EnhancementReport EnhancementState::activity() const { return {}; }
std::array<uint64_t, kBuiltinSlots> EnhancementState::disabled_signatures() const { return {}; }
uint32_t EnhancementState::parse_failure_mask() const { return 0; }
uint32_t EnhancementState::runtime_failure_mask() const { return 0; }
uint64_t EnhancementState::gpu_time_ns() const { return 0; }

CompareSplit::CompareSplit(pl_gpu gpu) : gpu_(gpu), s_(std::make_unique<State>()) {}
CompareSplit::~CompareSplit() = default;
bool CompareSplit::set(std::optional<float>) { return false; }
bool CompareSplit::render(pl_renderer, const pl_frame&, const pl_frame&, const pl_render_params&) { return false; }
int compare_split_px(int target_width, float fraction) {
  return static_cast<int>(std::nearbyint(static_cast<double>(target_width) * fraction));
}

}  // namespace zandrel::render_placebo
