#include "core/off_thread.h"

#include <deque>

#include <QRunnable>
#include <QThreadPool>

namespace velmora::detail {

namespace {

// Never destroyed: the pool's threads may still take a job while the process exits.
std::mutex& queueMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::deque<std::function<void()>>& queue() {
  static auto* jobs = new std::deque<std::function<void()>>;
  return *jobs;
}

// Holds nothing of its own: each run takes the oldest queued job. One instance serves every
// run and is never deleted, so no pool thread frees what this thread made.
class PoolRunner : public QRunnable {
 public:
  PoolRunner() { setAutoDelete(false); }
  void run() override {
    std::function<void()> job;
    {
      std::lock_guard lock(queueMutex());
      job = std::move(queue().front());
      queue().pop_front();
    }
    job();
  }
};

}  // namespace

void runOnPool(std::function<void()> job) {
  {
    std::lock_guard lock(queueMutex());
    queue().push_back(std::move(job));
  }
  static PoolRunner* const runner = new PoolRunner();
  QThreadPool::globalInstance()->start(runner);
}

}  // namespace velmora::detail
