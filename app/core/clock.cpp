#include "core/clock.h"

#include <algorithm>

#include <QTimer>

namespace velmora {
namespace {

Clock* g_clock = nullptr;

class QtTimer : public ClockTimer {
 public:
  explicit QtTimer(std::function<void()> callback) {
    QObject::connect(&timer_, &QTimer::timeout, [cb = std::move(callback)] { cb(); });
  }
  void start(std::chrono::milliseconds interval, bool repeat) override {
    timer_.setSingleShot(!repeat);
    timer_.start(interval);
  }
  void stop() override { timer_.stop(); }
  bool active() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};

}  // namespace

Clock& Clock::instance() {
  static SystemClock system;
  return g_clock ? *g_clock : system;
}

void Clock::setInstance(Clock* clock) { g_clock = clock; }

std::chrono::milliseconds SystemClock::monotonic() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::unique_ptr<ClockTimer> SystemClock::createTimer(std::function<void()> callback) {
  return std::make_unique<QtTimer>(std::move(callback));
}

class ManualClock::Timer : public ClockTimer {
 public:
  Timer(ManualClock* clock, std::function<void()> callback) : clock_(clock), callback_(std::move(callback)) {
    clock_->timers_[this] = true;
  }
  ~Timer() override {
    if (clock_) clock_->timers_.erase(this);
  }
  void start(std::chrono::milliseconds interval, bool repeat) override {
    interval_ = std::max(interval, std::chrono::milliseconds(0));
    repeat_ = repeat;
    due_ = clock_->monotonic_ + interval_;
    armed_ = ++clock_->armings_;
    active_ = true;
  }
  void stop() override { active_ = false; }
  bool active() const override { return active_; }

  ManualClock* clock_;
  std::function<void()> callback_;
  std::chrono::milliseconds interval_{0};
  bool repeat_ = false;
  bool active_ = false;
  std::chrono::milliseconds due_{0};
  uint64_t armed_ = 0;  // timers due at once fire in the order they were started
};

ManualClock::ManualClock(QDateTime start) : now_(std::move(start)) {}

ManualClock::~ManualClock() {
  for (auto& [timer, _] : timers_) timer->clock_ = nullptr;
}

std::unique_ptr<ClockTimer> ManualClock::createTimer(std::function<void()> callback) {
  return std::make_unique<Timer>(this, std::move(callback));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  by = std::max(by, std::chrono::milliseconds(0));
  const std::chrono::milliseconds end = monotonic_ + by;
  for (;;) {
    Timer* next = nullptr;
    for (auto& [timer, _] : timers_) {
      if (timer->active_ && timer->due_ <= end &&
          (!next || timer->due_ < next->due_ || (timer->due_ == next->due_ && timer->armed_ < next->armed_))) {
        next = timer;
      }
    }
    if (!next) break;
    now_ = now_.addMSecs((next->due_ - monotonic_).count());
    monotonic_ = next->due_;
    if (next->repeat_ && next->interval_.count() > 0) {
      next->due_ = monotonic_ + next->interval_;
      next->armed_ = ++armings_;
    } else {
      next->active_ = false;
    }
    auto callback = next->callback_;  // the callback may destroy its timer
    callback();
  }
  now_ = now_.addMSecs((end - monotonic_).count());
  monotonic_ = end;
}

std::vector<std::chrono::milliseconds> ManualClock::pendingDelays() const {
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& [timer, _] : timers_) {
    if (timer->active_) delays.emplace_back(timer->due_ - monotonic_);
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

}  // namespace velmora
