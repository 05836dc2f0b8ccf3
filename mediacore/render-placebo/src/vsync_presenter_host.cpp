#include "zandrel/render_placebo/placebo_live_renderer.h"

namespace zandrel::render_placebo {

namespace {
namespace vsync_host_detail {

class VsyncPresenterHost final : public player_core::PresenterHost {
 public:
  VsyncPresenterHost(std::unique_ptr<platform_linux::VsyncSource> source, platform_linux::SurfaceHandle surface)
      : source_(std::move(source)), surface_(std::move(surface)) {}
  ~VsyncPresenterHost() override { detach(); }

  std::optional<std::string> attach(player_core::VsyncCallback callback) override {
    if (!source_)
      return platform_linux::platform_error_text(
          {platform_linux::PlatformErrorKind::Unavailable, platform_linux::kWindowSurfaceUnavailable});
    auto error = source_->vsync_start(surface_, [callback = std::move(callback)](const platform_linux::VsyncTick& t) {
      // Both sides count on CLOCK_MONOTONIC, the steady clock's own.
      callback(player_core::VsyncTick{player_core::MonoInstant(t.target), t.period});
    });
    if (error) return platform_linux::platform_error_text(*error);
    return std::nullopt;
  }

  void detach() override {
    if (source_) source_->vsync_stop();
  }

 private:
  std::unique_ptr<platform_linux::VsyncSource> source_;
  platform_linux::SurfaceHandle surface_;
};

}  // namespace vsync_host_detail
}  // namespace

std::unique_ptr<player_core::PresenterHost> vsync_presenter_host(std::unique_ptr<platform_linux::VsyncSource> source,
                                                                 platform_linux::SurfaceHandle surface) {
  return std::make_unique<vsync_host_detail::VsyncPresenterHost>(std::move(source), std::move(surface));
}

}  // namespace zandrel::render_placebo
