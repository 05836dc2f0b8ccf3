#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace m1 {

// The texts that go from the engine's threads to the viewer's UI thread: the host's control
// texts that the viewer reads, and the viewer's own "connected", "disconnected" and
// "control_ready". Every method may be called from any thread.
class ControlTextQueue {
 public:
  // Host texts waiting at most; more are dropped. The viewer's own texts are never dropped.
  static constexpr size_t kPeerTextLimit = 256;

  // `notify` asks the UI thread to drain (posts its message) and says whether that worked; `clip`
  // takes "clip\t" texts at once, on the engine thread.
  ControlTextQueue(std::function<bool()> notify, std::function<void(std::string_view)> clip);

  // The engine's text callback: a text the viewer reads is queued (true), others are dropped.
  bool on_engine_text(std::string_view text);
  // The viewer's own texts, from the engine's connection-state and control-ready callbacks.
  void queue_own(std::string text);
  // Everything queued, in order; the next text asks for a drain again.
  std::vector<std::string> take_all();
  size_t size() const;

  // Whether the viewer reads a host text (the clipboard's "clip\t" aside).
  static bool accepts(std::string_view text);

 private:
  void queue(std::string text, bool own);

  std::function<bool()> notify_;
  std::function<void(std::string_view)> clip_;
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  size_t peer_texts_ = 0;
  bool notified_ = false;  // a drain is asked for and has not taken the queue yet
};

}  // namespace m1
