#pragma once

// The host's link budget: the target profile from the viewer's choice, the route and the measured link.

#include <cstdint>
#include <string>

namespace m1 {

struct LanAvailability {
  uint32_t width = 0, height = 0, fps = 0;
  std::string reason;  // empty: available
  uint32_t bitrate_bps = 0;
};

}  // namespace m1
