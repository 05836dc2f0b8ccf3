#include "application/remote_files/remote_transfer_queue.h"

#include <algorithm>

#include <QCoreApplication>
#include <QMetaObject>

namespace velmora {

namespace {

// Waiters resume from the event loop, never inside cancel() or inside another transfer's end:
// a resumed transfer may drop the token whose listeners are still running.
void later(std::function<void()> action) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(action), Qt::QueuedConnection);
}

struct Permit {
  std::shared_ptr<RemoteFileCancellation> cancellation;
  Completer<void> signal;
  RemoteFileCancellation::Remover detach;
};

}  // namespace

struct RemoteTransferQueue::Batch {
  QString name;
  std::shared_ptr<RemoteFileCancellation> cancellation = std::make_shared<RemoteFileCancellation>();
  std::int64_t total = 0;
  std::int64_t finished = 0;
  std::int64_t running = 0;
};

struct RemoteTransferQueue::State : std::enable_shared_from_this<State> {
  std::deque<std::shared_ptr<Permit>> waiting;
  std::list<std::shared_ptr<Batch>> batches;
  int running = 0;
  bool disposed = false;
  Broadcast<int> changes;

  void notify() {
    if (!disposed) changes.add(0);
  }

  void dispatch() {
    while (running < kSlots && !waiting.empty()) {
      std::shared_ptr<Permit> permit = waiting.front();
      waiting.pop_front();
      ++running;
      if (permit->detach) std::exchange(permit->detach, {})();
      Completer<void> signal = permit->signal;
      later([signal]() mutable { signal.complete(); });
    }
    notify();
  }

  void release() {
    --running;
    dispatch();
  }

  void cancelQueued() {
    const std::deque<std::shared_ptr<Permit>> copy = waiting;
    for (const auto& permit : copy) permit->cancellation->cancel();
    const std::list<std::shared_ptr<Batch>> batchCopy = batches;
    for (const auto& batch : batchCopy) batch->cancellation->cancel();
  }

  QCoro::Task<std::int64_t> runItems(std::shared_ptr<Batch> batch, std::int64_t count,
                                     std::function<QCoro::Task<bool>(std::int64_t)> action) {
    batch->total = count;
    notify();
    auto cursor = std::make_shared<std::int64_t>(0);
    auto successes = std::make_shared<std::int64_t>(0);
    auto self = shared_from_this();
    auto worker = [self, batch, count, action, cursor, successes]() -> QCoro::Task<void> {
      while (!batch->cancellation->isCancelled() && *cursor < count) {
        const std::int64_t item = (*cursor)++;
        ++batch->running;
        self->notify();
        std::exception_ptr failure;
        bool success = false;
        try {
          QCoro::Task<bool> acting = action(item);
          success = co_await acting;
        } catch (...) {
          failure = std::current_exception();
        }
        --batch->running;
        ++batch->finished;
        if (success) ++*successes;
        self->notify();
        if (failure) std::rethrow_exception(failure);
      }
    };
    // Both start at once; each runs on until the items are gone or its own action failed.
    QCoro::Task<void> first = worker();
    QCoro::Task<void> second = worker();
    std::exception_ptr failure;
    for (QCoro::Task<void>* task : {&first, &second}) {
      try {
        co_await *task;
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (batch->cancellation->isCancelled()) throw RemoteFileCancelled();
    const std::int64_t result = *successes;
    co_return result;
  }
};

RemoteTransferQueue::RemoteTransferQueue() : state_(std::make_shared<State>()) {}

RemoteTransferQueue::~RemoteTransferQueue() {
  // Nothing may stay parked on a queue that is gone.
  state_->disposed = true;
  state_->cancelQueued();
}

RemoteTransferQueue::Slot& RemoteTransferQueue::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

RemoteTransferQueue::Slot::~Slot() { release(); }

void RemoteTransferQueue::Slot::release() {
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

QCoro::Task<RemoteTransferQueue::Slot> RemoteTransferQueue::admit(
    std::shared_ptr<RemoteFileCancellation> cancellation) {
  cancellation->check();
  auto state = state_;
  auto permit = std::make_shared<Permit>();
  permit->cancellation = cancellation;
  state->waiting.push_back(permit);
  std::weak_ptr<Permit> weak = permit;
  std::weak_ptr<State> weakState = state;
  permit->detach = cancellation->listen([weak, weakState] {
    auto permit = weak.lock();
    auto state = weakState.lock();
    if (!permit || !state) return;
    auto it = std::find(state->waiting.begin(), state->waiting.end(), permit);
    if (it == state->waiting.end()) return;  // admitted already
    state->waiting.erase(it);
    Completer<void> signal = permit->signal;
    later([signal]() mutable { signal.fail(std::make_exception_ptr(RemoteFileCancelled())); });
    state->notify();
  });
  state->dispatch();
  try {
    co_await permit->signal;
  } catch (...) {
    if (permit->detach) std::exchange(permit->detach, {})();
    throw;
  }
  Slot slot(state);
  cancellation->check();
  co_return slot;
}

std::int64_t RemoteTransferQueue::queued() const {
  std::int64_t count = static_cast<std::int64_t>(state_->waiting.size());
  for (const auto& batch : state_->batches) count += batch->total - batch->finished - batch->running;
  return count;
}

std::vector<RemoteTransferQueue::BatchSnapshot> RemoteTransferQueue::batches() const {
  std::vector<BatchSnapshot> list;
  for (const auto& batch : state_->batches) {
    std::weak_ptr<RemoteFileCancellation> token = batch->cancellation;
    list.push_back({[token] {
                      if (auto live = token.lock()) live->cancel();
                    },
                    batch->finished, batch->name, batch->running, batch->total});
  }
  return list;
}

bool RemoteTransferQueue::busy() const {
  return state_->running > 0 || !state_->waiting.empty() || !state_->batches.empty();
}

int RemoteTransferQueue::running() const { return state_->running; }

void RemoteTransferQueue::cancelQueued() { state_->cancelQueued(); }

void RemoteTransferQueue::dispose() {
  state_->disposed = true;
  state_->cancelQueued();
  state_->changes.close();
}

Broadcast<int>::Subscription RemoteTransferQueue::listen(std::function<void()> listener) {
  return state_->changes.listen([listener = std::move(listener)](const int&) { listener(); });
}

RemoteTransferQueue::BatchScope::BatchScope(std::shared_ptr<State> state, std::shared_ptr<Batch> batch)
    : state_(std::move(state)), batch_(std::move(batch)) {}

RemoteTransferQueue::BatchScope::~BatchScope() {
  if (!state_) return;
  state_->batches.remove(batch_);
  state_->notify();
}

std::shared_ptr<RemoteFileCancellation> RemoteTransferQueue::BatchScope::cancellation() const {
  return batch_->cancellation;
}

RemoteTransferQueue::ItemRunner RemoteTransferQueue::BatchScope::runner() const {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<Batch> batch = batch_;
  return [state, batch](std::int64_t count, std::function<QCoro::Task<bool>(std::int64_t)> action) {
    return state->runItems(batch, count, std::move(action));
  };
}

RemoteTransferQueue::BatchScope RemoteTransferQueue::openBatch(QString name) {
  auto batch = std::make_shared<Batch>();
  batch->name = std::move(name);
  state_->batches.push_back(batch);
  state_->notify();
  return BatchScope(state_, batch);
}

}  // namespace velmora
