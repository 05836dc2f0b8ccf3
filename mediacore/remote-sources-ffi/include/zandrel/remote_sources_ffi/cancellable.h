#pragma once
// The task every cancellable operation of the host runs: its work on the shared I/O runtime,
// raced against the operation's cancellation token. Abandoning the host's pending call stops
// nothing; only the token does.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "zandrel/remote_sources/error.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote_sources_ffi {

template <class T>
using CancellableWork = std::function<asio::awaitable<remote::Outcome<T>>()>;

namespace cancellable_detail {

template <class T>
struct Race {
  CancelToken token;
  // Kept until the work ends: a coroutine lambda's frame refers to its closure.
  CancellableWork<T> make_work;
  std::function<void(remote::Outcome<T>)> done;  // guarded by m
  std::mutex m;
  CancelToken::Registration registration;  // guarded by m
  // Read and emitted only on the work's executor.
  asio::cancellation_signal signal;

  // The first result is the task's; the token is looked at first, so a work that finished
  // while the cancellation was under way still ends Cancelled.
  void finish(remote::Outcome<T> r) {
    std::function<void(remote::Outcome<T>)> to_call;
    CancelToken::Registration gone;
    {
      std::lock_guard lock(m);
      if (!done) return;
      to_call = std::move(done);
      done = nullptr;
      gone = std::move(registration);
    }
    if (token.is_cancelled()) r = remote::SourcesBridgeError::of(remote::SourcesErrorKind::Cancelled);
    to_call(std::move(r));
  }
};

}  // namespace cancellable_detail

// Starts `make_work()` as a task on the shared runtime raced against `token`; `done` runs once,
// on a worker, with the work's result unchanged, or Cancelled as soon as the token is set (the
// unfinished work is cancelled through its slot and dropped; its late result is discarded), or
// Unavailable when the runtime cannot be had or the work throws. A token already set never
// starts the work.
// `near`, when given, is the worker context the work runs on (the one its I/O runs on).
template <class T>
void run_cancellable(const CancelToken& token, CancellableWork<T> make_work,
                     std::function<void(remote::Outcome<T>)> done, asio::io_context* near = nullptr) {
  using remote::SourcesErrorKind;
  auto rt = shared_io_runtime();
  if (!std::holds_alternative<IoRuntime*>(rt)) {
    done(remote::SourcesBridgeError::of(SourcesErrorKind::Unavailable, "no I/O runtime"));
    return;
  }
  if (token.is_cancelled()) {
    done(remote::SourcesBridgeError::of(SourcesErrorKind::Cancelled));
    return;
  }
  auto race = std::make_shared<cancellable_detail::Race<T>>();
  race->token = token;
  race->done = std::move(done);
  race->make_work = std::move(make_work);
  auto ex = near ? near->get_executor() : std::get<IoRuntime*>(rt)->executor();
  asio::post(ex, [race, ex] {
    if (race->token.is_cancelled()) {
      race->finish(remote::SourcesBridgeError::of(SourcesErrorKind::Cancelled));
      return;
    }
    asio::co_spawn(
        ex, race->make_work(),
        asio::bind_cancellation_slot(race->signal.slot(), [race](std::exception_ptr e, remote::Outcome<T> r) {
          if (e) r = remote::SourcesBridgeError::of(SourcesErrorKind::Unavailable, "the operation failed");
          race->finish(std::move(r));
        }));
    // Registered once the work listens on the slot: a cancellation from now on reaches it
    // on its own executor; one that came before is seen here.
    auto registration = race->token.on_cancel([race, ex] {
      asio::post(ex, [race] {
        race->signal.emit(asio::cancellation_type::terminal);
        race->finish(remote::SourcesBridgeError::of(SourcesErrorKind::Cancelled));
      });
    });
    std::lock_guard lock(race->m);
    if (race->done) race->registration = std::move(registration);
  });
}

}  // namespace zandrel::remote_sources_ffi
