#pragma once

// Offscreen screens compared pixel for pixel with the images stored beside the golden tests;
// VELMORA_UPDATE_GOLDEN=1 stores new ones. Every image is also saved to the screenshot folder.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include <QAnimationDriver>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimerEvent>

namespace velmora::test_golden {

// Animations run on this time from the first comparison on: real time, which each comparison
// moves on by more than any finite animation lasts, so a picture never catches one half-way
// however the machine is loaded.
class GoldenAnimationTime : public QAnimationDriver {
 public:
  static GoldenAnimationTime& installed() {
    static GoldenAnimationTime* time = [] {
      auto* t = new GoldenAnimationTime;
      t->install();
      return t;
    }();
    return *time;
  }
  void step(qint64 ms) {
    for (qint64 done = 0; done < ms; done += 16) {
      skipped_ += 16;
      advanceAnimation();
    }
  }
  qint64 elapsed() const override { return real_.elapsed() + skipped_; }

 protected:
  void start() override {
    QAnimationDriver::start();
    ticks_.start(16, this);
  }
  void stop() override {
    ticks_.stop();
    QAnimationDriver::stop();
  }
  void timerEvent(QTimerEvent* event) override {
    if (event->timerId() == ticks_.timerId()) advanceAnimation();
  }

 private:
  GoldenAnimationTime() { real_.start(); }
  QElapsedTimer real_;
  QBasicTimer ticks_;
  qint64 skipped_ = 0;
};

// The same picture three frames in a row: every animation and late load has come to rest.
inline QImage settled(QQuickWindow& window) {
  GoldenAnimationTime::installed().step(2000);
  QImage last;
  int same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    GoldenAnimationTime::installed().step(50);
    QSignalSpy frame(&window, &QQuickWindow::afterAnimating);
    window.update();
    frame.wait(100);
    QImage now = window.grabWindow();
    same = (!last.isNull() && now == last) ? same + 1 : 0;
    last = now;
  }
  return last;
}

inline void compareWithStored(QQuickWindow& window, const std::string& name) {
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
