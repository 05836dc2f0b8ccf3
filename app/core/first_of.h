#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"

namespace velmora {

// The first of several waits to finish. `wait` resumes once, with the value (or the failure) of
// the first wait that ends; at that moment every other wait is withdrawn: its timer stops, its
// signal forgets the race, a task's `abort` runs (so that a losing HTTP call is cancelled) and
// whatever a task still gives later is dropped. Nothing of a decided race stays registered on
// a long-lived signal, so loops may race the same signal again and again. UI thread only.
// Build the race as a named local and then co_await its wait() (see the rule in async.h).
//
//   FirstOf<std::optional<State>> race;
//   race.task(api.state(id), [](State s) { return std::optional<State>(s); })
//       .on(stopped, [] { return std::optional<State>(); });
//   std::optional<State> state = co_await race.wait();
template <typename T>
class FirstOf {
 public:
  FirstOf() : race_(std::make_shared<Race>()) {}

  // A signal: its value (through `map`) when it completes, its failure when it fails.
  template <typename U, typename Map>
  FirstOf& on(const Completer<U>& signal, Map map) {
    if (race_->decided) return *this;
    std::weak_ptr<Race> weak = race_;
    Completer<U> copy = signal;
    const int contender = ++race_->contenders;
    const int id = copy.onComplete([weak, copy, map, contender]() {
      auto race = weak.lock();
      if (!race || race->decided) return;
      if (copy.failed()) {
        race->settle(contender, std::nullopt, copy.error());
      } else if constexpr (std::is_void_v<U>) {
        race->settle(contender, map(), nullptr);
      } else {
        race->settle(contender, map(*copy.value()), nullptr);
      }
    });
    if (!race_->decided) race_->withdrawals.emplace_back(contender, [copy, id]() mutable { copy.withdraw(id); });
    return *this;
  }

  // A pause on `clock` that gives `value` when it has passed.
  FirstOf& after(Clock& clock, std::chrono::milliseconds delay, T value) {
    std::weak_ptr<Race> weak = race_;
    const int contender = ++race_->contenders;
    auto timer = std::shared_ptr<ClockTimer>(clock.createTimer([weak, value, contender]() {
      if (auto race = weak.lock(); race && !race->decided) race->settle(contender, value, nullptr);
    }));
    if (race_->decided) return *this;
    timer->start(std::max(delay, std::chrono::milliseconds(0)), false);
    race_->withdrawals.emplace_back(contender, [timer]() { timer->stop(); });
    return *this;
  }

  // A task already running: its result through `map`, or its failure. `abort` runs when another
  // wait wins first; the task then ends on its own and its result is dropped.
  template <typename U, typename Map>
  FirstOf& task(QCoro::Task<U> task, Map map, std::function<void()> abort = {}) {
    const int contender = ++race_->contenders;
    if (race_->decided) {
      if (abort) abort();  // lost before it began
    } else if (abort) {
      race_->withdrawals.emplace_back(contender, std::move(abort));
    }
    detach(settleFrom(race_, contender, std::move(task), std::move(map)));
    return *this;
  }

  // Resumes once the race is decided. One waiter per race.
  QCoro::Task<T> wait() {
    auto race = race_;
    co_await race->result;
    T value = *race->value;
    co_return value;
  }

 private:
  struct Race {
    bool decided = false;
    int contenders = 0;
    std::optional<T> value;
    Completer<> result;
    std::vector<std::pair<int, std::function<void()>>> withdrawals;  // by contender

    void settle(int winner, std::optional<T> v, std::exception_ptr error) {
      if (decided) return;
      decided = true;
      value = std::move(v);
      auto withdraw = std::move(withdrawals);
      withdrawals.clear();
      for (auto& [contender, w] : withdraw)
        if (contender != winner) w();
      if (error)
        result.fail(error);
      else
        result.complete();
    }
  };

  template <typename U, typename Map>
  static QCoro::Task<void> settleFrom(std::shared_ptr<Race> keep, int contender, QCoro::Task<U> task, Map map) {
    std::weak_ptr<Race> weak = keep;
    keep.reset();  // a task that never ends must not hold the race
    std::optional<T> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<U>) {
        co_await task;
        value.emplace(map());
      } else {
        U result = co_await task;
        value.emplace(map(std::move(result)));
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (auto race = weak.lock()) race->settle(contender, std::move(value), error);
  }

  std::shared_ptr<Race> race_;
};

}  // namespace velmora
