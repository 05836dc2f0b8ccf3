// The stepped presenter host: ticks on request, on the caller's thread or on a host thread.
#include "zandrel/test_support/stepped_presenter_host.h"

#include "zandrel/shared/thread_names.h"

namespace zandrel::test_support {

SteppedPresenterHost::SteppedPresenterHost(const pc::MonotonicClock& clock, std::chrono::nanoseconds period,
                                           bool threaded)
    : now_([&clock] { return clock.now(); }), threaded_(threaded), period_(period) {}

SteppedPresenterHost::SteppedPresenterHost(std::shared_ptr<platform_linux::PacingClock> clock,
                                           std::chrono::nanoseconds period, bool threaded)
    : now_([clock] { return clock->now(); }), threaded_(threaded), period_(period) {}

SteppedPresenterHost::~SteppedPresenterHost() { detach(); }

std::optional<std::string> SteppedPresenterHost::attach(pc::VsyncCallback callback) {
  std::lock_guard lock(m_);
  if (attach_error_) return attach_error_;
  if (callback_) return std::string("platform unavailable: presenter host already attached");
  callback_ = std::move(callback);
  if (threaded_) {
    stop_ = false;
    pending_ = 0;
    thread_ = start_named_thread("zandrel-dxgi-vsync", [this] { thread_loop(); });
  }
  return std::nullopt;
}

void SteppedPresenterHost::detach() {
  std::thread thread;
  {
    std::lock_guard lock(m_);
    stop_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
  pc::VsyncCallback dropped;
  {
    std::lock_guard call(call_m_);  // waits for a tick still running on another thread
    std::lock_guard lock(m_);
    dropped = std::move(callback_);
    callback_ = nullptr;
    pending_ = 0;
  }
  cv_.notify_all();
}

void SteppedPresenterHost::run_one() {
  std::lock_guard call(call_m_);
  pc::VsyncTick tick;
  pc::VsyncCallback* callback = nullptr;
  {
    std::lock_guard lock(m_);
    if (!callback_) return;
    callback = &callback_;
    tick.period = period_;
    ++ticks_;
  }
  tick.target = now_() + tick.period;
  (*callback)(tick);  // detach cannot drop it while call_m_ is held
}

bool SteppedPresenterHost::tick() {
  if (!attached()) return false;
  run_one();
  return true;
}

void SteppedPresenterHost::request_ticks(size_t n) {
  {
    std::lock_guard lock(m_);
    pending_ += n;
  }
  cv_.notify_all();
}

bool SteppedPresenterHost::wait_ticks(std::chrono::milliseconds bound) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, bound, [&] { return pending_ == 0 || !callback_; }) && callback_ && pending_ == 0;
}

void SteppedPresenterHost::thread_loop() {
  for (;;) {
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
      if (stop_) return;
    }
    run_one();
    {
      std::lock_guard lock(m_);
      if (pending_ > 0) --pending_;
    }
    cv_.notify_all();
  }
}

void SteppedPresenterHost::set_period(std::chrono::nanoseconds period) {
  std::lock_guard lock(m_);
  period_ = period;
}
std::chrono::nanoseconds SteppedPresenterHost::period() const {
  std::lock_guard lock(m_);
  return period_;
}
bool SteppedPresenterHost::attached() const {
  std::lock_guard lock(m_);
  return static_cast<bool>(callback_);
}
uint64_t SteppedPresenterHost::ticks_run() const {
  std::lock_guard lock(m_);
  return ticks_;
}
void SteppedPresenterHost::set_attach_error(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  attach_error_ = std::move(error);
}

}  // namespace zandrel::test_support
