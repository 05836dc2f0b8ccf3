#pragma once
// The process-wide asynchronous runtime: two "zandrel-io" workers, each driving an Asio context
// of its own, a pool of "zandrel-io" threads for blocking jobs, and blocking calls raced
// against tokens.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zandrel/shared/cancel_token.h"

namespace zandrel {

inline constexpr const char* kIoThreadName = "zandrel-io";

class IoRuntime {
 public:
  // Starts `workers` threads, each driving a context of its own.
  explicit IoRuntime(int workers = 2, size_t max_blocking_threads = 8);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // The workers' contexts in turn. One thread drives each, so the handlers of an I/O object
  // never hop between threads (a context shared by both would wake the other worker for
  // nearly every event), while independent users spread over both workers.
  asio::io_context& context();
  asio::io_context::executor_type executor() { return context().get_executor(); }
  // True on one of this runtime's worker threads (which must never block on it).
  bool on_worker_thread() const;

  // Runs a blocking function on a blocking-job thread (started on demand, up to the limit).
  void spawn_blocking(std::function<void()> job);

 private:
  void blocking_loop();

  struct Driven {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<Driven>> contexts_;
  std::atomic<size_t> next_context_{0};
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;

  std::mutex jobs_m_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> blocking_;
  size_t idle_ = 0;
  size_t max_blocking_;
  bool stopping_ = false;
};

// One-time slot: the first `get` builds with the factory, concurrent first callers wait for
// that one build, and a failure is kept as text and never retried.
class RuntimeSlot {
 public:
  using Factory = std::function<std::unique_ptr<IoRuntime>()>;
  explicit RuntimeSlot(Factory f) : factory_(std::move(f)) {}
  // The runtime, or a fresh copy of the creation error's text.
  std::variant<IoRuntime*, std::string> get();
  int builds() const { return builds_; }

 private:
  Factory factory_;
  std::once_flag once_;
  std::unique_ptr<IoRuntime> runtime_;
  std::string error_;
  int builds_ = 0;
};

// The process-wide runtime, built on the first call and kept for the life of the process.
std::variant<IoRuntime*, std::string> shared_io_runtime();

// What a cancellable call ends with.
enum class CallEnd { Done, Cancelled };

// What the work of a blocking call is given: the shared context for its I/O objects, the
// calling thread's executor to bind its handlers to (so that its steps run on the caller),
// and the cancellation slot to bind to the operations it waits on.
struct CallContext {
  asio::io_context& io;
  asio::io_context::executor_type executor;
  asio::cancellation_slot slot;
};

// Blocking run of asynchronous work raced against two tokens, from a thread that is not a
// worker of the runtime. `start` runs on the calling thread and calls `done` once with the
// result; `done` owns the context behind `CallContext::executor`, so work that holds tracked
// work on it from another thread keeps `done` (or a copy) until that work is released. At every
// wake-up the first token is checked, then the second; a cancelled token ends the call with
// Cancelled at once: work that has not started is not started, the slot's signal is emitted, so
// the operations the work waits on end with operation_aborted, and their clean-up runs on a
// blocking-job thread. The cancellation stays in force for that clean-up: an operation the work
// binds to the slot afterwards (it was not listening yet when the signal went out) is cancelled
// as soon as it is bound, so no thread is left waiting on it.
template <class T>
std::variant<T, CallEnd> cancellable_call(IoRuntime& rt, const CancelToken& first, const CancelToken& second,
                                          std::function<void(const CallContext&, std::function<void(T)> done)> start) {
  if (rt.on_worker_thread()) throw std::logic_error("a worker thread of the I/O runtime must not block on it");
  if (first.is_cancelled() || second.is_cancelled()) return CallEnd::Cancelled;
  // Everything below is touched only by the thread that runs `local` (the caller, then the
  // blocking-job thread it hands over to), one at a time.
  struct Shared {
    asio::io_context local;
    std::optional<T> result;
    asio::cancellation_signal signal;
    bool cancelled = false;
    // Emits and clears: asio leaves an operation's handler in the slot after it completes, and
    // emitting that one later would reach into an I/O object the work may have destroyed. So
    // after the cancel, whatever the slot holds was bound since the last emission.
    void cancel_waits() {
      signal.emit(asio::cancellation_type::all);
      signal.slot().clear();
    }
    // After each handler of the work once cancelled: cancel what it has just started to wait on.
    void cancel_new_waits() {
      if (cancelled && signal.slot().has_handler()) cancel_waits();
    }
  };
  auto sh = std::make_shared<Shared>();
  auto guard = asio::make_work_guard(sh->local);
  auto wake = [sh] { asio::post(sh->local, [] {}); };
  auto r1 = first.on_cancel(wake);
  auto r2 = second.on_cancel(wake);
  asio::post(sh->local, [&rt, sh, start = std::move(start)] {
    if (sh->cancelled) return;
    CallContext ctx{rt.context(), sh->local.get_executor(), sh->signal.slot()};
    start(ctx, [sh](T v) {
      if (!sh->result) sh->result.emplace(std::move(v));
    });
  });
  auto drain = [&] {
    guard.reset();
    while (sh->local.poll_one()) sh->cancel_new_waits();
    if (!sh->local.stopped())
      rt.spawn_blocking([sh] {
        while (sh->local.run_one()) sh->cancel_new_waits();
      });
  };
  for (;;) {
    if (first.is_cancelled() || second.is_cancelled()) {
      sh->cancelled = true;
      // Work that has finished waits on nothing; its slot may hold a spent handler.
      if (!sh->result) sh->cancel_waits();
      drain();
      return CallEnd::Cancelled;
    }
    if (sh->result) {
      T v = std::move(*sh->result);
      drain();
      return v;
    }
    sh->local.run_one();
  }
}

// A blocking run without tokens of its own.
template <class T>
T block_on(IoRuntime& rt, std::function<void(const CallContext&, std::function<void(T)> done)> start) {
  CancelToken never;
  return std::get<T>(cancellable_call<T>(rt, never, never, std::move(start)));
}

}  // namespace zandrel
