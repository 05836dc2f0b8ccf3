#include "m1/host/x11_support.h"

#include <X11/Xlib.h>
#include <mutex>
#include <unistd.h>

namespace m1::host {

void ignore_x_errors() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); });
}

void survive_lost_connection(Display* display, std::atomic<bool>& lost) {
  // The default handler of a lost connection prints and exits; the exit handler below decides.
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler([](Display*) { return 0; }); });
  XSetIOErrorExitHandler(
      display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &lost);
}

void close_display(Display* display, bool lost) {
  if (!display) return;
  if (lost)
    ::close(ConnectionNumber(display));
  else
    XCloseDisplay(display);
}

}  // namespace m1::host
