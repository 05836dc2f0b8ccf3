// The reply of an upload comes from the network: every reply is either read whole, with the
// body its framing gives, or fails with the reason, however its bytes are split on arrival.
#include "transport/http/http_reply_reader.h"

#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>

namespace velmora {
namespace {

using Error = HttpReplyReader::Error;
using Framing = HttpReplyReader::Framing;

HttpReplyReader::Limits smallLimits() {
  HttpReplyReader::Limits limits;
  limits.maxHeadBytes = 512;
  limits.maxHeaders = 8;
  limits.maxBodyBytes = 64;
  limits.maxChunkLineBytes = 32;
  return limits;
}

struct Outcome {
  bool complete = false;
  Error error = Error::none;
  int status = 0;
  QByteArray body;
  QString errorText;
};

// Feeds the reply in the pieces `split` gives, then ends the connection when `close`.
template <typename Split>
Outcome read(const std::string& reply, bool close, Split split, HttpReplyReader::Limits limits = smallLimits()) {
  HttpReplyReader reader(limits);
  size_t at = 0;
  while (at < reply.size()) {
    const size_t n = std::min(split(), reply.size() - at);
    reader.feed(QByteArrayView(reply.data() + at, static_cast<qsizetype>(n)));
    at += n;
    EXPECT_LE(reader.body().size(), limits.maxBodyBytes);
  }
  if (close) reader.end();
  EXPECT_FALSE(reader.complete() && reader.failed());
  return {reader.complete(), reader.error(), reader.headDone() ? reader.status() : 0, reader.body(),
          reader.errorText()};
}

struct Case {
  const char* name;
  std::string reply;
  bool close;  // the connection ends after the bytes
  Error error;
  int status;
  const char* body;  // when complete
};

// Whole and complete, incomplete (no error, not complete), or failed with the error.
const Case kCases[] = {
    // Framings.
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Error::none, 200, "hello"},
    {"length, bytes after it ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, Error::none, 200,
     "he"},
    {"empty length", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, Error::none, 201, ""},
    {"leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 0003\r\n\r\nabc", false, Error::none, 200, "abc"},
    {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false,
     Error::none, 200, "abc"},
    {"equal length list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", false, Error::none, 200, "abc"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
     Error::none, 200, "abcde"},
    {"chunked, upper-case hex and coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", false, Error::none, 200,
     "0123456789"},
    {"chunk extensions ignored",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n2 ; "
     "q=\"x;y\"\r\nde\r\n0;last\r\n\r\n",
     false, Error::none, 200, "abcde"},
    {"trailers consumed",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Check: 1\r\nContent-Length: 99\r\n\r\n",
     false, Error::none, 200, "a"},
    {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true, Error::none, 200,
     "until the end"},
    {"close-delimited, HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", true, Error::none, 200, "old"},
    {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", false, Error::none, 200, "x"},
    {"empty reason phrase", "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nx", false, Error::none, 200, "x"},
    {"error status with body", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 2\r\n\r\n{}", false, Error::none, 413,
     "{}"},
    {"no content has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, Error::none, 204, ""},
    {"blanks around a value", "HTTP/1.1 200 OK\r\nContent-Length:\t 2 \t\r\n\r\nok", false, Error::none, 200, "ok"},
    // Interim answers.
    {"100 Continue skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
     Error::none, 200, "ok"},
    {"several interim answers",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 9\r\n\r\n"
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     false, Error::none, 200, "ok"},
    {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, Error::malformed, 0, nullptr},
    // Status lines.
    {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"HTTP/2 framing", "HTTP/2 200\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"status out of range", "HTTP/1.1 600 Odd\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"status with sign", "HTTP/1.1 +20 OK\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"NUL in reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), false, Error::malformed, 0, nullptr},
    {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, Error::malformed, 0, nullptr},
    {"bare CR in a field", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n", false, Error::malformed, 0,
     nullptr},
    // Fields.
    {"blank before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", false, Error::malformed, 0, nullptr},
    {"folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n", false, Error::malformed, 0,
     nullptr},
    {"no colon", "HTTP/1.1 200 OK\r\nContent-Length 1\r\n\r\nx", false, Error::malformed, 0, nullptr},
    {"empty name", "HTTP/1.1 200 OK\r\n: 1\r\n\r\nx", false, Error::malformed, 0, nullptr},
    // Content-Length.
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false,
     Error::malformed, 0, nullptr},
    {"conflicting length list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd", false, Error::malformed, 0,
     nullptr},
    {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", false, Error::malformed, 0, nullptr},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"hex length", "HTTP/1.1 200 OK\r\nContent-Length: 0x3\r\n\r\nabc", false, Error::malformed, 0, nullptr},
    {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false, Error::malformed, 0, nullptr},
    {"length with inner blank", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", false, Error::malformed, 0, nullptr},
    {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", false, Error::malformed, 0,
     nullptr},
    {"largest length is too large", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", false,
     Error::tooLarge, 0, nullptr},
    {"length over the body limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, Error::tooLarge, 0, nullptr},
    {"length at the body limit", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b'), false,
     Error::none, 200, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
    // Transfer-Encoding.
    {"length with chunked",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
     Error::malformed, 0, nullptr},
    {"chunked with length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false,
     Error::malformed, 0, nullptr},
    {"coding not undone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, Error::malformed, 0,
     nullptr},
    {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, Error::malformed, 0,
     nullptr},
    {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     Error::malformed, 0, nullptr},
    {"a name that only contains chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\n", false,
     Error::malformed, 0, nullptr},
    {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, Error::malformed,
     0, nullptr},
    // Chunk sizes and data.
    {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n", false, Error::malformed, 200,
     nullptr},
    {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false, Error::malformed, 200,
     nullptr},
    {"signed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", false, Error::malformed, 200,
     nullptr},
    {"0x chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", false,
     Error::malformed, 200, nullptr},
    {"junk after chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 4\r\nabc\r\n", false,
     Error::malformed, 200, nullptr},
    {"overflowing chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false,
     Error::malformed, 200, nullptr},
    {"largest chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n", false,
     Error::tooLarge, 200, nullptr},
    {"chunks over the body limit",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n", false,
     Error::tooLarge, 200, nullptr},
    {"long chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(40, 'e') + "\r\n",
     false, Error::tooLarge, 200, nullptr},
    {"chunk without CRLF after it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
     false, Error::malformed, 200, nullptr},
    {"chunk with LF only after it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", false,
     Error::malformed, 200, nullptr},
    {"bad trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n", false,
     Error::malformed, 200, nullptr},
    // Limits on the head.
    {"head over its limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(600, 'h') + "\r\n\r\n", false, Error::tooLarge,
     0, nullptr},
    {"head without end over its limit", "HTTP/1.1 200 OK\r\n" + std::string(600, 'h'), false, Error::tooLarge, 0,
     nullptr},
    {"interim heads count",
     std::string() +
         [] {
           std::string heads;
           for (int i = 0; i < 30; ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
           return heads;
         }() +
         "HTTP/1.1 200 OK\r\n\r\n",
     true, Error::tooLarge, 0, nullptr},
    {"too many fields",
     "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\nA: 3\r\nA: 4\r\nA: 5\r\nA: 6\r\nA: 7\r\nA: 8\r\nA: 9\r\n\r\n", false,
     Error::tooLarge, 0, nullptr},
    {"trailers over the head limit",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(500, 't') + "\r\n\r\n", false,
     Error::tooLarge, 200, nullptr},
    {"close-delimited body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'c'), true, Error::tooLarge,
     200, nullptr},
    // A reply that ends early is no reply.
    {"nothing at all", "", true, Error::endedEarly, 0, nullptr},
    {"head cut", "HTTP/1.1 200 OK\r\nContent-Len", true, Error::endedEarly, 0, nullptr},
    {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", true, Error::endedEarly, 0, nullptr},
    {"length body cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, Error::endedEarly, 200, nullptr},
    {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, Error::endedEarly, 200,
     nullptr},
    {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true, Error::endedEarly, 200,
     nullptr},
    {"trailers cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n", true, Error::endedEarly, 200,
     nullptr},
    // Incomplete while the connection stays open.
    {"waiting for the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, Error::none, 200, nullptr},
    {"waiting for the last CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", false, Error::none, 200,
     nullptr},
};

void expectCase(const Case& c, const Outcome& got) {
  EXPECT_EQ(got.error, c.error) << got.errorText.toStdString();
  if (c.error == Error::none) {
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.complete, c.body != nullptr);
    if (c.body) {
      EXPECT_EQ(got.body, QByteArray(c.body));
    }
  } else {
    EXPECT_FALSE(got.complete);
    EXPECT_FALSE(got.errorText.isEmpty());
  }
}

TEST(HttpReplyReader, ReadsEveryCaseWhole) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectCase(c, read(c.reply, c.close, [] { return std::numeric_limits<size_t>::max(); }));
  }
}

// Where the bytes are split must not change the outcome.
TEST(HttpReplyReader, ReadsEveryCaseOneByteAtATime) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectCase(c, read(c.reply, c.close, [] { return size_t{1}; }));
  }
}

TEST(HttpReplyReader, ReadsEveryCaseInRandomPieces) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> piece(1, 17);
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      expectCase(c, read(c.reply, c.close, [&] { return piece(random); }));
    }
  }
}

// Every two-piece split of a reply with each framing.
TEST(HttpReplyReader, EverySplitPointGivesTheSameReply) {
  const std::string replies[] = {
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
  };
  for (const std::string& reply : replies) {
    for (size_t at = 0; at <= reply.size(); ++at) {
      SCOPED_TRACE(at);
      HttpReplyReader reader(smallLimits());
      reader.feed(QByteArrayView(reply.data(), static_cast<qsizetype>(at)));
      EXPECT_FALSE(reader.complete() && at < reply.size());
      reader.feed(QByteArrayView(reply.data() + at, static_cast<qsizetype>(reply.size() - at)));
      EXPECT_TRUE(reader.complete()) << reader.errorText().toStdString();
      EXPECT_EQ(reader.body(), "hello world");
    }
  }
}

TEST(HttpReplyReader, KeepsTheFinalHeadsFieldsAndFraming) {
  HttpReplyReader reader(smallLimits());
  reader.feed(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(reader.headDone());
  EXPECT_EQ(reader.status(), 200);
  EXPECT_EQ(reader.framing(), Framing::chunked);
  EXPECT_EQ(reader.header("content-type"), QByteArray("application/json"));
  EXPECT_FALSE(reader.header("x-interim"));
  EXPECT_FALSE(reader.complete());
}

// After the reply is whole, or failed, nothing changes it: not more bytes, not the end.
TEST(HttpReplyReader, AnOutcomeIsFinal) {
  HttpReplyReader done(smallLimits());
  done.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(done.complete());
  done.feed("HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx");
  done.end();
  EXPECT_TRUE(done.complete());
  EXPECT_FALSE(done.failed());
  EXPECT_EQ(done.status(), 200);
  EXPECT_EQ(done.body(), "ok");

  HttpReplyReader bad(smallLimits());
  bad.feed("nonsense\r\n");
  ASSERT_EQ(bad.error(), Error::malformed);
  bad.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  bad.end();
  EXPECT_EQ(bad.error(), Error::malformed);
  EXPECT_FALSE(bad.complete());
}

// A large body given in one piece is taken at once, not line by line.
TEST(HttpReplyReader, TakesALargeBodyInOnePiece) {
  HttpReplyReader::Limits limits;
  limits.maxBodyBytes = 4 << 20;
  HttpReplyReader reader(limits);
  const QByteArray body(4 << 20, 'z');
  reader.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n" + body + "\r\n0\r\n\r\n");
  ASSERT_TRUE(reader.complete()) << reader.errorText().toStdString();
  EXPECT_EQ(reader.body(), body);
}

}  // namespace
}  // namespace velmora
