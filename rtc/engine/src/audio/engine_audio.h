#pragma once

// The engine's audio: its device module, the bridge between the module and the transport's
// audio branches, and the mute switch.

#include <memory>

namespace m1 {

class EngineAudio {
 public:
  virtual ~EngineAudio() = default;
};

}  // namespace m1
