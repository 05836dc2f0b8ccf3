#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace m1 {

// One command of standard input: kind, generation, index, label bytes, body bytes.
struct CommandLine {
  std::string kind;
  uint64_t generation = 0;
  int32_t index = 0;
  std::string label;
  std::string body;
};

enum class ParseStatus { Ok, Auth, Blank, MissingField, BadNumber, BadHex };

struct ParsedCommand {
  ParseStatus status = ParseStatus::Ok;
  CommandLine command;
};

// Strict decimal: digits only, no sign, overflow checked.
std::optional<uint64_t> parse_u64(std::string_view text);
// Optional leading "-", then digits; must fit a signed 32-bit value.
std::optional<int32_t> parse_i32(std::string_view text);
// "-" is empty; otherwise an even number of hexadecimal digits of either case.
std::optional<std::string> decode_hex_field(std::string_view text);
std::string encode_hex(std::string_view bytes);

// Parses one line (without its line feed; a trailing carriage return is white space).
ParsedCommand parse_command_line(std::string_view line);

}  // namespace m1
