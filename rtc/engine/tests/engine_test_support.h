#pragma once

// Helpers the engine's tests share. They are written apart from the engine's own hex codec, so
// the tests check that codec instead of restating it.

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace m1::test_support {

// Lower-case hexadecimal of every byte, as the line protocol carries labels and bodies.
inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes of lower- or upper-case hexadecimal text; nothing past the first malformed pair.
inline std::string unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The fields between separators; a trailing separator gives a last empty field, an empty text
// no field at all.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// A signalling line of the test host as the command the other side reads:
// "rtc\tkind\tgen\tindex\tlabel\tbody" -> "kind gen index label body" with "-" for empty fields.
inline std::optional<std::string> to_command(const std::string& line) {
  auto f = split(line, '\t');
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i] = "-";
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

// The value of "key=value" among the space-separated words of a line, or empty.
inline std::string field(const std::string& line, const std::string& key) {
  for (const auto& part : split(line, ' '))
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  return {};
}

}  // namespace m1::test_support
