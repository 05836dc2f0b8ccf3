#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>

#include "files/message_queue.h"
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
    // Closed by the worker once its outcome below is set.
    MessageQueue<Message> messages;
    std::mutex mutex;
    std::optional<Result> result;
    std::exception_ptr error;
    bool answered = true;
    RemoteFileCancellation cancellation;
  };

 public:
  class Context {
   public:
    const RemoteFileCancellation& cancellation() const { return state_.cancellation; }
    // Waits while the owner is that many messages behind; dropped once the owner went away.
    void post(Message message) { state_.messages.push(std::move(message)); }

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
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(result);
        state->error = error;
        state->answered = answered;
      }
      state->messages.close();
    });
  }

  ~BackgroundWorker() {
    state_->cancellation.cancel();
    // A worker blocked on a full queue is released; what it posts from now on is dropped.
    state_->messages.abandon();
    if (thread_.joinable()) thread_.join();
  }

  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Blocks until the job ends, handing each message to onMessage on this thread. A cancellation
  // of `owner` is forwarded to the worker and ends the wait with RemoteFileCancelled.
  Result wait(const RemoteFileCancellation& owner, const std::function<void(Message&)>& onMessage = {}) {
    if (owner.isCancelled()) throw RemoteFileCancelled();
    auto state = state_;
    CancellationListenerScope scope(owner, [state] { state->cancellation.cancel(); });
    while (auto message = state->messages.pop(&owner)) {
      if (onMessage) onMessage(*message);
    }
    std::lock_guard lock(state->mutex);
    if (!state->answered) throw RemoteFilesFailure("局域网传输进程已退出，请重试");
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->result);
  }

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velmora
