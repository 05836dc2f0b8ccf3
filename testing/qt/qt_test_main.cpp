// GoogleTest entry for Qt-based tests: a QApplication exists before any test runs, so tests can
// drive the event loop (QSignalSpy::wait, QCoro::waitFor). Without a display it runs offscreen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "run_all_tests.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as ctest's discovery does) starts no Qt application and no GUI thread.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // A private runtime folder per test program: Qt refuses shared or missing ones.
  QTemporaryDir runtime(QDir::tempPath() + "/velmora-runtime-XXXXXX");
  ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  if (!getenv("DISPLAY") || !*getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return testing_support::runAllTests();
}
