#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::utf8 {

// Code points of strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
std::optional<std::u32string> decode(std::string_view bytes);
std::string encode(std::u32string_view text);
bool valid(std::string_view bytes);

// Unicode simple lower-case mapping; invalid UTF-8 is lowered byte-wise in ASCII only.
std::string lower(std::string_view bytes);

// Ordering by UTF-16 code units, the order both computers of a move sort names in.
bool lessByUtf16(std::string_view a, std::string_view b);

}  // namespace velmora::utf8
