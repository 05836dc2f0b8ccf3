#pragma once
// A presenter host that ticks when the test says so: each tick calls the attached callback with
// the target now + period, "now" read from an injected clock (the manual clock the playback
// clock is driven by, or the pacing clock of the null audio output). Ticks run on the caller's
// thread, or, when made threaded, on a host thread of its own that runs the ticks asked for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/player_core/monotonic_clock.h"
#include "zandrel/player_core/rendering/presenter_host.h"

namespace zandrel::test_support {

namespace pc = zandrel::player_core;

class SteppedPresenterHost final : public pc::PresenterHost {
 public:
  static constexpr std::chrono::nanoseconds kDefaultPeriod{16'666'667};

  explicit SteppedPresenterHost(const pc::MonotonicClock& clock, std::chrono::nanoseconds period = kDefaultPeriod,
                                bool threaded = false);
  explicit SteppedPresenterHost(std::shared_ptr<platform_linux::PacingClock> clock,
                                std::chrono::nanoseconds period = kDefaultPeriod, bool threaded = false);
  ~SteppedPresenterHost() override;

  // Fails (dropping the callback) when a callback is attached already or `attach_error` is set.
  std::optional<std::string> attach(pc::VsyncCallback callback) override;
  void detach() override;

  // Unthreaded: one call of the callback on this thread; false when nothing is attached.
  bool tick();
  // Threaded: asks the host thread for n more ticks, and waits until every asked tick ran
  // (false when that took longer than `bound`, or nothing is attached).
  void request_ticks(size_t n);
  bool wait_ticks(std::chrono::milliseconds bound = std::chrono::seconds(30));

  void set_period(std::chrono::nanoseconds period);
  std::chrono::nanoseconds period() const;
  bool attached() const;
  uint64_t ticks_run() const;
  void set_attach_error(std::optional<std::string> error);

 private:
  void run_one();
  void thread_loop();

  std::function<pc::MonoInstant()> now_;
  const bool threaded_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::mutex call_m_;  // held while the callback runs, so detach waits for a running tick
  pc::VsyncCallback callback_;
  std::chrono::nanoseconds period_;
  std::optional<std::string> attach_error_;
  uint64_t ticks_ = 0;
  size_t pending_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zandrel::test_support
