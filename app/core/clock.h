#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QDateTime>
#include <QObject>

namespace velmora {

// A one-shot or repeating timer whose callback runs on the UI thread.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  virtual void start(std::chrono::milliseconds interval, bool repeat) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
};

// Where the app's services get time and timers, so that tests move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual QDateTime now() const = 0;
  virtual std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) = 0;
  // The process-wide clock (the system clock unless a test replaced it).
  static Clock& instance();
  static void setInstance(Clock* clock);  // nullptr restores the system clock
};

class SystemClock : public Clock {
 public:
  QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
  std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) override;
};

// A clock for tests: time stands still until advance() moves it, firing due timers in order.
class ManualClock : public Clock {
 public:
  explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
  ~ManualClock() override;
  QDateTime now() const override { return now_; }
  std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) override;
  // Moves time forward, firing every timer that falls due on the way.
  void advance(std::chrono::milliseconds by);
  // The delay of every running timer (time until it fires), for assertions.
  std::vector<std::chrono::milliseconds> pendingDelays() const;

 private:
  class Timer;
  friend class Timer;
  QDateTime now_;
  std::map<Timer*, bool> timers_;
};

}  // namespace velmora
