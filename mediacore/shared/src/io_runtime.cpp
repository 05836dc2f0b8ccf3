#include "zandrel/shared/io_runtime.h"

#include <algorithm>

#include "zandrel/shared/thread_names.h"

namespace zandrel {

IoRuntime::IoRuntime(int workers, size_t max_blocking_threads)
    : max_blocking_(max_blocking_threads == 0 ? 1 : max_blocking_threads) {
  for (int i = 0; i < std::max(workers, 1); ++i) contexts_.push_back(std::make_unique<Driven>());
  for (int i = 0; i < workers; ++i) {
    auto* io = &contexts_[static_cast<size_t>(i)]->io;
    workers_.push_back(start_named_thread(kIoThreadName, [io] { io->run(); }));
    worker_ids_.push_back(workers_.back().get_id());
  }
}

asio::io_context& IoRuntime::context() {
  return contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

IoRuntime::~IoRuntime() {
  {
    std::lock_guard lock(jobs_m_);
    stopping_ = true;
    jobs_cv_.notify_all();
  }
  for (auto& c : contexts_) {
    c->guard.reset();
    c->io.stop();
  }
  for (auto& t : workers_) t.join();
  for (auto& t : blocking_) t.join();
}

bool IoRuntime::on_worker_thread() const {
  auto me = std::this_thread::get_id();
  return std::find(worker_ids_.begin(), worker_ids_.end(), me) != worker_ids_.end();
}

void IoRuntime::spawn_blocking(std::function<void()> job) {
  std::lock_guard lock(jobs_m_);
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && blocking_.size() < max_blocking_) {
    blocking_.push_back(start_named_thread(kIoThreadName, [this] { blocking_loop(); }));
  } else {
    jobs_cv_.notify_one();
  }
}

void IoRuntime::blocking_loop() {
  std::unique_lock lock(jobs_m_);
  for (;;) {
    ++idle_;
    jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::variant<IoRuntime*, std::string> RuntimeSlot::get() {
  std::call_once(once_, [&] {
    ++builds_;
    try {
      runtime_ = factory_();
      if (!runtime_) error_ = "runtime could not be built";
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  });
  if (runtime_) return runtime_.get();
  return std::string(error_);
}

std::variant<IoRuntime*, std::string> shared_io_runtime() {
  // Never destroyed: the runtime lives until the process ends.
  static auto* slot = new RuntimeSlot([] { return std::make_unique<IoRuntime>(2); });
  return slot->get();
}

}  // namespace zandrel
