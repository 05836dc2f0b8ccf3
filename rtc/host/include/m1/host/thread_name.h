#pragma once

#include <string>

namespace m1::host {

// Names the calling thread; the kernel keeps 15 bytes, so longer names are cut there.
void set_thread_name(const std::string& name);

}  // namespace m1::host
