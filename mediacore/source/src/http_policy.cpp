#include "zandrel/source/http_policy.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/text.h"

namespace zandrel {
namespace {

using text::asciiLower;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_|~`", c) != nullptr;
}

// Unsigned decimal that fits 64 bits, one leading '+' accepted.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

constexpr std::array<const char*, 6> kCredentialNames = {
    "authorization", "proxy-authorization", "cookie", "x-emby-token", "x-plex-token", "x-mediabrowser-token"};

}  // namespace

void HeaderMap::set(std::string name, std::string value, bool sensitive) {
  name = asciiLower(name);
  remove(name);
  entries_.push_back({std::move(name), std::move(value), sensitive});
}

void HeaderMap::add(std::string name, std::string value) {
  name = asciiLower(name);
  bool sensitive = is_credential_header(name);
  entries_.push_back({std::move(name), std::move(value), sensitive});
}

void HeaderMap::remove(std::string_view name) {
  std::string n = asciiLower(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.name == n; });
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  std::string n = asciiLower(name);
  for (auto& e : entries_)
    if (e.name == n) return e.value;
  return std::nullopt;
}

std::string HeaderMap::debug_text() const {
  std::string out;
  for (auto& e : entries_) out += e.name + ": " + (e.sensitive ? std::string("Sensitive") : e.value) + "\n";
  return out;
}

bool is_credential_header(std::string_view name) {
  std::string n = asciiLower(name);
  return std::any_of(kCredentialNames.begin(), kCredentialNames.end(), [&](const char* c) { return n == c; });
}

void strip_credential_headers(HeaderMap& headers) {
  for (const char* c : kCredentialNames) headers.remove(c);
}

bool has_credential_header(const HeaderMap& headers) {
  return std::any_of(headers.entries().begin(), headers.entries().end(),
                     [](const HeaderMap::Entry& e) { return is_credential_header(e.name); });
}

std::variant<RequestTarget, std::string> build_request_target(const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              uint64_t generation) {
  auto parsed = parse_url(url);
  if (!parsed) return std::string("invalid HTTP URL");
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
    return std::string("expected an HTTP or HTTPS URL");
  RequestTarget t;
  t.url = std::move(*parsed);
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
      return std::string("invalid HTTP header name");
    if (!text::isFieldValue(value)) return std::string("invalid HTTP header value");
    t.headers.set(name, value, is_credential_header(name));
  }
  t.headers.remove("range");
  t.headers.set("accept-encoding", "identity");
  t.generation = generation;
  return t;
}

std::variant<ContentRange, std::string> parse_content_range_value(std::optional<std::string_view> value) {
  const std::string bad = kInvalidContentRange;
  if (!value || !text::isVisibleAsciiOrTab(*value)) return bad;
  std::string_view v = *value;
  if (v.substr(0, 6) != "bytes ") return bad;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return bad;
  std::string_view span = v.substr(0, slash), length = v.substr(slash + 1);
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return bad;
  auto first = parse_u64(span.substr(0, dash));
  auto last = parse_u64(span.substr(dash + 1));
  if (!first || !last) return bad;
  ContentRange r{*first, *last, std::nullopt};
  if (length == "*") {
    if (r.last < r.first) return bad;
    return r;
  }
  auto total = parse_u64(length);
  if (!total || !(r.first <= r.last && r.last < *total)) return bad;
  r.total = total;
  return r;
}

std::variant<ContentRange, std::string> parse_content_range(const HeaderMap& h) {
  auto v = h.get("content-range");
  return parse_content_range_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::optional<uint64_t> parse_unsatisfied_total_value(std::optional<std::string_view> value) {
  if (!value || !text::isVisibleAsciiOrTab(*value)) return std::nullopt;
  if (value->substr(0, 8) != "bytes */") return std::nullopt;
  return parse_u64(value->substr(8));
}

std::optional<uint64_t> parse_unsatisfied_total(const HeaderMap& h) {
  auto v = h.get("content-range");
  return parse_unsatisfied_total_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

namespace {

int month_index(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

bool digits(std::string_view s, size_t n, int& out) {
  if (s.size() != n) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool parse_clock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), 2, h) && digits(s.substr(3, 2), 2, m) &&
         digits(s.substr(6, 2), 2, sec) && h < 24 && m < 60 && sec <= 60;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A two-digit year is the one within 50 years of now, more than 50 years ahead read as the
// century before.
int rfc850_year(int two_digits) {
  using namespace std::chrono;
  const int now = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
  int year = now - now % 100 + two_digits;
  if (year > now + 50) year -= 100;
  if (year <= now - 50) year += 100;
  return year;
}

bool weekday(std::string_view d, bool long_form) {
  static const char* kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if (d == (long_form ? kLong[i] : kShort[i])) return true;
  return false;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value) {
  int day = 0, mon = -1, year = 0, h = 0, m = 0, s = 0;
  auto w = words(value);
  if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && weekday(w[0].substr(0, 3), false) && w[5] == "GMT") {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (!digits(w[1], 2, day) || (mon = month_index(w[2])) < 0 || !digits(w[3], 4, year) || !parse_clock(w[4], h, m, s))
      return std::nullopt;
  } else if (w.size() == 4 && !w[0].empty() && w[0].back() == ',' && weekday(w[0].substr(0, w[0].size() - 1), true) &&
             w[3] == "GMT") {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    auto d = w[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    if (!digits(d.substr(0, 2), 2, day) || (mon = month_index(d.substr(3, 3))) < 0 ||
        !digits(d.substr(7, 2), 2, year) || !parse_clock(w[2], h, m, s))
      return std::nullopt;
    year = rfc850_year(year);
  } else if (w.size() == 5 && weekday(w[0], false)) {
    // asctime: Sun Nov  6 08:49:37 1994
    if ((mon = month_index(w[1])) < 0 || w[2].empty() || w[2].size() > 2 || !digits(w[2], w[2].size(), day) ||
        !parse_clock(w[3], h, m, s) || !digits(w[4], 4, year))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A day the month does not have is no date (not rolled into the next month).
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, month{static_cast<unsigned>(mon + 1)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  // Second 60 reads as the next minute's first.
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

namespace {

// RFC 3339 date-time; none unless the whole text is one.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  if (!digits(s.substr(0, 4), 4, y) || !digits(s.substr(5, 2), 2, mo) || !digits(s.substr(8, 2), 2, d) ||
      !digits(s.substr(11, 2), 2, h) || !digits(s.substr(14, 2), 2, mi) || !digits(s.substr(17, 2), 2, sec))
    return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t at = 19;
  int64_t fraction_ms = 0;
  if (s[at] == '.') {
    const size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (at - first < 3) fraction_ms = fraction_ms * 10 + (s[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    for (size_t n = at - first; n < 3; ++n) fraction_ms *= 10;
  }
  int64_t offset_min = 0;
  const std::string_view zone = s.substr(at);
  if (zone != "Z" && zone != "z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digits(zone.substr(1, 2), 2, oh) ||
        !digits(zone.substr(4, 2), 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  // Four-digit years keep every term far inside 64 bits.
  const int64_t days = sys_days(date).time_since_epoch().count();
  const int64_t seconds_of_day = h * 3600 + mi * 60 + sec - offset_min * 60;
  return (days * 86400 + seconds_of_day) * 1000 + fraction_ms;
}

}  // namespace

std::optional<int64_t> parse_http_date_ms(std::string_view value) {
  if (auto ms = parse_rfc3339_ms(value)) return ms;
  const auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(date->time_since_epoch().count()), int64_t{1000}, &ms))
    return std::nullopt;
  return ms;
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  constexpr milliseconds kMax = seconds(30);
  if (!text::isVisibleAsciiOrTab(value)) return std::nullopt;
  if (auto secs = parse_u64(value)) return *secs >= 30 ? kMax : milliseconds(seconds(*secs));
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  // In whole seconds: a far date must not overflow the clock's finer ticks.
  auto now_s = time_point_cast<seconds>(now);
  if (*date <= now_s) return milliseconds(0);
  auto d = *date - now_s;
  if (d >= seconds(30)) return kMax;
  return duration_cast<milliseconds>(d);
}

bool is_hls_content_type(std::optional<std::string_view> ct) {
  if (!ct || !text::isVisibleAsciiOrTab(*ct)) return false;
  std::string_view v = ct->substr(0, ct->find(';'));
  return iequals(v, "application/vnd.apple.mpegurl") || iequals(v, "application/x-mpegurl") ||
         iequals(v, "audio/mpegurl");
}

std::string status_text(int status) {
  static const std::map<int, const char*> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return std::to_string(status) + " " + (it == kPhrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace zandrel
