#pragma once

// Tells the peer which pointer to draw over the video: a standard shape by name, "hidden", or a
// custom image with its hot spot. A worker reads the pointer about thirty times a second through
// XFixes and sends a control text only when it changes or when a fresh copy is due.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace m1::host {

// The shape name of an X or CSS cursor name ("left_ptr" -> "arrow"); empty when not standard.
std::string_view standard_cursor_shape(std::string_view x_name);

// The cursor text for one pointer image: `argb` holds width x height premultiplied ARGB pixels.
std::string describe_cursor(std::string_view name, int width, int height, int hot_x, int hot_y, const uint32_t* argb);

class CursorMonitor {
 public:
  using Sink = std::function<bool(std::string_view)>;

  explicit CursorMonitor(std::string display_name = {});
  ~CursorMonitor();
  CursorMonitor(const CursorMonitor&) = delete;
  CursorMonitor& operator=(const CursorMonitor&) = delete;

  bool start(Sink sink);
  // Any thread: the next poll forgets what was sent.
  void request_resend() { resend_requested_ = true; }
  void stop();

 private:
  void run();

  const std::string display_name_;
  std::atomic<bool> resend_requested_{false};
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread worker_;
  Sink sink_;
  std::string last_message_;    // worker only
  std::string last_custom_id_;  // worker only
};

}  // namespace m1::host
