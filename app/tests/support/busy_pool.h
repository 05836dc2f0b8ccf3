#pragma once

#include <QSemaphore>
#include <QThreadPool>

namespace velmora::test_support {

// Holds every thread of the global pool until released, so that work queued meanwhile waits.
class BusyPool {
 public:
  BusyPool() {
    QThreadPool* pool = QThreadPool::globalInstance();
    threads_ = pool->maxThreadCount();
    for (int i = 0; i < threads_; ++i) {
      pool->start([started = &started_, gate = &gate_] {
        started->release();
        gate->acquire();
      });
    }
    started_.acquire(threads_);
  }
  ~BusyPool() { release(); }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;
  // Lets the pool go and waits until what was queued meanwhile has run.
  void release() {
    if (threads_ == 0) return;
    gate_.release(threads_);
    threads_ = 0;
    QThreadPool::globalInstance()->waitForDone();
  }

 private:
  QSemaphore started_;
  QSemaphore gate_;
  int threads_ = 0;
};

}  // namespace velmora::test_support
