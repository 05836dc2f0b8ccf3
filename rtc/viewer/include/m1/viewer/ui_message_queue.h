#pragma once

// The viewer's UI thread waits in poll() on its X connection, a timer and this queue's eventfd;
// other threads (engine, renderer) reach it only by posting message numbers here.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace m1::viewer {

// Message numbers of the viewer's window.
inline constexpr uint32_t kControlTextsMessage = 0x802A;
inline constexpr uint32_t kFramePresentedMessage = 0x802B;
inline constexpr uint32_t kCloseRequestMessage = 0x802C;
inline constexpr uint32_t kCloseMessage = 0x0010;  // the window is asked to close

class UiMessageQueue {
 public:
  UiMessageQueue();
  ~UiMessageQueue();
  UiMessageQueue(const UiMessageQueue&) = delete;
  UiMessageQueue& operator=(const UiMessageQueue&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Any thread. False once closed.
  bool post(uint32_t message);
  // UI thread: every message posted so far, in order; clears the descriptor's readiness.
  std::vector<uint32_t> take();
  void close();

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::deque<uint32_t> messages_;
  bool closed_ = false;
};

}  // namespace m1::viewer
