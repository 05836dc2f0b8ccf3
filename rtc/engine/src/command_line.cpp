#include "command_line.h"

#include <array>
#include <limits>

#include "platform/text.h"

namespace m1 {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits off the next white-space separated field; empty when none is left.
std::string_view next_field(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !is_space(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}
}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 11) return std::nullopt;
  auto magnitude = parse_u64(text);
  if (!magnitude) return std::nullopt;
  const uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  if (*magnitude > limit) return std::nullopt;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude)) : static_cast<int32_t>(*magnitude);
}

std::optional<std::string> decode_hex_field(std::string_view text) {
  if (text == "-") return std::string();
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = text::hexDigitValue(text[i]);
    const int lo = text::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0F];
  }
  return out;
}

ParsedCommand parse_command_line(std::string_view line) {
  ParsedCommand result;
  std::string_view rest = line;
  std::string_view kind = next_field(rest);
  if (kind.empty()) {
    result.status = ParseStatus::Blank;
    return result;
  }
  result.command.kind = std::string(kind);
  if (kind == "auth") {
    result.status = ParseStatus::Auth;
    return result;
  }
  std::array<std::string_view, 4> fields;
  for (auto& f : fields) {
    f = next_field(rest);
    if (f.empty()) {
      result.status = ParseStatus::MissingField;
      return result;
    }
  }
  auto generation = parse_u64(fields[0]);
  auto index = parse_i32(fields[1]);
  if (!generation || !index) {
    result.status = ParseStatus::BadNumber;
    return result;
  }
  result.command.generation = *generation;
  result.command.index = *index;
  // "bye" ends the loop before its label and body are looked at.
  if (kind == "bye") return result;
  auto label = decode_hex_field(fields[2]);
  auto body = label ? decode_hex_field(fields[3]) : std::nullopt;
  if (!label || !body) {
    result.status = ParseStatus::BadHex;
    return result;
  }
  result.command.label = std::move(*label);
  result.command.body = std::move(*body);
  return result;
}

}  // namespace m1
