// GoogleTest entry for screen tests: a private Xvfb display and a QApplication on it, so that
// windows are real X11 windows and screenshots show what a person would see.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QQuickStyle>
#include <QTemporaryDir>

#include "common/child_process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir runtime(QDir::tempPath() + "/velmora-gui-XXXXXX");
  ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  testing_support::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle("Basic");
  return RUN_ALL_TESTS();
}
