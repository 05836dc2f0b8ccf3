#pragma once
// The platform object a player hands to every playback session: it makes the audio output and
// the vsync source, each new and idle. It has no state.

#include <memory>

#include "zandrel/platform_linux/audio_output.h"
#include "zandrel/platform_linux/vsync_source.h"

namespace zandrel::platform_linux {

class LinuxPlatform {
 public:
  // The PulseAudio output at the default sink's format.
  std::unique_ptr<AudioOutput> new_audio_output() const;
  std::unique_ptr<VsyncSource> new_vsync_source() const;
};

}  // namespace zandrel::platform_linux
