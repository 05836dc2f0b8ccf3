#pragma once

// Clipboard text in step with the peer's: text copied here is sent, text the peer sends is put
// on the CLIPBOARD selection, which a worker owns with a hidden window of its own X connection.
// Owner changes (XFixes notifications) stand in for a clipboard sequence number.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace m1::host {

class ClipboardSync {
 public:
  using Sink = std::function<bool(std::string_view)>;
  // The clock of the worker's period between passes over the clipboard.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kPeriod{250};

  // `display_name` empty: $DISPLAY.
  explicit ClipboardSync(std::string display_name = {}, Clock clock = std::chrono::steady_clock::now);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // False (the sink dropped) when the sink is empty or the worker runs already.
  bool start(Sink sink, bool acks_enabled);
  // The link is up (true) or lost.
  void set_enabled(bool enabled);
  // A control text that begins with "clip\t".
  void handle_control_text(std::string_view text);
  void stop();
  // Called by the worker after each pass over the clipboard (tests wait on it); before start.
  void observe_passes(std::function<void()> observer) { pass_observer_ = std::move(observer); }
  // Makes a waiting worker look at the clock again (a test that moved its clock).
  void poke();

 private:
  struct X;
  void configure(X& x);
  void run(std::unique_ptr<X> x);
  void sync_step(X& x);
  // Until a period after `since` on the clock, serving X meanwhile; early when stopping.
  void wait_and_serve(X* x, std::chrono::steady_clock::time_point since);

  const std::string display_name_;
  const Clock clock_;
  std::atomic<bool> enabled_{false};

  std::mutex wake_lock_;
  bool running_ = false;
  int wake_fd_ = -1;  // an eventfd: stop cuts the worker's wait short
  std::thread worker_;
  Sink sink_;
  std::function<void()> pass_observer_;

  std::mutex state_lock_;
  bool acks_enabled_ = false;
  bool session_seq_active_ = false;
  uint64_t pending_seq_ = 0;
  std::optional<std::string> pending_text_;
  uint64_t last_received_seq_ = 0;
  uint64_t echo_clipboard_seq_ = 0;
  uint64_t echo_hash_ = 0;
  uint64_t sent_counter_ = 0;
  uint64_t last_seen_seq_ = 0;  // worker only
};

}  // namespace m1::host
