#include "headless_gpu.h"

namespace zandrel::render_placebo {

struct HeadlessGpu::State {};
HeadlessGpu::HeadlessGpu(std::unique_ptr<State> state) : s_(std::move(state)) {}
HeadlessGpu::~HeadlessGpu() = default;
std::shared_ptr<HeadlessGpu> HeadlessGpu::shared() { return nullptr; }
pl_gpu HeadlessGpu::gpu() const { return nullptr; }

}  // namespace zandrel::render_placebo
