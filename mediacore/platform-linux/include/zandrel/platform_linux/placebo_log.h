#pragma once
// libplacebo's messages into the library log under the target "libplacebo": fatal and error as
// error, warn, info, debug and trace as debug.

#include <cstdint>
#include <string>

#include "zandrel/shared/library_log.h"

struct pl_log_t;

namespace zandrel::platform_linux {

library_log::Level placebo_log_level(int pl_level);
// A log at INFO level that forwards into the library log; pl_log_destroy frees it.
const pl_log_t* create_placebo_log();
// The text of one libplacebo message as the bridge passes it on.
void forward_placebo_message(int pl_level, const char* text);
// libplacebo's version text, "unknown" when it has none.
std::string libplacebo_version_string();

}  // namespace zandrel::platform_linux
