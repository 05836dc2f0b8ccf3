#include "domain/lan/byte_range.h"

#include <algorithm>
#include <charconv>

namespace velmora {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal integer with an optional sign; nothing for any other text or on overflow.
std::optional<std::int64_t> integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<LanByteRange> LanByteRangeParser::parse(std::optional<std::string_view> header, std::int64_t size) {
  if (!header || trimmed(*header).empty()) return std::nullopt;
  constexpr std::string_view unit = "bytes=";
  if (size <= 0 || !header->starts_with(unit)) throw LanByteRangeError("invalid range");
  const std::string_view rangeText = header->substr(unit.size());
  if (rangeText.find(',') != std::string_view::npos) throw LanByteRangeError("multiple ranges");
  const std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) throw LanByteRangeError("invalid range");
  const std::string_view startText = trimmed(rangeText.substr(0, dash));
  const std::string_view endText = trimmed(rangeText.substr(dash + 1));
  if (startText.empty()) {
    const auto n = integer(endText);
    if (!n || *n <= 0) throw LanByteRangeError("invalid suffix range");
    return LanByteRange{size - std::clamp<std::int64_t>(*n, 1, size), size - 1};
  }
  const auto start = integer(startText);
  if (!start || *start < 0 || *start >= size) throw LanByteRangeError("range start out of bounds");
  const auto end = endText.empty() ? std::optional<std::int64_t>(size - 1) : integer(endText);
  if (!end || *end < *start) throw LanByteRangeError("range end out of bounds");
  return LanByteRange{*start, std::min(*end, size - 1)};
}

}  // namespace velmora
