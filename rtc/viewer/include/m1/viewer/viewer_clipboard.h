#pragma once

// Clipboard text in step with the remote computer's while a session is connected: text copied
// here goes to the host as "clip\ttext\t" SEQ "\t" Base64, text the host sends becomes the
// CLIPBOARD selection here. A thread of its own watches and owns the selection through its own X
// connection; owner changes (XFixes) are the clipboard's updates.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace m1::viewer {

// The control text that sends a local clipboard text (a zero byte ends it) as number `seq`;
// nothing when it must not be sent: empty, not strict UTF-8, over 65536 bytes, or a line longer
// than the engine's channel carries whole.
std::optional<std::string> clipboard_line(std::string_view text, uint64_t seq);
// Whether the owner's "CanIncludeInClipboardHistory" data keeps the text here: unreadable
// (nothing), shorter than 4 bytes, or a 32-bit zero.
bool clipboard_history_forbids(const std::optional<std::string>& data);

class ViewerClipboard {
 public:
  using Send = std::function<bool(std::string_view)>;
  // What the clipboard thread has just done (tests wait on these).
  enum class Step {
    kLocalChange,  // another program's owner change was looked at (sent or not)
    kOwnChange,    // the change of our own taking the selection was looked at
    kWritten,      // a received text became the selection
    kKept,         // at stop, a clipboard manager took the text we owned
  };

  // `display_name` empty: $DISPLAY.
  explicit ViewerClipboard(std::string display_name = {});
  ~ViewerClipboard();
  ViewerClipboard(const ViewerClipboard&) = delete;
  ViewerClipboard& operator=(const ViewerClipboard&) = delete;

  // Starts the clipboard thread once; true when it watches the clipboard. `send` (never called
  // under this object's lock) passes a text to the host and says whether it went.
  bool start(Send send);
  // Connected (true) or not. Disabling resets both sequence numbers and drops a pending text.
  void set_enabled(bool enabled);
  // A control text from the host that begins with "clip\t"; anything malformed is ignored.
  void receive(std::string_view text);
  // Ends the thread; an owned text is first offered to a clipboard manager. Not from the
  // clipboard thread itself.
  void stop();
  // Called on the clipboard thread after each step; set before start.
  void observe_steps(std::function<void(Step)> observer) { step_observer_ = std::move(observer); }

 private:
  struct Worker;
  void run(Worker& worker);
  void local_change(Worker& worker);
  void write_pending(Worker& worker);
  void notify(Step step) {
    if (step_observer_) step_observer_(step);
  }

  const std::string display_name_;
  std::function<void(Step)> step_observer_;
  Send send_;  // set before the thread starts, cleared after it ends
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable ready_;
  bool running_ = false;    // a thread exists
  bool started_ = false;    // the thread has tried to set up its connection
  bool listening_ = false;  // ... and succeeded: received texts are posted
  bool enabled_ = false;
  bool stopping_ = false;
  uint64_t epoch_ = 0;  // counts enables and disables: a read that spans one is dropped
  uint64_t local_seq_ = 0;
  uint64_t remote_seq_ = 0;
  std::optional<std::string> pending_;
  int wake_fd_ = -1;  // an eventfd: a posted text or stop
};

}  // namespace m1::viewer
