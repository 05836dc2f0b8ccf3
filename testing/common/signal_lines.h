#pragma once

// The line relay of the tests that join two engine processes: what one prints as a signalling
// line ("rtc\tkind\tgen\tindex\tlabel\tbody") becomes the command the other reads, labels and
// bodies in hexadecimal. Written apart from the engine's own codec, so that tests check it.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Lower-case hexadecimal of every byte.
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

// What unhex does with a pair that is not two hexadecimal digits.
enum class BadHex {
  fail,  // throws std::invalid_argument: the text came from a program under test
  stop,  // gives the bytes before it
};

// The bytes of lower- or upper-case hexadecimal text; a last odd digit is ignored.
inline std::string unhex(std::string_view text, BadHex bad = BadHex::fail) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      if (bad == BadHex::stop) break;
      throw std::invalid_argument("not hexadecimal: " + std::string(text.substr(i, 2)));
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// What split gives for an empty text.
enum class EmptyText {
  one_field,  // one empty field, as for any text without a separator
  no_field,   // nothing, as a stream of fields would
};

// The fields between separators; a trailing separator gives a last empty field.
inline std::vector<std::string> split(std::string_view s, char sep, EmptyText empty = EmptyText::one_field) {
  std::vector<std::string> out;
  if (s.empty() && empty == EmptyText::no_field) return out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "rtc\tkind\tgen\tindex\tlabel\tbody" -> "kind gen index label body\n" with "-" for an empty
// label or body; nothing for any other line.
inline std::optional<std::string> to_command(const std::string& line) {
  auto f = split(line, '\t');
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i] = "-";
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

// The command of a signalling line with its body replaced by `body` (bytes, sent in hexadecimal).
inline std::string command_with_body(const std::string& line, std::string_view body) {
  const auto f = split(line, '\t');
  return f[1] + " " + f[2] + " " + f[3] + " " + (f[4].empty() ? "-" : f[4]) + " " + hex(body) + "\n";
}

}  // namespace testing_support
