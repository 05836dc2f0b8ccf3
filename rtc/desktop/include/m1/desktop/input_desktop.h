#pragma once

#include <string>

namespace m1 {

// The desktop that receives input, as host threads follow it. An X display has one desktop:
// lock screens and prompts are ordinary windows on it, so every thread is always on it.
std::string desktop_object_name(const std::string& display_name);
bool thread_on_input_desktop();
bool attach_input_desktop();

}  // namespace m1
