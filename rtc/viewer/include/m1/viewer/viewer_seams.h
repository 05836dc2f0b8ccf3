#pragma once

// Stand-ins for the viewer's remote cursor and clipboard sync, with the calls the program
// already makes of them. Each keeps what a test needs to see.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace m1::viewer {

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
