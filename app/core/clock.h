#pragma once

#include <chrono>
#include <cstdint>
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
  // Time since an arbitrary start that never goes back, whatever happens to the wall clock:
  // what durations are measured with.
  virtual std::chrono::milliseconds monotonic() const = 0;
  virtual std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) = 0;
  // The process-wide clock (the system clock unless a test replaced it).
  static Clock& instance();
  static void setInstance(Clock* clock);  // nullptr restores the system clock
};

class SystemClock : public Clock {
 public:
  QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
  std::chrono::milliseconds monotonic() const override;
  std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) override;
};

// A clock for tests: time stands still until advance() moves it, firing due timers in order.
// Timers follow the monotonic reading, so a step of the wall clock leaves them alone.
class ManualClock : public Clock {
 public:
  explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
  ~ManualClock() override;
  QDateTime now() const override { return now_; }
  std::chrono::milliseconds monotonic() const override { return monotonic_; }
  std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) override;
  // Moves both readings forward, firing every timer that falls due on the way.
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock alone, as a time adjustment of the system would (also backwards).
  void setWallTime(QDateTime wall) { now_ = std::move(wall); }
  // The delay of every running timer (time until it fires), for assertions.
  std::vector<std::chrono::milliseconds> pendingDelays() const;

 private:
  class Timer;
  friend class Timer;
  QDateTime now_;
  std::chrono::milliseconds monotonic_{0};
  std::map<Timer*, bool> timers_;
  uint64_t armings_ = 0;
};

}  // namespace velmora
