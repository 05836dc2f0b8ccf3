#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

// A job on a fresh thread that talks to its owner only by typed messages: the owner's
// cancellation is forwarded to the worker's own, the worker posts Message values, and the
// owner gets the job's result or its failure. A programming error in the job (std::logic_error)
// ends the worker without an answer, which the owner sees as "局域网传输进程已退出，请重试".
template <class Result, class Message = std::monostate>
class BackgroundWorker {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> messages;
    std::optional<Result> result;
    std::exception_ptr error;
    bool answered = true;
    bool done = false;
    bool ownerCancelled = false;
    RemoteFileCancellation cancellation;
  };

 public:
  class Context {
   public:
    const RemoteFileCancellation& cancellation() const { return state_.cancellation; }
    void post(Message message) {
      std::lock_guard lock(state_.mutex);
      state_.messages.push_back(std::move(message));
      state_.changed.notify_all();
    }

   private:
    friend class BackgroundWorker;
    explicit Context(State& state) : state_(state) {}
    State& state_;
  };

  using Job = std::function<Result(Context&)>;

  explicit BackgroundWorker(Job job) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, job = std::move(job)] {
      Context context(*state);
      std::optional<Result> result;
      std::exception_ptr error;
      bool answered = true;
      try {
        result.emplace(job(context));
      } catch (const std::logic_error&) {
        answered = false;
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->error = error;
      state->answered = answered;
      state->done = true;
      state->changed.notify_all();
    });
  }

  ~BackgroundWorker() {
    state_->cancellation.cancel();
    if (thread_.joinable()) thread_.join();
  }

  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Blocks until the job ends, handing each message to onMessage on this thread. A cancellation
  // of `owner` is forwarded to the worker and ends the wait with RemoteFileCancelled.
  Result wait(const RemoteFileCancellation& owner, const std::function<void(Message&)>& onMessage = {}) {
    if (owner.isCancelled()) throw RemoteFileCancelled();
    auto state = state_;
    CancellationListenerScope scope(owner, [state] {
      state->cancellation.cancel();
      std::lock_guard lock(state->mutex);
      state->ownerCancelled = true;
      state->changed.notify_all();
    });
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return state->done || state->ownerCancelled || !state->messages.empty(); });
      while (!state->messages.empty() && !state->ownerCancelled) {
        Message message = std::move(state->messages.front());
        state->messages.pop_front();
        lock.unlock();
        if (onMessage) onMessage(message);
        lock.lock();
      }
      if (state->ownerCancelled) throw RemoteFileCancelled();
      if (!state->done || !state->messages.empty()) continue;
      if (!state->answered) throw RemoteFilesFailure("局域网传输进程已退出，请重试");
      if (state->error) std::rethrow_exception(state->error);
      return std::move(*state->result);
    }
  }

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velmora
