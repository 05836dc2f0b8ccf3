#include "zandrel/shared/library_log.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "zandrel/shared/unicode_text.h"

namespace zandrel::library_log {
namespace {
namespace library_log_detail {

// Copied out under the lock so that a subscriber replaced meanwhile stays alive for the call.
std::mutex& subscriber_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Subscriber>& subscriber_slot() {
  static std::shared_ptr<Subscriber> s;
  return s;
}

std::shared_ptr<Subscriber> current() {
  std::lock_guard lock(subscriber_mutex());
  return subscriber_slot();
}

bool accepts(const Subscriber& s, Level level) {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(s.max_level());
}

// A whole number written out in full from its shortest digits: 1e20 as 100000000000000000000 and
// the largest float32 as 34028235 and 31 zeros.
template <typename F>
std::string whole_text(F value) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const auto e = sci.find('e');
  std::string out;
  for (char c : sci.substr(0, e))
    if (c != '.') out += c;
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const int digits = static_cast<int>(out.size()) - (out[0] == '-' ? 1 : 0);
  if (exponent + 1 < digits) {  // not reached for a whole number; the exact form then
    const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return fixed.ec == std::errc() ? std::string(buf, fixed.ptr) : std::string(sci);
  }
  out.append(static_cast<size_t>(exponent + 1 - digits), '0');
  return out;
}

template <typename F>
std::string shortest_text(F value) {
  // A whole number keeps ".0" and no exponent: 1e+10 would not read as one.
  if (std::isfinite(value) && std::trunc(value) == value) return whole_text(value) + ".0";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

}  // namespace library_log_detail
}  // namespace

Field Field::real(std::string name, double value) {
  return {std::move(name), library_log_detail::shortest_text(value), Kind::Float};
}

Field Field::real(std::string name, float value) {
  return {std::move(name), library_log_detail::shortest_text(value), Kind::Float};
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(library_log_detail::subscriber_mutex());
  std::swap(library_log_detail::subscriber_slot(), subscriber);
  return subscriber;
}

bool install_subscriber_if_none(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(library_log_detail::subscriber_mutex());
  if (!subscriber || library_log_detail::subscriber_slot()) return false;
  library_log_detail::subscriber_slot() = std::move(subscriber);
  return true;
}

bool enabled(Level level) {
  const auto s = library_log_detail::current();
  return s && library_log_detail::accepts(*s, level);
}

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  const auto s = library_log_detail::current();
  if (!s || !library_log_detail::accepts(*s, level)) return;
  Record record{level, std::string(target), std::string(message), std::move(fields)};
  s->on_record(record);
}

std::string clean_native_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t end = 0;  // byte length of `out` up to its last character that is not white space
  for (size_t i = 0; i < text.size();) {
    const UChar32 c = unicode::next_char(text, i);
    unicode::append_char(out, c);
    if (!unicode::is_white_space(c)) end = out.size();
  }
  out.resize(end);
  return out;
}

void forward_native(std::string_view target, Level level, std::string_view text) {
  const auto s = library_log_detail::current();
  if (!s || !library_log_detail::accepts(*s, level)) return;
  std::string message = clean_native_text(text);
  if (message.empty()) return;
  Record record{level, std::string(target), std::move(message), {}};
  s->on_record(record);
}

}  // namespace zandrel::library_log
