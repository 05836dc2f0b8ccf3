#include "headless_gpu.h"

#include <mutex>

#include "platform/gpu_drain.h"
#include "zandrel/platform_linux/gpu_binding.h"

namespace zandrel::render_placebo {

struct HeadlessGpu::State {
  std::unique_ptr<platform_linux::GpuBinding> binding;
};

HeadlessGpu::HeadlessGpu(std::unique_ptr<State> state) : s_(std::move(state)) {}
HeadlessGpu::~HeadlessGpu() = default;

std::shared_ptr<HeadlessGpu> HeadlessGpu::shared() {
  static std::mutex m;
  static std::weak_ptr<HeadlessGpu> current;
  std::lock_guard lock(m);
  if (auto held = current.lock()) return held;
  // The device logs into the library log; each renderer has its own log for its own messages.
  auto binding = platform_linux::GpuBinding::create(nullptr, nullptr);
  if (!binding || !binding->gpu()) return nullptr;
  // Renderers on other threads share it: only a GPU whose calls may come from any thread will do.
  if (!binding->gpu()->limits.thread_safe) return nullptr;
  auto state = std::make_unique<State>();
  state->binding = std::move(binding);
  auto made = std::make_shared<HeadlessGpu>(std::move(state));
  current = made;
  return made;
}

pl_gpu HeadlessGpu::gpu() const { return s_->binding->gpu(); }

bool HeadlessGpu::is_cpu_device() const { return s_->binding->is_cpu_device(); }

void HeadlessGpu::drain_queue() const { velmora::platform::drain_gpu_queue(s_->binding->gpu()); }

}  // namespace zandrel::render_placebo
