#pragma once

#include <string>
#include <vector>

#include "m1/host/display_controller.h"

typedef struct _XDisplay Display;

namespace m1::host {

// The X screen's RandR monitors in the server's order, ids by that position; a screen without
// monitors is one display covering the root window.
std::vector<DisplayInfo> x11_monitors(Display* display);

}  // namespace m1::host
