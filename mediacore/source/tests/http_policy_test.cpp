#include "zandrel/source/http_policy.h"

#include <gtest/gtest.h>

using namespace zandrel;

namespace {

std::string target_error(const std::string& url, const std::map<std::string, std::string>& headers = {}) {
  auto r = build_request_target(url, headers, 0);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok";
}

TEST(RequestTargetTest, UrlAndHeaderChecksGiveTheirTexts) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/a.mkv", {}, "ok"},
      {"ftp://example.com/a", {}, "expected an HTTP or HTTPS URL"},
      {"data:text/plain,x", {}, "expected an HTTP or HTTPS URL"},
      {"not a url", {}, "invalid HTTP URL"},
      {"http://[::1/", {}, "invalid HTTP URL"},
      {"http://h/", {{"Bad Name", "v"}}, "invalid HTTP header name"},
      {"http://h/", {{"", "v"}}, "invalid HTTP header name"},
      {"http://h/", {{"X-A", "line\nfeed"}}, "invalid HTTP header value"},
      {"http://h/", {{"X-A", "del\x7f"}}, "invalid HTTP header value"},
      {"http://h/", {{"X-A", "tab\tand \xc3\xa9"}}, "ok"},
      {"http://h/", {{"X~!#$%&'*+-.^_|`", "v"}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_error(c.url, c.headers), c.result) << c.url;
}

TEST(RequestTargetTest, RangeIsDroppedEncodingIsIdentityAndCredentialsAreHidden) {
  auto r = build_request_target("HTTP://EXAMPLE.com/v",
                                {{"Range", "bytes=5-"},
                                 {"Accept-Encoding", "gzip"},
                                 {"X-Emby-Token", "secret"},
                                 {"Cookie", "c=1"},
                                 {"X-Other", "plain"}},
                                7);
  auto& t = std::get<RequestTarget>(r);
  EXPECT_EQ(t.url.href(), "http://example.com/v");
  EXPECT_FALSE(t.headers.has("range"));
  EXPECT_EQ(t.headers.get("accept-encoding"), "identity");
  EXPECT_EQ(t.generation, 7u);
  std::string debug = t.headers.debug_text();
  EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("c=1"), std::string::npos) << debug;
  EXPECT_NE(debug.find("plain"), std::string::npos);
  strip_credential_headers(t.headers);
  EXPECT_FALSE(t.headers.has("x-emby-token"));
  EXPECT_FALSE(t.headers.has("cookie"));
  EXPECT_TRUE(t.headers.has("x-other"));
  for (const char* n :
       {"Authorization", "proxy-authorization", "COOKIE", "x-emby-token", "X-Plex-Token", "x-mediabrowser-token"})
    EXPECT_TRUE(is_credential_header(n)) << n;
  EXPECT_FALSE(is_credential_header("x-api-key"));
}

