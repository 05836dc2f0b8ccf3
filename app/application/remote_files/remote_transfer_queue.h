#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <type_traits>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/broadcast.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

// The admission queue of the transfers this computer starts with another one: at most two run
// at once, the rest wait first in, first out, each until its own cancellation fires. Named
// batches (folders, multi-item copies) run their items two at a time; items that are transfers
// pass through `run` too, so a batch never adds running transfers beyond the two.
// UI thread only; listeners hear every change until the queue is disposed.
class RemoteTransferQueue {
 public:
  static constexpr int kSlots = 2;

  struct BatchSnapshot {
    std::function<void()> cancel;
    std::int64_t finished = 0;
    QString name;
    std::int64_t running = 0;
    std::int64_t total = 0;
  };

  // Runs `action` on items 0 … count − 1, two at a time; answers how many returned true.
  using ItemRunner =
      std::function<QCoro::Task<std::int64_t>(std::int64_t count, std::function<QCoro::Task<bool>(std::int64_t)>)>;

  RemoteTransferQueue();
  ~RemoteTransferQueue();
  RemoteTransferQueue(const RemoteTransferQueue&) = delete;
  RemoteTransferQueue& operator=(const RemoteTransferQueue&) = delete;

 private:
  struct State;
  struct Batch;

 public:
  // Holds one of the two places while it lives.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class RemoteTransferQueue;
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  // Waits for a place; fails with RemoteFileCancelled when the cancellation fires first (or
  // already has, or fires by the time the place is given).
  QCoro::Task<Slot> admit(std::shared_ptr<RemoteFileCancellation> cancellation);

  // Runs the task once admitted and answers its result; the place is given back however it ends.
  template <class T>
  QCoro::Task<T> run(std::shared_ptr<RemoteFileCancellation> cancellation, std::function<QCoro::Task<T>()> task) {
    // Tasks are made before their await: g++ 12 may destroy temporaries of an await twice.
    QCoro::Task<Slot> admitting = admit(std::move(cancellation));
    Slot slot = co_await admitting;
    QCoro::Task<T> running = task();
    if constexpr (std::is_void_v<T>) {
      co_await running;
    } else {
      T result = co_await running;
      co_return result;
    }
  }

  // Lists a batch while `body` runs; the body gets the batch's cancellation and its item runner.
  template <class T>
  QCoro::Task<T> batch(QString name,
                       std::function<QCoro::Task<T>(std::shared_ptr<RemoteFileCancellation>, ItemRunner)> body) {
    BatchScope scope = openBatch(std::move(name));
    QCoro::Task<T> running = body(scope.cancellation(), scope.runner());
    if constexpr (std::is_void_v<T>) {
      co_await running;
    } else {
      T result = co_await running;
      co_return result;
    }
  }

  std::int64_t queued() const;
  std::vector<BatchSnapshot> batches() const;
  bool busy() const;
  int running() const;
  // Cancels every waiting transfer and every batch; running single transfers go on.
  void cancelQueued();
  // Final: no notification afterwards, everything waiting cancelled, listeners dropped.
  void dispose();

  [[nodiscard]] Broadcast<int>::Subscription listen(std::function<void()> listener);

 private:
  // A listed batch for as long as it lives.
  class BatchScope {
   public:
    BatchScope(std::shared_ptr<State> state, std::shared_ptr<Batch> batch);
    BatchScope(BatchScope&&) noexcept = default;
    ~BatchScope();
    std::shared_ptr<RemoteFileCancellation> cancellation() const;
    ItemRunner runner() const;

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Batch> batch_;
  };
  BatchScope openBatch(QString name);

  std::shared_ptr<State> state_;
};

}  // namespace velmora
