#pragma once

// An X client of a test with a thread of its own: the thread runs the work handed to it and gives
// every event to `handle`, so the client answers other programs (selection requests) while the
// test waits on something else.

#include <X11/Xlib.h>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace m1::host::testing {

class XClientThread {
 public:
  explicit XClientThread(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("cannot open " + display);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // A derived client calls `stop` first in its own destructor: the thread calls into it.
  virtual ~XClientThread() {
    stop();
    ::close(wake_);
    XCloseDisplay(d_);
  }
  XClientThread(const XClientThread&) = delete;
  XClientThread& operator=(const XClientThread&) = delete;

 protected:
  // Once the derived client has set itself up.
  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    poke();
    thread_.join();
  }
  // Runs `f` on the client's thread and waits for it.
  void run(const std::function<void()>& f) {
    std::promise<void> done;
    {
      std::lock_guard lock(work_lock_);
      work_.push_back([&] {
        f();
        done.set_value();
      });
    }
    poke();
    done.get_future().wait();
  }
  virtual void handle(XEvent& event) = 0;

  Display* d_;

 private:
  void poke() {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) return;
  }
  void loop() {
    while (!stop_) {
      std::vector<std::function<void()>> work;
      {
        std::lock_guard lock(work_lock_);
        work.swap(work_);
      }
      for (auto& f : work) f();
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(p, 2, -1);
      uint64_t n;
      if (p[1].revents & POLLIN) (void)!::read(wake_, &n, sizeof n);
    }
  }

  int wake_;
  std::atomic<bool> stop_{false};
  std::mutex work_lock_;
  std::vector<std::function<void()>> work_;
  std::thread thread_;
};

}  // namespace m1::host::testing
