#pragma once
// The process-wide asynchronous runtime: an Asio context driven by two "zandrel-io" workers,
// a pool of "zandrel-io" threads for blocking jobs, and blocking calls raced against tokens.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zandrel/shared/cancel_token.h"

namespace zandrel {

inline constexpr const char* kIoThreadName = "zandrel-io";

class IoRuntime {
 public:
  // Starts `workers` threads driving the context.
  explicit IoRuntime(int workers = 2, size_t max_blocking_threads = 8);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  asio::io_context& context() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // True on one of this runtime's worker threads (which must never block on it).
  bool on_worker_thread() const;

  // Runs a blocking function on a blocking-job thread (started on demand, up to the limit).
  void spawn_blocking(std::function<void()> job);

 private:
  void blocking_loop();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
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

// Blocking run of asynchronous work raced against two tokens. `start` runs on the runtime
// and begins the work, binding `slot` to the operations it waits on; it calls `done` once
// with the result. The first token is checked, then the second, before the work starts
// and at every wake-up; on cancellation the slot's signal is emitted (the waiting
// operations end with operation_aborted and clean up) and nothing more is waited for.
template <class T>
std::variant<T, CallEnd> cancellable_call(IoRuntime& rt, const CancelToken& first, const CancelToken& second,
                                          std::function<void(asio::cancellation_slot slot, std::function<void(T)> done)> start) {
  if (first.is_cancelled() || second.is_cancelled()) return CallEnd::Cancelled;
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> result;
    bool woken = false;
    asio::cancellation_signal signal;
  };
  auto sh = std::make_shared<Shared>();
  auto wake = [sh] {
    std::lock_guard lock(sh->m);
    sh->woken = true;
    sh->cv.notify_all();
  };
  auto r1 = first.on_cancel(wake);
  auto r2 = second.on_cancel(wake);
  // The start and the cancellation signal run on one strand: the signal is not thread-safe.
  auto strand = asio::make_strand(rt.context());
  asio::post(strand, [sh, start = std::move(start)] {
    start(sh->signal.slot(), [sh](T v) {
      std::lock_guard lock(sh->m);
      if (!sh->result) sh->result.emplace(std::move(v));
      sh->cv.notify_all();
    });
  });
  std::unique_lock lock(sh->m);
  for (;;) {
    if (first.is_cancelled() || second.is_cancelled()) {
      lock.unlock();
      asio::post(strand, [sh] { sh->signal.emit(asio::cancellation_type::all); });
      return CallEnd::Cancelled;
    }
    if (sh->result) return std::move(*sh->result);
    sh->cv.wait(lock, [&] { return sh->result.has_value() || sh->woken; });
    sh->woken = false;
  }
}

}  // namespace zandrel
