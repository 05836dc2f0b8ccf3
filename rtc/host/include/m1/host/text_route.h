#pragma once

#include <string_view>

namespace m1::host {

// Which component a control text from the viewer is for, by its first field and length.
enum class TextRoute { Display, Clipboard, Ignored };

inline TextRoute route_control_text(std::string_view text) {
  if (text.size() >= 8 && text.substr(0, 8) == "display\t") return TextRoute::Display;
  if (text.size() >= 5 && text.substr(0, 5) == "clip\t") return TextRoute::Clipboard;
  return TextRoute::Ignored;
}

}  // namespace m1::host
