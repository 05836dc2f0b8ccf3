#pragma once

// Stand-ins for the viewer's input capture, remote cursor, clipboard sync and overlay, with the
// calls the program already makes of them. Each keeps what a test needs to see.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace m1::viewer {

// Where the picture lies in the window, for mapping pointer positions.
struct InputLayout {
  int32_t client_width = 1;
  int32_t client_height = 1;
  std::array<float, 4> video_rect{0, 0, 1, 1};
  std::array<float, 4> source_window{0, 0, 1, 1};
  bool video_valid = false;
};

class ViewerInput {
 public:
  // `send` hands one input record to the engine (under the viewer's engine lock).
  explicit ViewerInput(std::function<bool(const uint8_t*, size_t)> send) : send_(std::move(send)) {}
  // Nothing stays held on the peer: one release-all record.
  void reset_input();
  // One key record (kind 7 down, 8 up) with a virtual-key code and no scan code.
  void send_key(uint16_t virtual_key, bool down);
  void update_layout(const InputLayout& layout) { layout_ = layout; }
  const InputLayout& layout() const { return layout_; }
  uint32_t sequence() const { return sequence_; }
  // The pacing timer fired: a pending pointer move would leave now.
  void flush_pending_move() {}

 private:
  std::function<bool(const uint8_t*, size_t)> send_;
  InputLayout layout_;
  uint32_t sequence_ = 0;
};

class RemoteCursor {
 public:
  // True when the text changed the shape to show.
  bool apply_text(std::string_view text);
  void clear() { last_.clear(); }
  const std::string& last_text() const { return last_; }

 private:
  std::string last_;
};

class ViewerClipboard {
 public:
  void start(std::function<bool(std::string_view)> send) { send_ = std::move(send); }
  void stop() { send_ = nullptr; }
  void set_connected(bool connected) { connected_ = connected; }
  void handle_control_text(std::string_view) {}

 private:
  std::function<bool(std::string_view)> send_;
  bool connected_ = false;
};

}  // namespace m1::viewer
