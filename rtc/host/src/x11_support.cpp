#include "m1/host/x11_support.h"

#include <X11/Xlib.h>
#include <mutex>

namespace m1::host {

void ignore_x_errors() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); });
}

}  // namespace m1::host
