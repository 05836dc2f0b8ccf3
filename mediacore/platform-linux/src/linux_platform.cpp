#include "zandrel/platform_linux/linux_platform.h"

#include "zandrel/platform_linux/pulse_audio_output.h"

namespace zandrel::platform_linux {

std::unique_ptr<AudioOutput> LinuxPlatform::new_audio_output() const { return std::make_unique<PulseAudioOutput>(); }

std::unique_ptr<VsyncSource> LinuxPlatform::new_vsync_source() const { return std::make_unique<VsyncSource>(); }

}  // namespace zandrel::platform_linux
