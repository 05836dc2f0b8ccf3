// The HTTP client's reader of reply heads, fed the server's bytes line by line as libcurl hands
// them over (each line with its end). Checks: a status is 0 or three digits, a head ends only
// as a final one and stays ended, a status line before that starts with no headers, and every
// header read has a name without a colon and a value without blanks at its ends.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader's cases and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/source/http_client.h"

using velmora::fuzz::check;

namespace {

void readHead(std::string_view in) {
  zandrel::HttpHeadLines head;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t end = in.find('\n', at);
    const std::string_view line = in.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
    at = end == std::string_view::npos ? in.size() : end + 1;
    const bool wasDone = head.done;
    zandrel::read_http_head_line(head, line);
    check(head.status >= 0 && head.status <= 999, "a status that is not three digits");
    check(!head.done || head.status >= 200, "a head ended that is not final");
    check(!wasDone || head.done, "an ended head opened again");
    if (!wasDone && line.substr(0, 5) == "HTTP/")
      check(head.headers.empty(), "a status line kept the headers before it");
    for (const auto& entry : head.headers.entries()) {
      check(entry.name.find(':') == std::string::npos, "a header name with a colon");
      if (!entry.value.empty()) {
        for (char edge : {entry.value.front(), entry.value.back()}) {
          check(edge != ' ' && edge != '\t', "a header value with blanks at an end");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* s : {
             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
             "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/9\r\n\r\n",
             "HTTP/1.1 302 Found\r\nLocation:  http://x/y \t\r\n\r\n",
             "HTTP/1.1 2x0 Odd\r\n\r\n",
             "HTTP/1.1\r\nX: 1\r\n\r\n",
             "Header-Without-Status: v\n\n",
         })
      seeds.add(std::string_view(s));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readHead(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
