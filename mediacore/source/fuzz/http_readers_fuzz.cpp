// The HTTP sources' readers of server and playlist bytes. The first byte picks a reader:
//  0 the URL parser (absolute, then as a reference against a base; a serialised URL must parse
//    back to itself), 1 Content-Range of a 206, 2 the total of a 416, 3 Retry-After and HTTP
//    dates, 4 the request target's header checks, 5 HLS content types.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_policy.h"

using velmora::fuzz::check;

namespace {

void url(std::string_view in) {
  static const auto base = *zandrel::parse_url("http://a/b/c/d;p?q");
  for (const zandrel::Url* b : {static_cast<const zandrel::Url*>(nullptr), &base}) {
    auto u = zandrel::parse_url(in, b);
    if (!u) continue;
    std::string href = u->href();
    auto again = zandrel::parse_url(href);
    check(again.has_value(), "a serialised URL does not parse");
    check(again->href() == href, "a serialised URL does not parse back to itself");
    if (u->scheme == "http" || u->scheme == "https") check(u->host.has_value(), "a web URL without a host");
    (void)u->loggable();
    (void)u->referrer(true);
    (void)zandrel::same_origin(*u, base);
  }
}

void content_range(std::string_view in) {
  auto r = zandrel::parse_content_range_value(in);
  if (auto* cr = std::get_if<zandrel::ContentRange>(&r)) {
    check(cr->first <= cr->last, "a span that ends before it starts");
    if (cr->total) check(cr->last < *cr->total, "a span beyond the total");
  } else {
    check(std::get<std::string>(r) == zandrel::kInvalidContentRange, "another error text");
  }
}

void retry_after(std::string_view in) {
  auto d = zandrel::parse_retry_after(in, std::chrono::system_clock::from_time_t(784111777));
  if (d) check(*d >= std::chrono::milliseconds(0) && *d <= std::chrono::seconds(30), "a delay beyond 30 s");
  (void)zandrel::parse_http_date(in);
}

void target(std::string_view in) {
  // name NUL value NUL name NUL value ...
  std::map<std::string, std::string> headers;
  size_t at = 0;
  while (at < in.size()) {
    size_t a = in.find('\0', at);
    std::string name(in.substr(at, a == std::string_view::npos ? std::string_view::npos : a - at));
    if (a == std::string_view::npos) break;
    size_t b = in.find('\0', a + 1);
    headers[name] = std::string(in.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    if (b == std::string_view::npos) break;
    at = b + 1;
  }
  auto t = zandrel::build_request_target("http://example.com/x", headers, 0);
  if (auto* rt = std::get_if<zandrel::RequestTarget>(&t)) {
    check(!rt->headers.has("range"), "a caller's Range survived");
    check(rt->headers.get("accept-encoding") == "identity", "Accept-Encoding is not identity");
    for (const auto& e : rt->headers.entries()) {
      check(e.sensitive == zandrel::is_credential_header(e.name), "a credential without its mark");
      for (char c : e.value) check(c == '\t' || static_cast<unsigned char>(c) >= 0x20, "a control byte in a value");
      check(e.value.find('\x7f') == std::string::npos, "DEL in a value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* s :
         {"HTTP://EXAMPLE.com/a", "http://[::ffff:192.168.0.1]/", "http://0x7f.1/", "http://Bücher.example/",
          "../g?y#s", "//g", "file:///tmp/a b", "data:text/plain,x", "http://u:p@h:8080/%2e%2E/c"})
      seeds.add(0, s);
    for (const char* s : {"bytes 0-0/5000", "bytes 0-0/*", "bytes +5-+9/+10", "bytes 1-0/5000"}) seeds.add(1, s);
    for (const char* s : {"bytes */0", "bytes */+7"}) seeds.add(2, s);
    for (const char* s :
         {"120", "+5", "Sun, 06 Nov 1994 08:49:47 GMT", "Sunday, 06-Nov-94 08:49:57 GMT", "Sun Nov  6 08:49:40 1994"})
      seeds.add(3, s);
    seeds.add(4, std::string("Range\0bytes=1-\0Cookie\0c\0X-A\0v", 30));
    seeds.add(5, "application/vnd.apple.mpegurl; charset=utf-8");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      url(in);
      break;
    case 1:
      content_range(in);
      break;
    case 2: {
      auto t = zandrel::parse_unsatisfied_total_value(in);
      if (t) check(in.substr(0, 8) == "bytes */", "a total without its prefix");
      break;
    }
    case 3:
      retry_after(in);
      break;
    case 4:
      target(in);
      break;
    case 5:
      (void)zandrel::is_hls_content_type(in);
      break;
  }
  return 0;
}
