#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::compact_json {

// Compact JSON as both computers of a move produce it: no whitespace, integers in decimal,
// strings with only the escapes JSON requires and non-ASCII characters as themselves.
void appendString(std::string& out, std::string_view text);
inline void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void appendInt(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace velmora::compact_json
