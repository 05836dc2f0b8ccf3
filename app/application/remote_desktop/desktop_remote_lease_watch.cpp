#include "application/remote_desktop/desktop_remote_lease_watch.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/first_of.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;
using Result = std::optional<DesktopRemoteFailure>;

// 500 ms doubled per step, at most 8 s.
milliseconds backoff(int step) { return milliseconds(500) * (1 << std::clamp(step, 0, 4)); }

}  // namespace

bool desktopRemoteAlive(const std::string& status) {
  return status == "pending" || status == "approved" || status == "starting" || status == "connected";
}

DesktopRemoteFailure desktopRemoteEnded(const DesktopRemoteState& state) {
  const std::string& code = state.failureCode;
  const char* text = code == "host_offline"            ? "远程电脑已离线"
                     : code == "host_capture_failed"   ? "对端屏幕采集失败"
                     : code == "host_encoder_failed"   ? "对端画面编码失败，请检查被控端"
                     : code == "host_input_failed"     ? "对端输入通道异常"
                     : code == "host_transport_failed" ? "对端远控进程异常退出"
                     : code == "access_lost"           ? "远程会话授权已失效"
                                                       : "远程会话已结束";
  DesktopRemoteFailure::Flags flags;
  flags.reconnectable = !state.blocksReconnect() && (state.interrupted() || state.status == "expired");
  flags.hostEncoder = code == "host_encoder_failed";
  return DesktopRemoteFailure(text, flags);
}

struct DesktopRemoteLeaseWatch::Shared {
  std::shared_ptr<DesktopRemoteSessionApi> api;
  Completer<> stopped;
  NextWake nextWake;
  int64_t id = 0;
  Completer<DesktopRemoteState> terminal;
  Clock& clock;
  Completer<> done;
  bool ran = false;

  // A pause that `done` cuts short, and the session's wake too when `wakes`.
  static QCoro::Task<void> pause(std::shared_ptr<Shared> s, milliseconds duration, bool wakes) {
    FirstOf<bool> race;
    race.on(s->done, [] { return true; }).after(s->clock, duration, true);
    if (wakes) {
      Completer<> wake = s->nextWake();
      race.on(wake, [] { return true; });
    }
    co_await race.wait();
  }

  static QCoro::Task<Result> poll(std::shared_ptr<Shared> s) {
    int failures = 0;
    for (;;) {
      co_await pause(s, failures == 0 ? kPollInterval : backoff(failures - 1), true);
      if (s->done.isCompleted()) co_return std::nullopt;
      std::shared_ptr<DesktopRemoteSessionApi> api = s->api;
      try {
        const DesktopRemoteState state = co_await api->state(s->id);
        if (!desktopRemoteAlive(state.status)) co_return desktopRemoteEnded(state);
        failures = 0;
      } catch (const DesktopRemoteFailure& failure) {
        if (!failure.reconnectable()) co_return failure;
        ++failures;  // the service could not be reached: keep trying, more slowly
      }
    }
  }

  static QCoro::Task<Result> reportConnected(std::shared_ptr<Shared> s) {
    for (int retries = 0; !s->done.isCompleted(); ++retries) {
      std::shared_ptr<DesktopRemoteSessionApi> api = s->api;
      try {
        co_await api->update(s->id, "connected");
        break;
      } catch (const DesktopRemoteFailure& failure) {
        if (!failure.reconnectable()) co_return failure;
      }
      co_await pause(s, backoff(retries), false);
    }
    Completer<> done = s->done;
    co_await done;
    co_return std::nullopt;
  }

  static QCoro::Task<Result> onWindowExit(std::shared_ptr<Shared> s, QCoro::Task<Result> exited) {
    Result failure = co_await exited;
    if (!failure || !failure->remoteEnded()) co_return failure;
    // The host ended it: give the service a moment to say whether the lease is really over.
    co_await pause(s, milliseconds(2000), false);
    if (s->done.isCompleted()) co_return std::nullopt;
    std::shared_ptr<DesktopRemoteSessionApi> api = s->api;
    // A service slower than the second is not waited for, nor is its call left running.
    auto stop = std::make_shared<DesktopRemoteCallStop>();
    FirstOf<std::optional<DesktopRemoteState>> answer;
    answer
        .task(
            api->stoppableState(s->id, stop),
            [](DesktopRemoteState state) { return std::optional<DesktopRemoteState>(state); }, [stop] { stop->stop(); })
        .after(s->clock, milliseconds(1000), std::nullopt);
    std::optional<DesktopRemoteState> state;
    try {
      state = co_await answer.wait();
    } catch (...) {
      co_return std::nullopt;  // unknown: the session simply ended
    }
    if (!state || desktopRemoteAlive(state->status)) co_return std::nullopt;
    co_return desktopRemoteEnded(*state);
  }
};

DesktopRemoteLeaseWatch::DesktopRemoteLeaseWatch(std::shared_ptr<DesktopRemoteSessionApi> api, Completer<> stopped,
                                                 NextWake nextWake, int64_t id, Completer<DesktopRemoteState> terminal,
                                                 QCoro::Task<std::optional<DesktopRemoteFailure>> exited, Clock& clock)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(api), std::move(stopped), std::move(nextWake), id, std::move(terminal), clock, {}, false})),
      exited_(std::move(exited)) {}

DesktopRemoteLeaseWatch::~DesktopRemoteLeaseWatch() {
  Completer<> done = shared_->done;
  done.complete();
}

QCoro::Task<void> DesktopRemoteLeaseWatch::run() {
  std::shared_ptr<Shared> s = shared_;
  if (s->ran || !exited_) throw std::logic_error("lease watch runs once");
  s->ran = true;
  QCoro::Task<Result> exited = std::move(*exited_);
  exited_.reset();
  FirstOf<Result> first;
  first.task(Shared::onWindowExit(s, std::move(exited)), [](Result r) { return r; })
      .on(s->stopped, [] { return Result(); })
      .on(s->terminal, [](const DesktopRemoteState& state) { return Result(desktopRemoteEnded(state)); })
      .task(Shared::reportConnected(s), [](Result r) { return r; })
      .task(Shared::poll(s), [](Result r) { return r; });
  Result result;
  std::exception_ptr error;
  try {
    result = co_await first.wait();
  } catch (...) {
    error = std::current_exception();
  }
  Completer<> done = s->done;
  done.complete();
  if (error) std::rethrow_exception(error);
  if (result) throw *result;
}

}  // namespace velmora
