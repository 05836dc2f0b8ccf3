// The HTTP server layer fed as a client feeds it: the bytes go over a real loopback connection
// in the splits the first two bytes choose, each piece handed to the event loop before the
// next, so the head parser and the body framing see every cut. The handler reads every body
// to its end. Checks: a request that reaches the handler is within the head limits with token
// header names, a GET or HEAD carries no body, no body piece is larger than the read-ahead, a
// body never runs past its declared length, what comes back starts as an HTTP/1.1 reply, and
// the connection is gone with no handler left running once the client has closed.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes the server tests' requests and exits.

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "core/app_log.h"
#include "core/clock.h"
#include "fuzz_support.h"
#include "transport/http/http_server.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

HttpServerLimits limits() {
  HttpServerLimits l;
  l.maxHeadBytes = 2048;
  l.maxHeaders = 16;
  l.bodyReadAhead = 4096;
  return l;
}

int running = 0;

QCoro::Task<void> handle(HttpRequest& request, HttpResponse& response) {
  ++running;
  struct Done {
    ~Done() { --running; }
  } done;
  std::size_t head = static_cast<std::size_t>(request.target().size());
  for (const auto& [name, value] : request.headers()) {
    head += static_cast<std::size_t>(name.size() + value.size());
    for (char c : name)
      check(static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127 && c != ':',
            "a header name that is no token reached the handler");
  }
  check(head <= limits().maxHeadBytes, "a head over the limit reached the handler");
  check(static_cast<int>(request.headers().size()) <= limits().maxHeaders,
        "more headers than the limit reached the handler");
  // Origin-form, or absolute-form (which servers must accept) resolved to an origin-form path.
  check(request.target().startsWith('/') || request.target().toLower().startsWith("http://"),
        "a target that is neither origin-form nor absolute-form reached the handler");
  check(request.path().startsWith('/'), "a path that is not absolute reached the handler");
  if (request.method() == "GET" || request.method() == "HEAD") check(!request.hasBody(), "a GET or HEAD with a body");
  std::int64_t total = 0;
  try {
    while (auto piece = co_await request.readBody()) {
      check(piece->size() <= limits().bodyReadAhead, "a body piece larger than the read-ahead");
      total += piece->size();
      if (auto length = request.contentLength()) check(total <= *length, "a body ran past its declared length");
    }
    if (auto length = request.contentLength(); length && request.hasBody()) {
      check(total == *length, "a body ended short of its declared length");
    }
    response.setHeader("Content-Type", "text/plain");
    co_await response.write("ok");
    co_await response.close();
  } catch (const HttpConnectionClosed&) {
  }
}

struct Server {
  ManualClock clock;
  HttpServer server{handle, limits(), &clock};
};
Server* server = nullptr;

void pump(int rounds) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void drain(int fd, std::string& replies) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    replies.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const char* requests[] = {
      "GET /files/a.txt?ticket=abc&x=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "HEAD /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
      "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n",
      "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
      "GET http://h/a HTTP/1.1\r\n\r\n",
      "GET http://h/a HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.1\r\nBad Name: v\r\n\r\n",
      "GET /a HTTP/2.0\r\n\r\n",
  };
  for (const char* r : requests) {
    for (const char* split : {"\0\0", "\x01\x07", "\x05\x40"}) {
      seeds.add(std::string(split, 2) + r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  static QCoreApplication app(*argc, *argv);
  AppLog::setSink([](const LogRecord&) {});
  server = new Server;
  check(server->server.listen(QHostAddress::LocalHost), "the server cannot listen on loopback");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pattern[] = {data[0], data[1]};
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece leaves at once
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect to the server failed");
  pump(2);
  std::string replies;
  for (std::string_view piece : velmora::fuzz::splitBy(stream, pattern)) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;  // the server closed
    pump(3);
    drain(fd, replies);
  }
  pump(10);
  drain(fd, replies);
  ::shutdown(fd, SHUT_WR);
  QElapsedTimer waited;
  waited.start();
  while ((server->server.connectionCount() > 0 || running > 0) && waited.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    drain(fd, replies);
  }
  ::close(fd);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed sockets
  check(server->server.connectionCount() == 0 && running == 0, "a connection or handler outlived its client");
  if (!replies.empty())
    check(replies.rfind("HTTP/1.1 ", 0) == 0, "the server answered something but an HTTP/1.1 reply");
  return 0;
}
