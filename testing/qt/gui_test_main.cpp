// GoogleTest entry for screen tests: a private Xvfb display and a QApplication on it, so that
// windows are real X11 windows and screenshots show what a person would see.
#include "gui_test_main.h"

#include <csignal>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QQuickStyle>
#include <QTemporaryDir>

#include "common/child_process.h"
#include "run_all_tests.h"

namespace testing_support {
namespace {

std::vector<std::function<bool()>>& setUpSteps() {
  static std::vector<std::function<bool()>> steps;
  return steps;
}

}  // namespace

namespace {

// The teardown after the tests (the application, Qt's thread pool, the display) is bounded: a
// program that hangs there fails within a minute, saying so, rather than at ctest's time-out.
void boundTheExit() {
  std::signal(SIGALRM, [](int) {
    static const char message[] = "gui test: the program did not end within 60 s of its last test\n";
    (void)::write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
  });
  ::alarm(60);
}

}  // namespace

GuiSetUpStep::GuiSetUpStep(std::function<bool()> step) { setUpSteps().push_back(std::move(step)); }

}  // namespace testing_support

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as ctest's discovery does) needs no display and starts no GUI thread.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QTemporaryDir runtime(QDir::tempPath() + "/velmora-gui-XXXXXX");
  ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  testing_support::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  for (const auto& step : testing_support::setUpSteps()) {
    if (!step()) return 1;
  }
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle("Basic");
  const int status = testing_support::runAllTests();
  testing_support::boundTheExit();
  return status;
}
