#pragma once

// The line relay of the desktop session tests: what a test program prints as a signalling line
// becomes the command the other side reads.

#include <optional>
#include <string>
#include <vector>

namespace m1::test {

// The fields between separators; a trailing separator, and an empty text, give an empty field.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// "rtc\tkind\tgen\tindex\tlabel\tbody" -> "kind gen index label body" with "-" for empty fields.
inline std::optional<std::string> to_command(const std::string& line) {
  auto f = split(line, '\t');
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i] = "-";
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

}  // namespace m1::test
