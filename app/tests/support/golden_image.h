#pragma once

// Offscreen golden images: a window drawn until it rests, compared pixel for pixel with the
// image stored beside the tests (VELMORA_UPDATE_GOLDEN=1 stores it instead). The picture also
// goes to the screenshot folder for a person to look at.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include <QImage>
#include <QQuickWindow>
#include <QSignalSpy>

namespace velmora::test_golden {

// The same picture three times in a row, a frame apart: every animation has come to rest.
inline QImage settled(QQuickWindow& window) {
  QImage last;
  int same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    QSignalSpy frame(&window, &QQuickWindow::afterAnimating);
    window.update();
    frame.wait(100);
    QImage now = window.grabWindow();
    same = (!last.isNull() && now == last) ? same + 1 : 0;
    last = now;
  }
  return last;
}

inline void compare(QQuickWindow& window, const std::string& name) {
  QImage image = settled(window).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(image.isNull());
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  image.save(QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/golden-" + name));
  const QString stored = QString::fromStdString(std::string(VELMORA_GOLDEN_DIR) + "/" + name);
  if (qEnvironmentVariableIntValue("VELMORA_UPDATE_GOLDEN") == 1) {
    ASSERT_TRUE(image.save(stored));
    return;
  }
  QImage golden(stored);
  ASSERT_FALSE(golden.isNull()) << "no stored image " << stored.toStdString();
  golden = golden.convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(golden.size(), image.size()) << name;
  int differing = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) differing += image.pixel(x, y) != golden.pixel(x, y);
  }
  EXPECT_EQ(differing, 0) << name << " differs from the stored image; see golden-" << name << " in "
                          << VELMORA_SCREENSHOT_DIR;
}

}  // namespace velmora::test_golden
