// Feeds arbitrary bytes to the reader of an upload's reply. The first byte gives the split
// pattern's length; that many bytes after it are the pattern, the rest is the reply, fed in
// those pieces and then ended as a connection would end. Checked: the body never outgrows its
// limit, never shrinks, and does not change once the reply is whole; a reply completes at most
// once and never after an error; and the outcome is the same as with the reply fed at once.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <QByteArray>

#include "fuzz_support.h"
#include "transport/http/http_reply_reader.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

HttpReplyReader::Limits limits() {
  HttpReplyReader::Limits limits;
  limits.maxHeadBytes = 2048;
  limits.maxHeaders = 16;
  limits.maxBodyBytes = 4096;
  limits.maxChunkLineBytes = 64;
  return limits;
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const char* replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 413 Too Large\r\nContent-Type: application/json\r\n\r\n{\"message\":\"x\"}",
      "HTTP/1.0 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
  };
  for (const char* reply : replies) {
    seeds.add(std::string(1, '\0') + reply);
    seeds.add(std::string("\x02\x01\x07", 3) + reply);
  }
}

struct Outcome {
  bool complete;
  HttpReplyReader::Error error;
  int status;
  QByteArray body;
};

Outcome outcomeOf(const HttpReplyReader& reader) {
  return {reader.complete(), reader.error(), reader.headDone() ? reader.status() : 0, reader.body()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t patternSize = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> pattern(data + 1, patternSize);
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1 + patternSize, size - 1 - patternSize);
  const auto limit = limits();

  HttpReplyReader reader(limit);
  bool wasComplete = false;
  QByteArray before;
  for (std::string_view piece : velmora::fuzz::splitBy(reply, pattern)) {
    const bool wasFailed = reader.failed();
    reader.feed(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
    check(reader.body().size() <= limit.maxBodyBytes, "a body beyond its limit");
    check(!(reader.complete() && reader.failed()), "a reply both whole and failed");
    check(!wasFailed || reader.failed(), "an error undone");
    check(!wasComplete || reader.complete(), "a whole reply undone");
    if (wasComplete) check(reader.body() == before, "a whole reply's body changed");
    if (!reader.failed()) check(reader.body().startsWith(before), "a body lost bytes it had");
    wasComplete = reader.complete();
    before = reader.body();
  }
  reader.end();
  check(!(reader.complete() && reader.failed()), "a reply both whole and failed");
  check(!wasComplete || (reader.complete() && reader.body() == before), "the end changed a whole reply");
  if (reader.complete()) check(reader.headDone() && reader.status() >= 200, "a reply whole without a final head");

  HttpReplyReader whole(limit);
  whole.feed(QByteArrayView(reply.data(), static_cast<qsizetype>(reply.size())));
  whole.end();
  const Outcome a = outcomeOf(reader);
  const Outcome b = outcomeOf(whole);
  // A failed reply keeps what came before the fault, which depends on the split.
  check(a.complete == b.complete && a.error == b.error && a.status == b.status &&
            (a.error != HttpReplyReader::Error::none || a.body == b.body),
        "the split changed the outcome");
  return 0;
}
