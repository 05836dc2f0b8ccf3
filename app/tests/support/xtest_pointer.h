#pragma once

// The X server's own pointer, moved and pressed through XTest on the test's display: input as
// a person's mouse gives it, through the server, to whatever window is under it.
#include <QPoint>

namespace test_support {

class XTestPointer {
 public:
  // The display of $DISPLAY; `ready` is false without one or without XTest.
  XTestPointer();
  ~XTestPointer();
  XTestPointer(const XTestPointer&) = delete;
  XTestPointer& operator=(const XTestPointer&) = delete;

  bool ready() const { return display_ != nullptr; }
  // Screen coordinates; each call has reached the server when it returns.
  void moveTo(QPoint screen);
  void press();
  void release();

 private:
  void* display_ = nullptr;
};

}  // namespace test_support
