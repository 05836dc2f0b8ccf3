#include "zandrel/shared/unicode_text.h"

#include <algorithm>
#include <memory>
#include <unicode/ucasemap.h>

namespace zandrel::unicode {

namespace {

// The root locale: never the process's default (a Turkish default would lower "I" to "ı").
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(ucasemap_open("", 0, &status), &ucasemap_close);
  }();
  return map.get();
}

template <typename Fn>
std::string map_case(std::string_view s, Fn fn) {
  if (s.empty()) return {};
  std::string out(s.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                         static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t at = begin;
    if (!is_white_space(next_char(s, at))) break;
    begin = at;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t at = end;
    if (!is_white_space(previous_char(s, at))) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

void append_lower_char(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    return;
  }
  std::string one;
  append_char(one, c);
  out += map_case(one, ucasemap_utf8ToLower);
}

std::string lower_text(std::string_view s) { return map_case(s, ucasemap_utf8ToLower); }

void append_lower_text(std::string& out, std::string_view s) {
  if (s.empty()) return;
  // ASCII maps alone; anything else takes ICU's mapping of the whole text, into `out`'s tail.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
    return;
  }
  const size_t at = out.size();
  size_t room = s.size() + 8;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + room);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + at, static_cast<int32_t>(room), s.data(),
                                           static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      room = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(at + static_cast<size_t>(n));
    return;
  }
  out.resize(at);
  out.append(s);
}
std::string upper_text(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper); }

std::string lower_each_char(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) append_lower_char(out, next_char(s, i));
  return out;
}

}  // namespace zandrel::unicode
