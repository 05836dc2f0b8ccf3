#pragma once
// libplacebo's messages into the library log under the target "libplacebo": fatal and error as
// error, warn, info, debug and trace as debug.

#include <cstdint>

#include "zandrel/shared/library_log.h"

struct pl_log_t;

namespace zandrel::platform_linux {

library_log::Level placebo_log_level(int pl_level);
// A log at INFO level that forwards into the library log; pl_log_destroy frees it.
const pl_log_t* create_placebo_log();
// The text of one libplacebo message as the bridge passes it on.
void forward_placebo_message(int pl_level, const char* text);

}  // namespace zandrel::platform_linux
