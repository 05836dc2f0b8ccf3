#pragma once
// The error kinds of the AI subtitle calls as the exported interface reports them; the engine
// itself only reports an unreadable document or configuration, and a client it cannot build.

#include <cstdint>

namespace zandrel {

struct AiBridgeError {
  enum class Kind { InvalidConfiguration, InvalidResponse, Http, Unavailable, Cancelled };
  Kind kind = Kind::InvalidConfiguration;
  uint16_t status = 0;  // Http only
  bool operator==(const AiBridgeError&) const = default;
};

}  // namespace zandrel
