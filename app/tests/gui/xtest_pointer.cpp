// Kept apart from the tests: Xlib's macros clash with Qt's and GoogleTest's names.
#include "tests/support/xtest_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace test_support {

namespace {
Display* as(void* display) { return static_cast<Display*>(display); }
}  // namespace

XTestPointer::XTestPointer() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return;
  }
  display_ = display;
}

XTestPointer::~XTestPointer() {
  if (!display_) return;
  // A button left down would stay down for the rest of the display's life.
  XTestFakeButtonEvent(as(display_), 1, False, CurrentTime);
  XSync(as(display_), False);
  XCloseDisplay(as(display_));
}

void XTestPointer::moveTo(QPoint screen) {
  if (!display_) return;
  XTestFakeMotionEvent(as(display_), -1, screen.x(), screen.y(), CurrentTime);
  XSync(as(display_), False);
}

void XTestPointer::press() {
  if (!display_) return;
  XTestFakeButtonEvent(as(display_), 1, True, CurrentTime);
  XSync(as(display_), False);
}

void XTestPointer::release() {
  if (!display_) return;
  XTestFakeButtonEvent(as(display_), 1, False, CurrentTime);
  XSync(as(display_), False);
}

}  // namespace test_support
