#pragma once
// Rules shared by every HTTP request of the media sources: the request target and its header
// checks, credential headers, and the readers of Content-Range and Retry-After.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/shared/url.h"

namespace zandrel {

// Header names in lower case; a sensitive value never reaches a log or debug text.
class HeaderMap {
 public:
  struct Entry {
    std::string name;
    std::string value;
    bool sensitive = false;
  };
  // Replaces every value stored under the (lower-case) name.
  void set(std::string name, std::string value, bool sensitive = false);
  // Adds another value (response headers may repeat).
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // "name: value" lines with sensitive values hidden.
  std::string debug_text() const;

 private:
  std::vector<Entry> entries_;
};

struct RequestTarget {
  Url url;
  HeaderMap headers;
  uint64_t generation = 0;
};

bool is_credential_header(std::string_view name);
void strip_credential_headers(HeaderMap& headers);
bool has_credential_header(const HeaderMap& headers);

// The target, or the text of the first check that failed.
std::variant<RequestTarget, std::string> build_request_target(const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              uint64_t generation);

inline constexpr const char* kInvalidContentRange = "invalid HTTP Content-Range";

struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
// The Content-Range of a 206 answer, or kInvalidContentRange.
std::variant<ContentRange, std::string> parse_content_range(const HeaderMap& response_headers);
std::variant<ContentRange, std::string> parse_content_range_value(std::optional<std::string_view> value);
// The total a 416 answer gives ("bytes */N").
std::optional<uint64_t> parse_unsatisfied_total(const HeaderMap& response_headers);
std::optional<uint64_t> parse_unsatisfied_total_value(std::optional<std::string_view> value);

// Seconds or an HTTP date, at most 30 s; `now` is the wall clock the date is measured from.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// IMF-fixdate, RFC 850 and asctime forms.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value);
// Milliseconds since the epoch (negative before 1970): an RFC 3339 date-time (a fraction cut to
// whole milliseconds, second 60 read as the next minute's first), else one of the HTTP forms.
std::optional<int64_t> parse_http_date_ms(std::string_view value);

bool is_hls_content_type(std::optional<std::string_view> content_type);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(int status);

}  // namespace zandrel
