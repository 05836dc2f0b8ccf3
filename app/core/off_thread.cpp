#include "core/off_thread.h"

#include <deque>

#include <QRunnable>
#include <QThreadPool>

namespace velmora::detail {

namespace {

std::mutex& queueMutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<std::function<void()>>& queue() {
  static std::deque<std::function<void()>> jobs;
  return jobs;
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
