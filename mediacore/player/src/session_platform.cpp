#include "zandrel/player/session_platform.h"

#include "zandrel/platform_linux/linux_platform.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"

namespace zandrel::player {

namespace {
namespace session_platform_impl {

class WindowSessionPlatform final : public ScaledSessionPlatform {
 public:
  explicit WindowSessionPlatform(platform_linux::SurfaceHandle surface) : surface_(std::move(surface)) {}

  media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() override {
    return render_placebo::vsync_presenter_host(platform_.new_vsync_source(), surface_);
  }
  std::unique_ptr<platform_linux::AudioOutput> new_audio_output() override { return platform_.new_audio_output(); }
  pc::LiveRendererFactory renderer_factory() override {
    return render_placebo::placebo_live_renderer_factory(surface_);
  }
  void present_blank() override { platform_linux::surface_present_blank(surface_); }
  bool set_composition_scale(double scale) override {
    return platform_linux::surface_set_composition_scale(surface_, scale);
  }

 private:
  platform_linux::LinuxPlatform platform_;
  platform_linux::SurfaceHandle surface_;
};

}  // namespace session_platform_impl
}  // namespace

std::shared_ptr<SessionPlatform> window_session_platform(platform_linux::SurfaceHandle surface) {
  return std::make_shared<session_platform_impl::WindowSessionPlatform>(std::move(surface));
}

}  // namespace zandrel::player
