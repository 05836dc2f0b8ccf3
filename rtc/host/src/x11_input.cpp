#include "m1/host/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <atomic>

#include "m1/host/x11_support.h"

namespace m1::host {

namespace {

class XTestBackend final : public InputBackend {
 public:
  explicit XTestBackend(Display* display) : display_(display) {
    // A lost server must not end the process: the owner sees failed() and releases its state.
    survive_lost_connection(display_, failed_);
  }
  ~XTestBackend() override { close_display(display_, failed_); }

  Rect desktop() override {
    Window root;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!failed_) XGetGeometry(display_, DefaultRootWindow(display_), &root, &x, &y, &width, &height, &border, &depth);
    return Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  }
  void move(int32_t x, int32_t y) override {
    if (!failed_) XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  }
  void button(unsigned button, bool down) override {
    if (!failed_) XTestFakeButtonEvent(display_, button, down, CurrentTime);
  }
  void key(uint32_t keycode, bool down) override {
    if (!failed_) XTestFakeKeyEvent(display_, keycode, down, CurrentTime);
  }
  uint32_t keycode_for_keysym(uint32_t keysym) override { return failed_ ? 0 : XKeysymToKeycode(display_, keysym); }
  void reset_idle() override {
    if (!failed_) XResetScreenSaver(display_);
  }
  void flush() override {
    if (!failed_) XFlush(display_);
  }
  void move_by(int32_t dx, int32_t dy) override {
    if (!failed_) XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
  }
  bool failed() override { return failed_; }

 private:
  Display* display_;
  std::atomic<bool> failed_{false};
};

}  // namespace

std::unique_ptr<InputBackend> make_xtest_backend(const std::string& display_name) {
  ignore_x_errors();
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<XTestBackend>(display);
}

}  // namespace m1::host
