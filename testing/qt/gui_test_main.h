#pragma once

#include <functional>

namespace testing_support {

// A step of a screen test program that runs once its private X display exists and before the
// QApplication is made (a private bus, a fake desktop service). Register it with a static
// object in the test file; a step that returns false ends the program with status 1.
class GuiSetUpStep {
 public:
  explicit GuiSetUpStep(std::function<bool()> step);
};

}  // namespace testing_support
