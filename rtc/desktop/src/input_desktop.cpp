#include "m1/desktop/input_desktop.h"

#include <cstdlib>

namespace m1 {

std::string desktop_object_name(const std::string& display_name) {
  if (!display_name.empty()) return display_name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

bool thread_on_input_desktop() { return true; }

bool attach_input_desktop() { return true; }

}  // namespace m1