// RFC 9110 section 14.4 forms, and our stricter reading (one space, no signs but a leading '+').
TEST(HeaderReaderTest, ContentRangeOfA206) {
  struct Case {
    std::optional<std::string> value;
    std::optional<ContentRange> result;
  };
  const std::vector<Case> cases = {
      {"bytes 0-0/5000", ContentRange{0, 0, 5000}},
      {"bytes 0-0/*", ContentRange{0, 0, std::nullopt}},
      {"bytes 0-99/5000", ContentRange{0, 99, 5000}},
      {"bytes +5-+9/+10", ContentRange{5, 9, 10}},
      {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, 18446744073709551614ull, UINT64_MAX}},
      {"bytes 1-0/5000", std::nullopt},
      {"bytes 0-0/0", std::nullopt},
      {"bytes 5-4/*", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"Bytes 0-0/1", std::nullopt},
      {"bytes  0-0/1", std::nullopt},
      {"bytes 0 -0/1", std::nullopt},
      {"bytes -1-0/1", std::nullopt},
      {"bytes 0-/1", std::nullopt},
      {"bytes 0-0", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/1\n", std::nullopt},
      {"bytes 0-0/1\x80", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_content_range_value(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    std::string what = c.value.value_or("(none)");
    if (!c.result) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << what;
      EXPECT_EQ(std::get<std::string>(r), "invalid HTTP Content-Range");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ContentRange>(r)) << what;
    auto& got = std::get<ContentRange>(r);
    EXPECT_EQ(got.first, c.result->first) << what;
    EXPECT_EQ(got.last, c.result->last) << what;
    EXPECT_EQ(got.total, c.result->total) << what;
  }
  HeaderMap h;
  h.add("Content-Range", "bytes 3-4/9");
  EXPECT_EQ(std::get<ContentRange>(parse_content_range(h)).last, 4u) << "the name in any case";
}

TEST(HeaderReaderTest, TotalOfA416) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint64_t>>> cases = {
      {"bytes */0", 0},
      {"bytes */10", 10},
      {"bytes */+7", 7},
      {"bytes * /10", std::nullopt},
      {"bytes */", std::nullopt},
      {"bytes */-1", std::nullopt},
      {"bytes 0-0/10", std::nullopt},
      {"bytes */1x", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [v, total] : cases)
    EXPECT_EQ(parse_unsatisfied_total_value(v ? std::optional<std::string_view>(*v) : std::nullopt), total)
        << v.value_or("(none)");
}

TEST(HeaderReaderTest, RetryAfterInSecondsOrDatesCappedAt30s) {
  using namespace std::chrono;
  auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::optional<milliseconds> wait;
  };
  const std::vector<Case> cases = {
      {"2", seconds(2)},
      {"+5", seconds(5)},
      {"120", seconds(30)},
      {"0", seconds(0)},
      {"99999999999999999999", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
      {"Sunday, 06-Nov-94 08:49:57 GMT", seconds(20)},
      {"Sun Nov  6 08:49:40 1994", seconds(3)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(30)},
      {"Sun Nov  2 08:49:40 3988", seconds(30)},  // beyond what the clock's ticks hold
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"5 s", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 UTC", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:47 GMT", std::nullopt},
      {"Wed, 30 Feb 1994 08:49:47 GMT", std::nullopt},  // no day of February, not 2 March
      {"Sunday, 31-Nov-94 08:49:47 GMT", std::nullopt},
      {"Sun Nov 31 08:49:47 1994", std::nullopt},
      {"1\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
}

TEST(HeaderReaderTest, DatesInMillisecondsFromRfc3339OrHttpForms) {
  constexpr int64_t kNov6 = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"1994-11-06T08:49:37Z", kNov6},
      {"1994-11-06t08:49:37z", kNov6},
      {"1994-11-06 08:49:37Z", kNov6},
      {"1994-11-06T10:49:37+02:00", kNov6},
      {"1994-11-05T23:19:37-09:30", kNov6},
      {"1994-11-06T08:49:37-00:00", kNov6},
      {"1994-11-06T08:49:37.9999Z", kNov6 + 999},
      {"1994-11-06T08:49:37.5Z", kNov6 + 500},
      {"1994-11-06T08:49:37.000000001+00:00", kNov6},
      {"1994-11-06T08:49:60Z", kNov6 + 23000},  // the first second of 08:50
      {"1998-12-31T23:59:60Z", 915148800000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"1900-01-01T00:00:00Z", -2208988800000},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2024-02-30T12:00:00Z", std::nullopt},
      // A day the month lacks is no date in the HTTP forms either; February by leap year.
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400000},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Fri, 30 Feb 2024 12:00:00 GMT", std::nullopt},
      {"Wed, 31 Apr 2024 12:00:00 GMT", std::nullopt},
      {"Thursday, 31-Jun-94 08:49:37 GMT", std::nullopt},
      {"Wed Feb 29 12:00:00 2023", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1000},
      {"Sun, 06 Nov 1994 08:49:60 GMT", kNov6 + 23000},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0200", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+02:60", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"24-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_http_date_ms(text), ms) << text;
}

TEST(HeaderReaderTest, TwoDigitYearsAreNoMoreThanFiftyYearsAhead) {
  using namespace std::chrono;
  const int now = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
  auto two_digits = [](int y) {
    const int yy = y % 100;
    return std::string(1, static_cast<char>('0' + yy / 10)) + static_cast<char>('0' + yy % 10);
  };
  // The weekday is not checked against the date.
  for (const int year : {now, now + 1, now + 50, now + 51, now - 49}) {
    const int read = year > now + 50 ? year - 100 : year;
    const int64_t want = sys_days(std::chrono::year{read} / January / 1).time_since_epoch().count() * 86400000LL;
    const std::string text = "Monday, 01-Jan-" + two_digits(year) + " 00:00:00 GMT";
    EXPECT_EQ(parse_http_date_ms(text), want) << text << " read as " << read;
  }
}

TEST(HeaderReaderTest, HlsContentTypesAndStatusTexts) {
  const std::vector<std::pair<std::optional<std::string>, bool>> types = {
      {"application/vnd.apple.mpegurl; charset=utf-8", true},
      {"Application/X-MpegURL", true},
      {"audio/mpegurl", true},
      {"application/vnd.apple.mpegurl ;charset=utf-8", false},
      {"video/mp2t", false},
      {"audio/mpegurl\x01", false},
      {std::nullopt, false},
  };
  for (const auto& [t, hls] : types)
    EXPECT_EQ(is_hls_content_type(t ? std::optional<std::string_view>(*t) : std::nullopt), hls) << t.value_or("-");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
