#include "transport/http/http_head_rules.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace velmora::http_head {
namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool digitsOnly(QByteArrayView text) {
  for (char c : text) {
    if (!asciiDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool validAuthority(QByteArrayView text, bool hostRequired) {
  if (text.startsWith('[')) {
    const qsizetype close = text.indexOf(']');
    if (close <= 1) return false;
    for (char c : text.sliced(1, close - 1)) {
      if (!(hexDigit(c) || c == ':' || c == '.')) return false;
    }
    const QByteArrayView rest = text.sliced(close + 1);
    return rest.isEmpty() || (rest.startsWith(':') && digitsOnly(rest.sliced(1)));
  }
  QByteArrayView host = text;
  if (const qsizetype colon = host.lastIndexOf(':'); colon >= 0) {
    if (!digitsOnly(host.sliced(colon + 1))) return false;
    host = host.first(colon);
  }
  if (hostRequired && host.isEmpty()) return false;
  for (qsizetype i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("-._~!$&'()*+,;=", c))) continue;
    if (c == '%' && i + 2 < host.size() && hexDigit(host[i + 1]) && hexDigit(host[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::pair<QByteArray, QByteArray>> absoluteForm(QByteArrayView target) {
  constexpr QByteArrayView kScheme = "http://";
  if (target.size() < kScheme.size() || target.first(kScheme.size()).compare(kScheme, Qt::CaseInsensitive) != 0) {
    return std::nullopt;
  }
  const QByteArrayView rest = target.sliced(kScheme.size());
  qsizetype end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
  const QByteArrayView authority = rest.first(end);
  if (!validAuthority(authority, true)) return std::nullopt;
  QByteArray origin = rest.sliced(end).toByteArray();
  if (!origin.startsWith('/')) origin.prepend('/');
  return std::make_pair(authority.toByteArray(), origin);
}

std::optional<std::int64_t> contentLengthValue(QByteArrayView value) {
  if (value.isEmpty() || value.size() > 19 || !digitsOnly(value)) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

QByteArray httpDate(const QDateTime& when) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDateTime utc = when.toUTC();
  const QDate date = utc.date();
  const QTime time = utc.time();
  if (!date.isValid() || !time.isValid()) return QByteArray();
  char text[48];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[date.dayOfWeek() - 1], date.day(),
                kMonths[date.month() - 1], date.year(), time.hour(), time.minute(), time.second());
  return text;
}

}  // namespace velmora::http_head
