#pragma once

// The H.264 level the host's encoder output is labelled with, read from the offer's
// profile-level-id (six hexadecimal digits, the last two the level_idc): its own reader, as the
// value comes from the peer's description.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace m1 {

// "3.1" when the value is absent or not six hexadecimal digits, or its level is below 1.0.
// GStreamer 1.22's payloader knows levels up to 5.1 and refuses caps of any higher one (the
// viewer offers 5.2): such a stream is labelled 5.1, which changes nothing on the wire.
inline std::string h264_caps_level(std::optional<std::string_view> profile_level_id) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (!profile_level_id || profile_level_id->size() != 6) return "3.1";
  for (char c : *profile_level_id)
    if (hex(c) < 0) return "3.1";
  const unsigned idc = static_cast<unsigned>(hex((*profile_level_id)[4]) * 16 + hex((*profile_level_id)[5]));
  if (idc < 10) return "3.1";
  const unsigned known = std::min(idc, 51u);
  return std::to_string(known / 10) + (known % 10 ? "." + std::to_string(known % 10) : "");
}

}  // namespace m1
