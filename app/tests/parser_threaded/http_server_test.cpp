// The HTTP/1.1 server over real sockets on 127.0.0.1 (it parses untrusted network input, so
// this also runs under the sanitizers): framing, keep-alive and pipelining, request
// bodies, limits, time-outs on a manual clock, back-pressure both ways, and how handlers end.
#include "transport/http/http_server.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QTcpSocket>
#include <QThreadPool>

#include "core/async.h"
#include "core/clock.h"
#include "qt_test_support.h"
#include "tests/support/busy_pool.h"
#include "tests/support/raw_http_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::BusyPool;
using testing_support::spinUntil;

using raw_http::RawClient;
using raw_http::Reply;
using raw_http::takeReply;

std::string get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

QByteArray block(int index, qsizetype size) { return QByteArray(size, static_cast<char>('a' + index % 26)); }

using Route = std::function<QCoro::Task<void>(HttpRequest&, HttpResponse&)>;

// A file body in memory: `bytes`, then zeros up to `size`. Closed when the last holder lets go,
// which may be a send on the thread pool.
struct BodyFile {
  int fd = -1;
  ~BodyFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<BodyFile> bodyFile(const std::string& bytes, std::int64_t size = 0) {
  auto file = std::make_shared<BodyFile>();
  file->fd = ::memfd_create("body", MFD_CLOEXEC);
  EXPECT_GE(file->fd, 0);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file->fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (size > static_cast<std::int64_t>(bytes.size())) {
    EXPECT_EQ(::ftruncate(file->fd, size), 0);
  }
  return file;
}

std::string numbered(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

// SIGPIPE at its default action (Qt's sockets ignore it for the whole process) while this lives:
// a send into a closed connection that raised it would end the test program.
class DefaultPipeSignal {
 public:
  DefaultPipeSignal() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGPIPE, &fallback, &saved_);
  }
  ~DefaultPipeSignal() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  DefaultPipeSignal(const DefaultPipeSignal&) = delete;
  DefaultPipeSignal& operator=(const DefaultPipeSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

// A turn of file sends on the loop's own thread (HttpServerLimits::fileTurnOnLoop).
constexpr std::int64_t kTurnOnLoop = 4 << 20;

// Calls of a handler that began and that returned: one still open while the loop runs waits.
struct Calls {
  int begun = 0;
  int returned = 0;
  bool open() const { return begun > returned; }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerLimits limits = {}) {
    HttpServer::Handler handler = [this](HttpRequest& request, HttpResponse& response) {
      return route(request, response);
    };
    server = std::make_unique<HttpServer>(handler, limits, &clock);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost));
    port = server->port();
  }

  QCoro::Task<void> route(HttpRequest& request, HttpResponse& response) {
    ++handled;
    auto found = routes.find(request.path().toStdString());
    if (found == routes.end()) {
      response.setStatus(404);
      response.setContentLength(0);
      co_await response.close();
      co_return;
    }
    co_await found->second(request, response);
  }

  // "/ok" answers the two bytes "ok".
  void routeOk() {
    routes["/ok"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      response.setContentLength(2);
      co_await response.write("ok");
    };
  }
  static ::testing::AssertionResult answersOk(RawClient& client) {
    if (!client.send(get("/ok"))) return ::testing::AssertionFailure() << "the request was not sent";
    const std::optional<Reply> reply = client.reply();
    if (!reply) return ::testing::AssertionFailure() << "no reply";
    if (reply->body != "ok") return ::testing::AssertionFailure() << "the reply was " << reply->body;
    return ::testing::AssertionSuccess();
  }

  bool timerRunning(std::chrono::milliseconds delay) const {
    for (auto pending : clock.pendingDelays()) {
      if (pending == delay) return true;
    }
    return false;
  }

  // What handlers share with the test body lives here, never in the body's frame: the server
  // goes after the body, and its teardown wakes every handler still waiting on a connection
  // (after a failed assertion, say), which then writes to what it captured. Routes name what
  // they capture, so that no local of the body slips in.
  template <typename T>
  T& owned(T initial = T()) {
    auto holder = std::make_shared<T>(std::move(initial));
    T& value = *holder;
    keep.push_back(std::move(holder));
    return value;
  }

  ManualClock clock;
  std::vector<std::shared_ptr<void>> keep;  // declared before the server: outlives it
  std::map<std::string, Route> routes;
  int handled = 0;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
  QObject events;  // context of calls that handlers queue for the test
};

// ---- framing ----

class HttpServerFramingTest : public HttpServerTest {
 protected:
  void SetUp() override {
    routes["/length"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      response.setHeader("Content-Type", "text/plain");
      response.setContentLength(5);
      co_await response.write("hel");
      co_await response.write("lo");
    };
    routes["/chunked"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      co_await response.write("ab");
      co_await response.write("");
      co_await response.write("cde");
      co_await response.close();
    };
    routes["/nothing"] = [](HttpRequest&, HttpResponse&) -> QCoro::Task<void> { co_return; };
    routes["/not-modified"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      response.setStatus(304);
      response.setHeader("ETag", "\"1\"");
      co_await response.write("ignored");
      co_await response.close();
    };
    routes["/no-content"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      response.setStatus(204);
      co_await response.close();
    };
    // Handlers that answer every refusal alike, with a length of 0, whatever the status.
    routes["/not-modified-length"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      response.setStatus(304);
      response.setContentLength(0);
      co_await response.close();
    };
    routes["/no-content-length"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
      response.setStatus(204);
      response.setContentLength(0);
      co_await response.close();
    };
    start();
  }
};

TEST_F(HttpServerFramingTest, EachKindOfResponseIsFramedExactly) {
  struct Case {
    const char* name;
    std::string request;
    bool head;
    int status;
    std::string body;
    std::optional<std::string> contentLength;  // nullopt: no such header
    bool chunked;
    bool connectionEnds;
    std::string rawBody;  // when set, the exact bytes after the head
  };
  const std::vector<Case> cases = {
      {"length", get("/length"), false, 200, "hello", "5", false, false, ""},
      {"chunked without length", get("/chunked"), false, 200, "abcde", std::nullopt, true, false,
       "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"handler returns without writing", get("/nothing"), false, 200, "", std::nullopt, true, false, "0\r\n\r\n"},
      {"HEAD keeps the length, sends no body", "HEAD /length HTTP/1.1\r\nHost: x\r\n\r\n", true, 200, "", "5", false,
       false, ""},
      {"HEAD of a chunked reply", "HEAD /chunked HTTP/1.1\r\nHost: x\r\n\r\n", true, 200, "", std::nullopt, false,
       false, ""},
      {"304 has no body", get("/not-modified"), false, 304, "", std::nullopt, false, false, ""},
      {"204 has no body", get("/no-content"), false, 204, "", std::nullopt, false, false, ""},
      // A 304's length would have to be the full reply's; a 204 has none at all.
      {"304 given a length sends none", get("/not-modified-length"), false, 304, "", std::nullopt, false, false, ""},
      {"204 given a length sends none", get("/no-content-length"), false, 204, "", std::nullopt, false, false, ""},
      {"HTTP/1.0 without length ends with the connection", "GET /chunked HTTP/1.0\r\n\r\n", false, 200, "abcde",
       std::nullopt, false, true, "abcde"},
      {"HTTP/1.0 with length closes by default", "GET /length HTTP/1.0\r\n\r\n", false, 200, "hello", "5", false, true,
       ""},
      {"HTTP/1.0 keep-alive with length", "GET /length HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200, "hello",
       "5", false, false, ""},
      {"client asks to close", get("/length", "Connection: close\r\n"), false, 200, "hello", "5", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    if (!c.rawBody.empty()) {
      ASSERT_TRUE(spinUntil([&] {
        client.pull();
        const std::size_t end = client.buffer.find("\r\n\r\n");
        return end != std::string::npos && client.buffer.size() >= end + 4 + c.rawBody.size();
      }));
      EXPECT_EQ(client.buffer.substr(client.buffer.find("\r\n\r\n") + 4, c.rawBody.size()), c.rawBody);
    }
    std::optional<Reply> reply = client.reply(c.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("content-length"), c.contentLength);
    EXPECT_EQ(reply->chunked, c.chunked);
    EXPECT_EQ(reply->header("connection") == std::optional<std::string>("close"), c.connectionEnds);
    if (c.connectionEnds) {
      EXPECT_TRUE(client.waitEnded());
      EXPECT_TRUE(client.buffer.empty());
    } else {
      // Exact framing leaves the connection usable: nothing stray before the next reply.
      ASSERT_TRUE(client.send(get("/length")));
      std::optional<Reply> next = client.reply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body, "hello");
      EXPECT_TRUE(client.buffer.empty());
    }
  }
}

TEST_F(HttpServerFramingTest, ANormalClientReadsChunkedAndLengthReplies) {
  QNetworkAccessManager manager;
  for (const char* path : {"/chunked", "/length"}) {
    QNetworkReply* reply =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << path;
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->readAll(), QByteArray(path == std::string("/chunked") ? "abcde" : "hello"));
    reply->deleteLater();
  }
}

// ---- keep-alive and pipelining ----

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOneAfterTheOther) {
  std::vector<std::string>& started = owned<std::vector<std::string>>();
  Completer<>& release = owned<Completer<>>();
  routes["/hold"] = [&started, &release](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    started.push_back("hold");
    co_await release;
    co_await response.write("first");
  };
  routes["/next"] = [&started](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    started.push_back("next " + request.queryValue("n").value_or(QString()).toStdString());
    response.setContentLength(6);
    co_await response.write("second");
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/hold") + get("/next?n=1") + get("/next?n=2")));
  ASSERT_TRUE(spinUntil([&] { return !started.empty(); }));
  {
    // A request on another connection, sent once the pipelined ones were in, is answered through
    // the same loop: by then the server has read them.
    RawClient other(port);
    ASSERT_TRUE(other.send(get("/next?n=other")));
    ASSERT_TRUE(other.reply());
  }
  // The pipelined requests wait in the buffer until the first response ended.
  EXPECT_EQ(started, (std::vector<std::string>{"hold", "next other"}));
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 1; }));
  client.pull();
  EXPECT_TRUE(client.buffer.empty());
  release.complete();
  std::optional<Reply> first = client.reply();
  std::optional<Reply> second = client.reply();
  std::optional<Reply> third = client.reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(third->body, "second");
  EXPECT_EQ(started, (std::vector<std::string>{"hold", "next other", "next 1", "next 2"}));
  EXPECT_EQ(server->connectionCount(), 1);
}

// ---- request bodies ----

TEST_F(HttpServerTest, RequestBodiesArriveWholeInBoundedChunks) {
  HttpServerLimits limits;
  limits.bodyReadAhead = 4096;
  auto& seen = owned<std::vector<std::pair<std::string, std::size_t>>>();  // body, largest chunk
  routes["/upload"] = [&seen](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    std::string body;
    std::size_t largest = 0;
    while (std::optional<QByteArray> chunk = co_await request.readBody()) {
      body.append(chunk->constData(), static_cast<std::size_t>(chunk->size()));
      largest = std::max(largest, static_cast<std::size_t>(chunk->size()));
    }
    EXPECT_FALSE(co_await request.readBody());
    seen.emplace_back(body, largest);
    response.setContentLength(static_cast<std::int64_t>(body.size()));
    co_await response.write(QByteArray::fromStdString(body));
  };
  start(limits);

  std::string large(100'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 1);
  std::string chunkedLarge;
  for (std::size_t at = 0; at < large.size(); at += 30'000) {
    const std::string piece = large.substr(at, 30'000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunkedLarge += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunkedLarge += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content length", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"chunked",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       "hello world"},
      {"large chunked", "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedLarge, large},
      {"large with length",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       large},
      {"empty", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", ""},
  };
  RawClient client(port);  // one connection: each body must end exactly where it should
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    // Byte by byte for the small ones, so that every parser state meets a buffer end.
    if (c.request.size() < 200) {
      for (char byte : c.request) {
        ASSERT_TRUE(client.send(std::string(1, byte)));
        QCoreApplication::processEvents();
      }
    } else {
      ASSERT_TRUE(client.send(c.request));
    }
    std::optional<Reply> reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body == c.body);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].first == c.body);
    EXPECT_LE(seen[0].second, 4096u);
  }
}

TEST_F(HttpServerTest, AHandlerThatStopsAtTheDeclaredLengthKeepsTheConnection) {
  routes["/counted"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    std::int64_t got = 0;
    while (got < request.contentLength().value_or(0)) {
      std::optional<QByteArray> chunk = co_await request.readBody();
      if (!chunk) break;
      got += chunk->size();
    }
    // No last readBody: the body's end came with its last bytes.
    const QByteArray text = QByteArray::number(static_cast<qlonglong>(got));
    response.setContentLength(text.size());
    co_await response.write(text);
  };
  start();
  RawClient client(port);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.send("POST /counted HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
    ASSERT_TRUE(spinUntil([&] { return handled == round + 1; }));  // the handler waits for the body
    ASSERT_TRUE(client.send("hello"));
    std::optional<Reply> reply = client.reply();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->body, "5");
    EXPECT_FALSE(reply->header("connection"));
  }
}

TEST_F(HttpServerTest, AMalformedChunkedBodyGets400AndTheHandlerSeesTheEnd) {
  bool& closedSeen = owned(false);
  std::optional<bool>& endError = owned<std::optional<bool>>();
  std::string& got = owned<std::string>();
  routes["/upload"] = [&closedSeen, &endError, &got](HttpRequest& request,
                                                     HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    try {
      while (std::optional<QByteArray> chunk = co_await request.readBody()) got += chunk->toStdString();
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(
      client.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n"));
  ASSERT_TRUE(spinUntil([&] { return got == "abc"; }));
  ASSERT_TRUE(client.send("zz\r\nmore\r\n0\r\n\r\n"));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(client.waitEnded());
  EXPECT_TRUE(closedSeen);
  EXPECT_EQ(endError, std::optional<bool>(true));
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  routes["/upload"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    QByteArray body;
    while (std::optional<QByteArray> chunk = co_await request.readBody()) body += *chunk;
    response.setContentLength(body.size());
    co_await response.write(body);
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<Reply> interim = client.reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("abc"));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abc");
}

TEST_F(HttpServerTest, AnUnreadBodyEndsTheConnectionAfterTheReply) {
  routes["/refuse"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setStatus(401);
    response.setContentLength(0);
    co_await response.close();
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc"));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(client.waitEnded());
}

// ---- the request as the handler sees it ----

TEST_F(HttpServerTest, TargetsHeadersAndPeerAsTheHandlerSeesThem) {
  routes["/in spect/é"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    const QString text =
        QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
            .arg(QString::fromLatin1(request.method()), request.path(), request.queryValue("name").value_or("<none>"),
                 request.queryValue("missing").value_or("<none>"),
                 QString::fromLatin1(request.header("x-MIXED-case").value_or("<none>")), request.peerAddress(),
                 QString::fromLatin1(request.redactedTarget()));
    co_await response.write(text.toUtf8());
  };
  start();
  RawClient client(port);
  // The header goes first: the last header of a head takes another path through the parser.
  ASSERT_TRUE(
      client.send("GET /in%20spect/%C3%A9?name=caf%C3%A9+au+lait&ticket=abc.def&x=1&ticket=zzz HTTP/1.1\r\n"
                  "X-Mixed-Case: \t  spaced value \t\r\nHost: 127.0.0.1\r\n\r\n"));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(QString::fromStdString(reply->body),
            QStringLiteral("GET|/in spect/é|café au lait|<none>|spaced value|127.0.0.1|"
                           "/in%20spect/%C3%A9?name=caf%C3%A9+au+lait&ticket=<redacted>&x=1&"
                           "ticket=<redacted>"));
}

TEST_F(HttpServerTest, PeerAddressesAreShownPlainOnADualStackListener) {
  std::vector<QString> peers;
  HttpServer::Handler handler = [&peers](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    peers.push_back(request.peerAddress());
    EXPECT_EQ(response.peerAddress(), request.peerAddress());
    response.setContentLength(0);
    co_await response.close();
  };
  HttpServer dual(handler, {}, &clock);
  ASSERT_TRUE(dual.listen(QHostAddress::Any));
  RawClient v4(dual.port());
  ASSERT_TRUE(v4.send(get("/")));
  ASSERT_TRUE(v4.reply());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], QStringLiteral("127.0.0.1"));  // not "::ffff:127.0.0.1"
  RawClient v6(dual.port(), RawClient::Options{.ipv6 = true});
  ASSERT_TRUE(v6.connected()) << "the IPv6 loopback ::1 is needed: " << std::strerror(v6.connectError());
  ASSERT_TRUE(v6.send(get("/")));
  ASSERT_TRUE(v6.reply());
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1], QStringLiteral("::1"));
}

TEST_F(HttpServerTest, HeaderValuesCannotBreakTheHead) {
  routes["/h"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setHeader("X-Name", QByteArray("a\r\nSet-Cookie: stolen\r\n\r\nbody"));
    response.setHeader("Bad Name", "x");
    response.setHeader("x-name-2", "plain");
    response.setHeader("X-NAME-2", "replaced");
    response.setContentLength(2);
    co_await response.write("ok");
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/h")));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_FALSE(reply->header("set-cookie"));
  EXPECT_FALSE(reply->header("bad name"));
  EXPECT_EQ(reply->header("x-name"), "a  Set-Cookie: stolen    body");
  EXPECT_EQ(reply->header("x-name-2"), "replaced");
  EXPECT_TRUE(client.buffer.empty());
}

TEST_F(HttpServerTest, RedactedTargetHidesEveryTicketValue) {
  routes["/r"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    const QByteArray text = request.redactedTarget();
    response.setContentLength(text.size());
    co_await response.write(text);
  };
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/r", "/r"},
      {"/r?ticket=secret", "/r?ticket=<redacted>"},
      {"/r?a=1&ticket=secret&b=2", "/r?a=1&ticket=<redacted>&b=2"},
      {"/r?ticket=one&ticket=two", "/r?ticket=<redacted>&ticket=<redacted>"},
      {"/r?%74icket=encoded-name", "/r?%74icket=<redacted>"},
      {"/r?ticket=", "/r?ticket=<redacted>"},
      {"/r?tickets=kept&myticket=kept", "/r?tickets=kept&myticket=kept"},
      {"/r?ticket=a%2Eb.c&path=/x", "/r?ticket=<redacted>&path=/x"},
  };
  RawClient client(port);
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send(get(target)));
    std::optional<Reply> reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
    EXPECT_EQ(reply->body.find("secret"), std::string::npos);
  }
}

TEST_F(HttpServerTest, AbsoluteFormTargetsAreReadAsPathAndQueryWithTheirAuthorityAsHost) {
  const Route echo = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    const QByteArray text = request.path().toUtf8() + '|' + request.queryValue("n").value_or("-").toUtf8() + '|' +
                            request.header("host").value_or("-");
    response.setContentLength(text.size());
    co_await response.write(text);
  };
  routes["/echo"] = echo;
  routes["/"] = echo;
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://127.0.0.1:8080/echo?n=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "/echo|1|127.0.0.1:8080"},
      // The target's authority wins over a Host that differs; the scheme is read in any case.
      {"GET HTTP://Example.Test/echo HTTP/1.1\r\nHost: elsewhere\r\n\r\n", "/echo|-|Example.Test"},
      {"GET http://[::1]:9/echo?n=%32 HTTP/1.1\r\nHost: [::1]:9\r\n\r\n", "/echo|2|[::1]:9"},
      {"GET http://h?n=3 HTTP/1.1\r\nHost: h\r\n\r\n", "/|3|h"},
      {"GET http://h/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "/echo|-|h"},
      {"GET /echo?n=4 HTTP/1.1\r\nHost: origin\r\n\r\n", "/echo|4|origin"},
  };
  RawClient client(port);
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(client.send(request));
    std::optional<Reply> reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, expected);
  }
}

TEST_F(HttpServerTest, EveryFinalResponseCarriesOneDateFromTheClock) {
  routeOk();
  routes["/dated"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setHeader("date", "Thu, 01 Jan 2026 00:00:00 GMT");
    response.setContentLength(0);
    co_await response.close();
  };
  routes["/not-modified"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setStatus(304);
    co_await response.close();
  };
  routes["/throws"] = [](HttpRequest&, HttpResponse&) -> QCoro::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  routes["/upload"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    while (co_await request.readBody()) {
    }
    response.setContentLength(0);
    co_await response.close();
  };
  start();
  auto dates = [](const Reply& reply) {
    std::vector<std::string> out;
    for (const auto& [name, value] : reply.headers) {
      if (QByteArray::fromStdString(name).compare("date", Qt::CaseInsensitive) == 0) out.push_back(value);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string date;  // empty: the clock's
  };
  const std::vector<Case> cases = {
      {"200", get("/ok"), 200, ""},
      {"304", get("/not-modified"), 304, ""},
      {"404 from the handler", get("/missing"), 404, ""},
      {"bare 500 of a handler that throws", get("/throws"), 500, ""},
      {"bare 400 of a bad head", "GET /ok HTTP/1.1\r\n\r\n", 400, ""},
      {"bare 431 of a long head", get("/ok", "X-Pad: " + std::string(40'000, 'p') + "\r\n"), 431, ""},
      {"the handler's own", get("/dated"), 200, "Thu, 01 Jan 2026 00:00:00 GMT"},
  };
  struct Moment {
    std::chrono::milliseconds after;  // since the moment before
    const char* date;
  };
  // The manual clock starts at 1,800,000,000 s since the epoch.
  const Moment moments[] = {{0ms, "Fri, 15 Jan 2027 08:00:00 GMT"}, {25h + 1min + 1s, "Sat, 16 Jan 2027 09:01:01 GMT"}};
  for (const auto& [when, text] : moments) {
    clock.advance(when);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + text);
      RawClient client(port);
      client.send(c.request);
      std::optional<Reply> reply = client.reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(dates(*reply), std::vector<std::string>{c.date.empty() ? text : c.date});
    }
  }
  // An interim 100 carries neither a date nor a length.
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<Reply> interim = client.reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_TRUE(interim->headers.empty());
  ASSERT_TRUE(client.send("abc"));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("date"), "Sat, 16 Jan 2027 09:01:01 GMT");
}

// ---- limits ----

TEST_F(HttpServerTest, BadHeadsAreRefusedAndTheConnectionCloses) {
  HttpServerLimits limits;
  limits.maxHeadBytes = 16 * 1024;
  start(limits);
  routeOk();
  auto headers = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
  };
  // Exactly at the limits passes.
  const std::string base = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string fits = base + std::string(limits.maxHeadBytes - base.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), limits.maxHeadBytes);
  const std::string tooLong = base + std::string(limits.maxHeadBytes - base.size() - 3, 'p') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"head at the size limit", fits, 200},
      {"100 headers", "GET /ok HTTP/1.1\r\nHost: x\r\n" + headers(99) + "\r\n", 200},
      {"head one byte too long", tooLong, 431},
      {"head far too long", base + std::string(200'000, 'p') + "\r\n\r\n", 431},
      {"101 headers", "GET /ok HTTP/1.1\r\nHost: x\r\n" + headers(100) + "\r\n", 431},
      {"length with chunked",
       "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"length with another encoding",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"GET with a body", "GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"HEAD with a chunked body",
       "HEAD /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"no version", "GET /ok\r\n\r\n", 400},
      {"bad header name", "GET /ok HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
      {"bad length", "POST /ok HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"bad percent-encoding", get("/o%zzk"), 400},
      {"truncated percent-encoding", get("/ok?a=%4"), 400},
      {"NUL in the decoded path", get("/ok%00.jpg"), 400},
      // Host: exactly one on HTTP/1.1, at most one on HTTP/1.0, and a valid authority.
      {"HTTP/1.1 without Host", "GET /ok HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /ok HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"two Host fields on HTTP/1.0", "GET /ok HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"Host with user info", "GET /ok HTTP/1.1\r\nHost: user@x\r\n\r\n", 400},
      {"Host with a blank inside", "GET /ok HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a path", "GET /ok HTTP/1.1\r\nHost: x/y\r\n\r\n", 400},
      {"Host with a bad port", "GET /ok HTTP/1.1\r\nHost: x:8o\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /ok HTTP/1.0\r\n\r\n", 200},
      {"empty Host", "GET /ok HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"Host of an IPv6 literal with port", "GET /ok HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
      // Content-Length: digits only, below 2^63, repeats agreeing.
      {"length of 2^63 - 1", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n", 200},
      {"length of 2^63", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"length of 2^64 - 1", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", 400},
      {"length past 2^64", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
      {"length with a plus", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"negative length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"hexadecimal length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello", 400},
      {"empty length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400},
      {"length list", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"repeated lengths that differ",
       "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      // Absolute-form: only "http" with a host and no user info.
      {"absolute-form target", "GET http://127.0.0.1/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"absolute-form with user info", "GET http://user@127.0.0.1/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"absolute-form without host", "GET http:///ok HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute-form of another scheme", "GET ftp://127.0.0.1/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"absolute-form still needs Host on HTTP/1.1", "GET http://127.0.0.1/ok HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    RawClient client(port);
    client.send(c.request);  // the server may stop reading a far too long head
    std::optional<Reply> reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(handled, before);  // never reaches the handler
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(client.waitEnded());
      EXPECT_TRUE(client.buffer.empty());
    }
  }
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 0; }));
}

// At the cap a newcomer takes the slot of the connection idle the longest, those that never
// showed credentials first; only when every connection is busy is it told 503 with Retry-After.
TEST_F(HttpServerTest, ANewcomerAtTheCapClosesTheLongestIdleConnectionOrIsToldToRetry) {
  HttpServerLimits limits;
  limits.maxConnections = 3;
  limits.refusedRetryAfter = 7s;
  routeOk();
  routes["/trusted"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    request.trustConnection();
    response.setContentLength(2);
    co_await response.write("ok");
  };
  std::vector<Completer<>>& gates = owned<std::vector<Completer<>>>();
  routes["/busy"] = [&gates](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    Completer<> gate;
    gates.push_back(gate);
    co_await gate;
    response.setContentLength(2);
    co_await response.write("ok");
  };
  start(limits);
  RawClient trusted(port);  // idle the longest, but trusted
  ASSERT_TRUE(trusted.send(get("/trusted")));
  ASSERT_TRUE(trusted.reply());
  RawClient older(port);  // answered, waiting with keep-alive
  ASSERT_TRUE(answersOk(older));
  RawClient newer(port);
  ASSERT_TRUE(answersOk(newer));
  ASSERT_EQ(server->connectionCount(), 3);

  RawClient first(port);
  ASSERT_TRUE(answersOk(first));
  EXPECT_TRUE(older.waitEnded());
  EXPECT_FALSE(newer.endedNow());
  EXPECT_FALSE(trusted.endedNow());
  // With no untrusted one idle, the trusted one goes.
  ASSERT_TRUE(first.send(get("/busy")));
  ASSERT_TRUE(newer.send(get("/busy")));
  ASSERT_TRUE(spinUntil([&] { return gates.size() == 2; }));
  RawClient second(port);
  ASSERT_TRUE(second.send(get("/busy")));
  EXPECT_TRUE(trusted.waitEnded());
  ASSERT_TRUE(spinUntil([&] { return gates.size() == 3; }));

  // Every connection busy: the newcomer is told when to come back, and nobody is cut for it.
  RawClient refused(port);
  ASSERT_TRUE(refused.send(get("/ok")));
  const std::optional<Reply> reply = refused.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->header("retry-after"), "7");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(refused.waitEnded());
  EXPECT_EQ(server->connectionCount(), 3);
  for (Completer<>& gate : gates) gate.complete();
  for (RawClient* busy : {&first, &newer, &second}) {
    const std::optional<Reply> done = busy->reply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "ok");
  }
  // A slot that frees up is used again.
  first.closeNow();
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 2; }));
  RawClient later(port);
  ASSERT_TRUE(answersOk(later));
}

TEST_F(HttpServerTest, OnePeerAddressCannotTakeMoreThanItsShareOfConnections) {
  HttpServerLimits limits;
  limits.maxConnections = 8;
  limits.maxConnectionsPerPeer = 3;
  routeOk();
  start(limits);
  // 127.0.0.2 holds its three; a fourth from there takes the slot of its own oldest.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port, RawClient::Options{.source = "127.0.0.2"}));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == i + 1; }));
  }
  RawClient fourth(port, RawClient::Options{.source = "127.0.0.2"});
  ASSERT_TRUE(answersOk(fourth));
  EXPECT_TRUE(held[0]->waitEnded());
  EXPECT_EQ(held[0]->received, 0u);
  EXPECT_FALSE(held[1]->endedNow());
  EXPECT_EQ(server->connectionCount(), 3);
  // Others still get in, up to their own share, and cut none of that peer's.
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(answersOk(*others.back())) << i;
  }
  EXPECT_EQ(server->connectionCount(), 6);
  EXPECT_FALSE(held[1]->endedNow());
  EXPECT_FALSE(held[2]->endedNow());
  // A slot the peer gives back is its own again.
  held.pop_back();
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 5; }));
  RawClient again(port, RawClient::Options{.source = "127.0.0.2"});
  ASSERT_TRUE(answersOk(again));
  EXPECT_FALSE(held[1]->endedNow());
}

// A connection whose requests never showed credentials gets a short keep-alive wait; one that
// did keeps the idle time, also on later requests without them.
TEST_F(HttpServerTest, OnlyTrustedConnectionsKeepTheFullKeepAliveWait) {
  HttpServerLimits limits;
  limits.idleTimeout = 60'000ms;
  limits.untrustedIdleTimeout = 3000ms;
  routeOk();
  routes["/trusted"] = [](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    request.trustConnection();
    response.setContentLength(2);
    co_await response.write("ok");
  };
  start(limits);
  RawClient untrusted(port);
  ASSERT_TRUE(answersOk(untrusted));
  RawClient trusted(port);
  ASSERT_TRUE(trusted.send(get("/trusted")));
  ASSERT_TRUE(trusted.reply());
  ASSERT_TRUE(answersOk(trusted));
  ASSERT_TRUE(spinUntil([&] { return timerRunning(3000ms) && timerRunning(60'000ms); }));
  clock.advance(2999ms);
  EXPECT_FALSE(untrusted.endedNow());
  clock.advance(1ms);
  EXPECT_TRUE(untrusted.waitEnded());
  EXPECT_EQ(server->connectionCount(), 1);
  clock.advance(56'999ms);
  EXPECT_FALSE(trusted.endedNow());
  ASSERT_TRUE(answersOk(trusted));
}

// ---- time-outs ----

TEST_F(HttpServerTest, ASocketThatSendsNothingGivesItsSlotBackSoon) {
  HttpServerLimits limits;
  limits.firstHeadTimeout = 3000ms;
  limits.headTimeout = 10'000ms;
  limits.idleTimeout = 60'000ms;
  routeOk();
  start(limits);
  RawClient silent(port);
  RawClient started(port);  // the head's first bytes: the head time-out takes over
  ASSERT_TRUE(started.send("GET /ok HTTP/1.1\r\n"));
  RawClient served(port);  // answered, then waiting with keep-alive
  ASSERT_TRUE(served.send(get("/ok")));
  ASSERT_TRUE(served.reply());
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 3 && timerRunning(10'000ms); }));
  clock.advance(2999ms);
  EXPECT_FALSE(silent.endedNow());
  clock.advance(1ms);
  EXPECT_TRUE(silent.waitEnded());
  EXPECT_EQ(silent.received, 0u);
  EXPECT_FALSE(started.endedNow());
  EXPECT_FALSE(served.endedNow());
  clock.advance(7000ms);
  EXPECT_TRUE(started.waitEnded());
  EXPECT_EQ(started.received, 0u);
  EXPECT_FALSE(served.endedNow());
  ASSERT_TRUE(answersOk(served));
  EXPECT_EQ(server->connectionCount(), 1);
}

TEST_F(HttpServerTest, ASlowHeadIsCutWhileOthersAreServed) {
  HttpServerLimits limits;
  limits.headTimeout = 1000ms;
  limits.idleTimeout = 60'000ms;
  routeOk();
  start(limits);
  RawClient slow(port);
  ASSERT_TRUE(slow.send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(spinUntil([&] { return timerRunning(1000ms); }));
  clock.advance(600ms);
  ASSERT_TRUE(slow.send("X-Trickle: 1\r\n"));  // a byte now and then does not help
  // Connected and answered after the trickle was in: the loop has read the trickle by then.
  RawClient fast(port);
  ASSERT_TRUE(answersOk(fast));
  clock.advance(399ms);
  // Answered after the advance: a cut it set off has run by then.
  ASSERT_TRUE(answersOk(fast));
  EXPECT_FALSE(slow.endedNow());
  clock.advance(1ms);
  EXPECT_TRUE(slow.waitEnded());
  EXPECT_EQ(slow.received, 0u);
  // The other connection is untouched.
  ASSERT_TRUE(fast.send(get("/ok")));
  EXPECT_TRUE(fast.reply());
  EXPECT_EQ(server->connectionCount(), 1);
}

TEST_F(HttpServerTest, IdleConnectionsAreCutAfterTheIdleTimeOut) {
  HttpServerLimits limits;
  limits.headTimeout = 1000ms;
  limits.idleTimeout = 5000ms;
  routeOk();
  start(limits);
  RawClient kept(port);  // keep-alive after one request
  ASSERT_TRUE(kept.send(get("/ok")));
  ASSERT_TRUE(kept.reply());
  RawClient silent(port);  // never sends
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 2; }));
  clock.advance(4999ms);
  EXPECT_FALSE(kept.endedNow());
  EXPECT_FALSE(silent.endedNow());
  clock.advance(1ms);
  EXPECT_TRUE(kept.waitEnded());
  EXPECT_TRUE(silent.waitEnded());
  EXPECT_EQ(server->connectionCount(), 0);
}

TEST_F(HttpServerTest, AnUploadThatStopsIsCutAfterTheIdleTimeOut) {
  HttpServerLimits limits;
  limits.idleTimeout = 5000ms;
  std::size_t& got = owned<std::size_t>(0);
  bool& closedSeen = owned(false);
  routes["/upload"] = [&got, &closedSeen](HttpRequest& request, HttpResponse&) -> QCoro::Task<void> {
    try {
      while (std::optional<QByteArray> chunk = co_await request.readBody()) {
        got += static_cast<std::size_t>(chunk->size());
      }
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
  };
  start(limits);
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x')));
  ASSERT_TRUE(spinUntil([&] { return got == 10; }));
  clock.advance(4000ms);
  ASSERT_TRUE(client.send(std::string(10, 'x')));  // progress restarts the wait
  ASSERT_TRUE(spinUntil([&] { return got == 20; }));
  clock.advance(4999ms);
  EXPECT_FALSE(closedSeen);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
  EXPECT_TRUE(client.waitEnded());
}

// ---- back-pressure ----

TEST_F(HttpServerTest, WritesWaitForAClientThatDoesNotReadAndResumeWhenItDoes) {
  constexpr int kBlocks = 64;
  constexpr qsizetype kBlock = 1024 * 1024;
  int& written = owned(0);
  bool& done = owned(false);
  routes["/stream"] = [&written, &done](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setContentLength(kBlocks * kBlock);
    for (int i = 0; i < kBlocks; ++i) {
      co_await response.write(block(i, kBlock));
      ++written;
    }
    co_await response.close();
    done = true;
  };
  routeOk();
  start();
  RawClient client(port, 64 * 1024);
  ASSERT_TRUE(client.send(get("/stream")));
  ASSERT_TRUE(spinUntil([&] { return written > 0; }));
  // Each exchange on another connection takes turns of the same loop: a writer that did not
  // wait for the reader would go on a block a turn meanwhile.
  RawClient other(port);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(answersOk(other)) << i;
  // Bounded by the high-water mark and the kernel's buffers, far from the whole body.
  EXPECT_LE(written, 12);
  EXPECT_FALSE(done);
  std::optional<Reply> reply = client.reply(false, 20000);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(done);
  ASSERT_EQ(reply->body.size(), static_cast<std::size_t>(kBlocks * kBlock));
  for (int i = 0; i < kBlocks; ++i) {
    const std::string_view part(reply->body.data() + i * kBlock, static_cast<std::size_t>(kBlock));
    ASSERT_EQ(part.find_first_not_of(static_cast<char>('a' + i % 26)), std::string_view::npos) << i;
  }
}

TEST_F(HttpServerTest, AStalledWriteIsCutAfterTheIdleTimeOut) {
  HttpServerLimits limits;
  limits.idleTimeout = 5000ms;
  bool& closedSeen = owned(false);
  std::optional<bool>& endError = owned<std::optional<bool>>();
  Calls& writes = owned<Calls>();
  routes["/stream"] = [&closedSeen, &endError, &writes](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    try {
      for (int i = 0;; ++i) {
        ++writes.begun;
        co_await response.write(block(i, 1024 * 1024));
        ++writes.returned;
      }
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
  };
  start(limits);
  RawClient client(port, 64 * 1024);
  ASSERT_TRUE(client.send(get("/stream")));
  // A write is held back by the peer: it has not returned, and the idle timer runs again. That
  // timer stops when a request arrives and runs while its handler waits on the connection, not
  // while a write only lets the loop have a turn.
  ASSERT_TRUE(spinUntil([&] { return writes.open() && timerRunning(5000ms); }));
  clock.advance(4999ms);
  EXPECT_FALSE(closedSeen);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
  EXPECT_EQ(endError, std::optional<bool>(true));
  EXPECT_EQ(server->connectionCount(), 0);
}

TEST_F(HttpServerTest, AnUploadIsPulledOnlyAsFastAsTheHandlerReads) {
  HttpServerLimits limits;
  limits.bodyReadAhead = 64 * 1024;
  constexpr std::size_t kTotal = 64u * 1024 * 1024;
  Completer<>& release = owned<Completer<>>();
  std::size_t& total = owned<std::size_t>(0);
  std::size_t& largest = owned<std::size_t>(0);
  bool& mismatch = owned(false);
  routes["/upload"] = [&release, &total, &largest, &mismatch](HttpRequest& request,
                                                              HttpResponse& response) -> QCoro::Task<void> {
    std::optional<QByteArray> first = co_await request.readBody();
    total += first ? static_cast<std::size_t>(first->size()) : 0;
    co_await release;
    while (std::optional<QByteArray> chunk = co_await request.readBody()) {
      for (qsizetype i = 0; i < chunk->size(); i += 4096) {
        if ((*chunk)[i] != static_cast<char>('a' + (total + static_cast<std::size_t>(i)) / (1 << 20) % 26)) {
          mismatch = true;
        }
      }
      total += static_cast<std::size_t>(chunk->size());
      largest = std::max(largest, static_cast<std::size_t>(chunk->size()));
    }
    const QByteArray text = QByteArray::number(static_cast<qulonglong>(total));
    response.setContentLength(text.size());
    co_await response.write(text);
  };
  start(limits);
  RawClient client(port);
  ASSERT_TRUE(
      client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n"));
  std::string body(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; i += 1 << 20) {
    std::fill_n(body.begin() + static_cast<std::ptrdiff_t>(i), 1 << 20, static_cast<char>('a' + i / (1 << 20) % 26));
  }
  std::size_t sent = 0;
  spinUntil(
      [&] {
        sent += client.sendSome(std::string_view(body).substr(sent));
        return false;
      },
      400);
  // The handler holds one chunk; the rest sits in bounded buffers.
  EXPECT_LT(sent, kTotal / 3);
  release.complete();
  ASSERT_TRUE(client.send(std::string_view(body).substr(sent), 20000));
  std::optional<Reply> reply = client.reply(false, 20000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(kTotal));
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_FALSE(mismatch);
}

// ---- how responses and handlers end ----

TEST_F(HttpServerTest, AHandlerThatThrowsBeforeTheHeadGetsABare500) {
  routes["/throws"] = [](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setHeader("X-Secret", "must not leak");
    response.setContentLength(100);
    throw std::runtime_error("boom");
    co_return;
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/throws")));
  std::optional<Reply> reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->header("content-length"), "0");
  EXPECT_FALSE(reply->header("x-secret"));
  EXPECT_TRUE(client.waitEnded());
}

TEST_F(HttpServerTest, AHandlerThatThrowsAfterTheHeadHasItsConnectionCut) {
  std::optional<bool>& endError = owned<std::optional<bool>>();
  routes["/throws"] = [&endError](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    co_await response.write("partial");
    throw std::runtime_error("boom");
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/throws")));
  ASSERT_TRUE(client.waitEnded());
  // The chunked body never got its end, so the client knows it is incomplete.
  EXPECT_NE(client.buffer.find("7\r\npartial\r\n"), std::string::npos);
  EXPECT_EQ(client.buffer.find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(endError, std::optional<bool>(true));
}

TEST_F(HttpServerTest, AShortBodyForItsLengthCutsTheConnection) {
  std::optional<bool>& endError = owned<std::optional<bool>>();
  bool& failed = owned(false);
  routes["/short"] = [&endError, &failed](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    response.setContentLength(10);
    co_await response.write("12345");
    co_await response.close();
    failed = response.failed();
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/short")));
  ASSERT_TRUE(client.waitEnded());
  EXPECT_EQ(endError, std::optional<bool>(true));
  EXPECT_TRUE(failed);
}

TEST_F(HttpServerTest, APeerThatLeavesMidBodyEndsTheResponseWithAnError) {
  bool& closedSeen = owned(false);
  std::size_t& got = owned<std::size_t>(0);
  std::optional<bool>& endError = owned<std::optional<bool>>();
  routes["/upload"] = [&closedSeen, &got, &endError](HttpRequest& request,
                                                     HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    try {
      while (std::optional<QByteArray> chunk = co_await request.readBody()) {
        got += static_cast<std::size_t>(chunk->size());
      }
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
    bool writeFailed = false;
    try {
      co_await response.write("late");
    } catch (const HttpConnectionClosed&) {
      writeFailed = true;
    }
    EXPECT_TRUE(writeFailed);
    EXPECT_TRUE(response.failed());
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x')));
  ASSERT_TRUE(spinUntil([&] { return got == 100; }));
  client.closeNow();
  ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
  EXPECT_EQ(endError, std::optional<bool>(true));
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 0; }));
}

TEST_F(HttpServerTest, DeadlinesCutTheResponse) {
  struct Seen {
    bool closed = false;
    std::optional<bool> endError;
  };
  std::map<std::string, Seen>& seen = owned<std::map<std::string, Seen>>();
  Completer<>& proceed = owned<Completer<>>();
  routes["/now"] = [&seen](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { seen["now"].endError = error; });
    response.setDeadline(0ms);
    try {
      co_await response.write("x");
    } catch (const HttpConnectionClosed&) {
      seen["now"].closed = true;
    }
  };
  routes["/later"] = [&seen, &proceed](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { seen["later"].endError = error; });
    response.setDeadline(1000ms);
    co_await response.write("x");
    co_await proceed;
    try {
      co_await response.write("y");
    } catch (const HttpConnectionClosed&) {
      seen["later"].closed = true;
    }
  };
  routes["/cleared"] = [&seen, &proceed](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { seen["cleared"].endError = error; });
    response.setDeadline(1000ms);
    response.clearDeadline();
    co_await proceed;
    co_await response.write("fine");
  };
  start();
  RawClient now(port);
  ASSERT_TRUE(now.send(get("/now")));
  ASSERT_TRUE(now.waitEnded());
  EXPECT_EQ(now.received, 0u);
  EXPECT_TRUE(seen["now"].closed);
  EXPECT_EQ(seen["now"].endError, std::optional<bool>(true));

  RawClient later(port);
  RawClient cleared(port);
  ASSERT_TRUE(later.send(get("/later")));
  ASSERT_TRUE(cleared.send(get("/cleared")));
  ASSERT_TRUE(spinUntil([&] { return handled == 3; }));
  clock.advance(999ms);
  EXPECT_FALSE(later.endedNow());
  clock.advance(1ms);
  EXPECT_TRUE(later.waitEnded());
  EXPECT_EQ(seen["later"].endError, std::optional<bool>(true));
  proceed.complete();
  EXPECT_TRUE(seen["later"].closed);
  std::optional<Reply> reply = cleared.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
  EXPECT_EQ(seen["cleared"].endError, std::optional<bool>(false));
}

TEST_F(HttpServerTest, OnEndRunsOnceAndAtOnceWhenAlreadyEnded) {
  std::vector<bool>& calls = owned<std::vector<bool>>();
  routes["/ok"] = [&calls](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { calls.push_back(error); });
    response.setContentLength(2);
    co_await response.write("ok");
    co_await response.close();
    co_await response.close();
    response.abort();  // too late to matter
    response.onEnd([&](bool error) { calls.push_back(error); });
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/ok") + get("/ok")));
  ASSERT_TRUE(client.reply());
  ASSERT_TRUE(client.reply());
  EXPECT_EQ(calls, (std::vector<bool>{false, false, false, false}));
  EXPECT_FALSE(client.endedNow());
}

TEST_F(HttpServerTest, FlushWaitsForTheQueueOrCutsAfterItsTimeOut) {
  HttpServerLimits limits;
  limits.writeHighWater = 64 * 1024 * 1024;  // the writes all go through; the flush waits
  std::optional<bool>& flushed = owned<std::optional<bool>>();
  routes["/flush"] = [&flushed](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    const bool big = request.queryValue("big").has_value();
    for (int i = 0; i < (big ? 16 : 1); ++i) co_await response.write(block(i, big ? 1 << 20 : 10));
    try {
      co_await response.flush(2000ms);
      flushed = true;
    } catch (const HttpConnectionClosed&) {
      flushed = false;
    }
  };
  start(limits);
  RawClient reading(port);
  ASSERT_TRUE(reading.send(get("/flush")));
  ASSERT_TRUE(spinUntil([&] { return flushed.has_value(); }));
  EXPECT_EQ(flushed, std::optional<bool>(true));
  ASSERT_TRUE(reading.reply());

  flushed.reset();
  RawClient stuck(port, 64 * 1024);
  ASSERT_TRUE(stuck.send(get("/flush?big=1")));
  ASSERT_TRUE(spinUntil([&] { return timerRunning(2000ms); }));
  clock.advance(2000ms);
  ASSERT_TRUE(spinUntil([&] { return flushed.has_value(); }));
  EXPECT_EQ(flushed, std::optional<bool>(false));
}

TEST_F(HttpServerTest, CloseCutsConnectionsAndWaitsForRunningHandlers) {
  bool& closedSeen = owned(false);
  bool& handlerEnded = owned(false);
  std::optional<bool>& endError = owned<std::optional<bool>>();
  Completer<>& finishHandler = owned<Completer<>>();
  routes["/stream"] = [&closedSeen, &endError, &finishHandler, &handlerEnded](
                          HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    try {
      for (int i = 0;; ++i) co_await response.write(block(i, 1024 * 1024));
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
    co_await finishHandler;  // the handler still has work after its connection is gone
    handlerEnded = true;
  };
  start();
  RawClient streaming(port, 64 * 1024);
  RawClient idle(port);
  ASSERT_TRUE(streaming.send(get("/stream")));
  // The handler runs until its first wait, here a write held back by the reader that does not read.
  ASSERT_TRUE(spinUntil([&] { return handled == 1 && server->connectionCount() == 2; }));

  bool& closeDone = owned(false);
  bool& handlerEndedAtClose = owned(false);
  // No captures: the coroutine may resume after the body, when its closure would be gone.
  auto closer = [](HttpServer& closed, bool& done, const bool& ended, bool& endedFirst) -> QCoro::Task<void> {
    co_await closed.close();
    endedFirst = ended;
    done = true;
  };
  QCoro::Task<void> closing = closer(*server, closeDone, handlerEnded, handlerEndedAtClose);
  EXPECT_TRUE(closedSeen);
  EXPECT_EQ(endError, std::optional<bool>(true));
  EXPECT_FALSE(server->listening());
  EXPECT_EQ(server->connectionCount(), 0);
  EXPECT_TRUE(streaming.waitEnded());
  EXPECT_TRUE(idle.waitEnded());
  // A call queued now runs after whatever the close queued.
  bool& through = owned(false);
  QMetaObject::invokeMethod(
      &events, [&through] { through = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(spinUntil([&] { return through; }));
  EXPECT_FALSE(closeDone);
  finishHandler.complete();
  EXPECT_TRUE(handlerEnded);
  ASSERT_TRUE(spinUntil([&] { return closeDone; }));
  EXPECT_TRUE(handlerEndedAtClose) << "the close ended before the handler did";
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());
}

TEST_F(HttpServerTest, AHandlerMayOutliveTheServer) {
  Completer<>& proceed = owned<Completer<>>();
  bool& closedSeen = owned(false);
  routes["/hold"] = [&proceed, &closedSeen](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    co_await proceed;
    // Everything still answers, with the connection gone.
    EXPECT_EQ(request.path(), QStringLiteral("/hold"));
    EXPECT_TRUE(response.failed());
    try {
      co_await response.write("late");
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
    co_await response.close();
    response.setDeadline(0ms);
    response.abort();
  };
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/hold")));
  ASSERT_TRUE(spinUntil([&] { return handled == 1; }));
  server.reset();
  EXPECT_TRUE(client.waitEnded());
  proceed.complete();
  EXPECT_TRUE(closedSeen);
}

// ---- file bodies ----

TEST_F(HttpServerTest, FileSpansFollowWrittenBytesInEveryFraming) {
  const std::string content = numbered(3 * 1024 * 1024 + 777);
  const auto size = static_cast<std::int64_t>(content.size());
  const std::shared_ptr<BodyFile> file = bodyFile(content);
  std::vector<std::int64_t>& answers = owned<std::vector<std::int64_t>>();
  routes["/file"] = [file, size, &answers](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    const bool chunked = request.queryValue("chunked").has_value();
    // A span that runs past the end of the file: its length promises bytes that never come.
    const std::int64_t past = request.queryValue("past").has_value() ? 100 : 0;
    if (!chunked) response.setContentLength(2 + (size - 3 + past) + 2);
    co_await response.write("<<");
    answers.clear();
    for (std::int64_t at = 3; at < size + past;) {
      const std::int64_t n = co_await response.sendFile(file, file->fd, at, size + past - at);
      answers.push_back(n);
      if (n == 0) break;
      at += n;
    }
    co_await response.write(">>");
    co_await response.close();
  };
  const std::string body = "<<" + content.substr(3) + ">>";
  const auto sum = [&answers] { return std::accumulate(answers.begin(), answers.end(), std::int64_t{0}); };
  struct Case {
    const char* name;
    std::string request;
    bool head;
    bool chunked;
  };
  // The file is in memory: sent on the loop's thread, and from the pool when that is off.
  for (const std::int64_t onLoop : {kTurnOnLoop, std::int64_t{0}}) {
    SCOPED_TRACE(onLoop > 0 ? "sent on the loop" : "sent from the pool");
    HttpServerLimits limits;
    limits.fileTurnOnLoop = onLoop;
    start(limits);
    for (const Case& c : std::vector<Case>{
             {"with a length", get("/file"), false, false},
             {"chunked (read and written instead)", get("/file?chunked=1"), false, true},
             {"HEAD", "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
         }) {
      SCOPED_TRACE(c.name);
      RawClient client(port);
      ASSERT_TRUE(client.send(c.request));
      const std::optional<Reply> reply = client.reply(c.head, 20000);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->chunked, c.chunked);
      if (c.head) {
        EXPECT_EQ(reply->header("content-length"), std::to_string(body.size()));
        EXPECT_TRUE(reply->body.empty());
      } else {
        EXPECT_TRUE(reply->body == body) << reply->body.size() << " bytes";
      }
      EXPECT_EQ(sum(), size - 3);
      EXPECT_FALSE(client.endedNow());  // kept alive
    }

    // The end of the file ends the span short (then answers 0), and the short body cuts the
    // connection.
    RawClient client(port);
    ASSERT_TRUE(client.send(get("/file?past=1")));
    ASSERT_TRUE(client.waitEnded(20000));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), 0);
    EXPECT_EQ(sum(), size - 3);
    const std::size_t headEnd = client.buffer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(client.buffer.substr(headEnd + 4) == body);
  }
}

// Which thread sends is seen from a pool whose every thread is held: a send alone on the
// server, of pages in memory, goes on without one; every other send waits for the pool.
TEST_F(HttpServerTest, OnlyAFileSendAloneFromMemoryGoesOnWithoutThePool) {
  constexpr std::int64_t kSize = 3 << 20;
  const std::string content = numbered(kSize);
  const std::shared_ptr<BodyFile> written = bodyFile(content);
  // Pages no one wrote are in no memory, as pages still on a disk.
  const std::shared_ptr<BodyFile> holes = bodyFile("", kSize);
  int& turns = owned(0);
  // "again": the file over and over, more than any socket holds.
  routes["/file"] = [written, holes, &turns](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
    const std::shared_ptr<BodyFile> file = request.queryValue("holes") ? holes : written;
    const std::int64_t length = request.queryValue("again") ? 64 * kSize : kSize;
    response.setContentLength(length);
    for (std::int64_t sent = 0; sent < length; ++turns) {
      const std::int64_t at = sent % kSize;
      sent += co_await response.sendFile(file, file->fd, at, kSize - at);
    }
  };
  struct Case {
    const char* name;
    std::int64_t onLoop;
    std::string target;
    bool another;  // another connection's file send runs meanwhile
    bool needsPool;
  };
  for (const Case& c : std::vector<Case>{
           {"alone, from memory", kTurnOnLoop, "/file", false, false},
           {"with turns on the loop off", 0, "/file", false, true},
           {"of pages that are not in memory", kTurnOnLoop, "/file?holes=1", false, true},
           {"beside another file send", kTurnOnLoop, "/file", true, true},
       }) {
    SCOPED_TRACE(c.name);
    turns = 0;
    HttpServerLimits limits;
    limits.fileTurnOnLoop = c.onLoop;
    start(limits);
    // The other send fills the socket of a client that does not read, and waits there.
    std::optional<RawClient> stalled;
    if (c.another) {
      stalled.emplace(port, 64 * 1024);
      ASSERT_TRUE(stalled->send(get("/file?again=1")));
      ASSERT_TRUE(spinUntil([&] { return turns > 0; }));
    }
    BusyPool busy;
    RawClient client(port);
    ASSERT_TRUE(client.send(get(c.target)));
    std::optional<Reply> reply = client.reply(false, c.needsPool ? 300 : 20000);
    EXPECT_EQ(reply.has_value(), !c.needsPool);
    busy.release();
    if (!reply) reply = client.reply(false, 20000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body == (c.target == "/file" ? content : std::string(kSize, '\0')));
  }
}

// What the caller does between calls (progress, its own checks) comes at a bounded interval:
// a call on the loop answers at most a turn's bytes, and once `stop` is set any call ends at
// the next 1 MiB.
TEST_F(HttpServerTest, FileSendsAnswerInBoundedTurnsAndSoonOnceStopped) {
  constexpr std::int64_t kSize = 24 << 20;
  const std::string content = numbered(kSize);
  const std::shared_ptr<BodyFile> file = bodyFile(content);
  struct Answers {
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> stopped;
  };
  Answers& answers = owned<Answers>();
  routes["/file"] = [file, &answers](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    response.setContentLength(kSize);
    std::int64_t at = 0;
    // The first half is asked for alone: a turn on the pool may move many MiB, and the stopped
    // calls must still find bytes to send.
    while (at < kSize / 2) {
      answers.before.push_back(co_await response.sendFile(file, file->fd, at, kSize / 2 - at, stop));
      at += answers.before.back();
    }
    stop->store(true);
    for (int i = 0; i < 3; ++i) {
      answers.stopped.push_back(co_await response.sendFile(file, file->fd, at, kSize - at, stop));
      at += answers.stopped.back();
    }
    stop->store(false);
    while (at < kSize) at += co_await response.sendFile(file, file->fd, at, kSize - at, stop);
  };
  for (const std::int64_t onLoop : {kTurnOnLoop, std::int64_t{0}}) {
    SCOPED_TRACE(onLoop > 0 ? "sent on the loop" : "sent from the pool");
    answers = Answers();
    HttpServerLimits limits;
    limits.fileTurnOnLoop = onLoop;
    start(limits);
    RawClient client(port);
    ASSERT_TRUE(client.send(get("/file")));
    const std::optional<Reply> reply = client.reply(false, 20000);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body == content);
    ASSERT_FALSE(answers.before.empty());
    for (const std::int64_t n : answers.before) {
      EXPECT_GT(n, 0);
      if (onLoop > 0) {
        EXPECT_LE(n, kTurnOnLoop);
      }
    }
    ASSERT_EQ(answers.stopped.size(), 3u);
    for (const std::int64_t n : answers.stopped) EXPECT_LE(n, 1 << 20);
  }
}

// TCP_NODELAY of the server's one connection on `port` (found among the process's
// descriptors); nothing when there is not exactly one.
std::optional<bool> serverSideNoDelay(std::uint16_t port) {
  std::optional<bool> found;
  int matches = 0;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;  // the listener
    int noDelay = 0;
    size = sizeof noDelay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0) continue;
    found = noDelay != 0;
    ++matches;
  }
  return matches == 1 ? found : std::nullopt;
}

// A file turn lets the kernel fill whole segments, and however it ends, the connection sends a
// short answer at once again (TCP_NODELAY), so that nothing written next waits for the peer's
// acknowledgement.
TEST_F(HttpServerTest, AFileTurnLeavesTheConnectionSendingShortWritesAtOnce) {
  constexpr std::int64_t kSize = 8 << 20;
  const std::string content = numbered(kSize);
  const std::shared_ptr<BodyFile> file = bodyFile(content);
  std::vector<std::optional<bool>>& afterTurns = owned<std::vector<std::optional<bool>>>();
  std::uint16_t& serverPort = owned<std::uint16_t>(0);
  routes["/file"] = [file, &afterTurns, &serverPort](HttpRequest& request,
                                                     HttpResponse& response) -> QCoro::Task<void> {
    const QString end = request.queryValue("end").value_or(QString());
    auto stop = std::make_shared<std::atomic<bool>>(end == QStringLiteral("stop"));
    response.setContentLength(kSize);
    // The first turn ends as the case says: at the span's end, at the stop, or on a socket its
    // client does not read.
    const std::int64_t first = end == QStringLiteral("span") ? 64 * 1024 : kSize;
    std::int64_t at = co_await response.sendFile(file, file->fd, 0, first, stop);
    afterTurns.push_back(serverSideNoDelay(serverPort));
    stop->store(false);
    while (at < kSize) {
      at += co_await response.sendFile(file, file->fd, at, kSize - at, stop);
      afterTurns.push_back(serverSideNoDelay(serverPort));
    }
  };
  for (const std::int64_t onLoop : {kTurnOnLoop, std::int64_t{0}}) {
    for (const char* end : {"span", "stop", "full"}) {
      SCOPED_TRACE(std::string(onLoop > 0 ? "sent on the loop, " : "sent from the pool, ") + "ends at " + end);
      afterTurns.clear();
      HttpServerLimits limits;
      limits.fileTurnOnLoop = onLoop;
      start(limits);
      serverPort = port;
      RawClient client(port, 64 * 1024);
      ASSERT_TRUE(client.send(get(std::string("/file?end=") + end)));
      // The client reads only once the first turn is over.
      ASSERT_TRUE(spinUntil([&] { return !afterTurns.empty(); }));
      const std::optional<Reply> reply = client.reply(false, 20000);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->body == content);
      for (const std::optional<bool>& noDelay : afterTurns) EXPECT_EQ(noDelay, std::optional<bool>(true));
    }
  }
}

// Reads one response on a thread of its own as fast as it can, until told to stop.
class DrainingClient {
 public:
  DrainingClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (connected_) {
      thread_ = std::thread([this] {
        std::vector<char> chunk(1 << 20);
        for (;;) {
          const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return;
          received_ += got;
        }
      });
    }
  }
  ~DrainingClient() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the reader's wait
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  DrainingClient(const DrainingClient&) = delete;
  DrainingClient& operator=(const DrainingClient&) = delete;

  bool connected() const { return connected_; }
  std::int64_t received() const { return received_.load(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<std::int64_t> received_{0};
  std::thread thread_;
};

// A file send gives the loop its turns whatever its client does, so the server's other
// connections are answered meanwhile, and the send goes on.
TEST_F(HttpServerTest, AFileSendLeavesOtherConnectionsTheirTurns) {
  constexpr std::int64_t kSpan = 8 << 20;
  const std::shared_ptr<BodyFile> file = bodyFile(numbered(kSpan));
  Calls& sends = owned<Calls>();
  routes["/endless"] = [file, &sends](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    ++sends.begun;
    response.setContentLength(std::int64_t{1} << 40);
    try {
      for (std::int64_t handed = 0;;) {
        const std::int64_t at = handed % kSpan;
        handed += co_await response.sendFile(file, file->fd, at, kSpan - at);
      }
    } catch (const HttpConnectionClosed&) {
    }
    ++sends.returned;
  };
  routeOk();
  struct Case {
    const char* name;
    bool reads;  // else the client stops reading at once
    std::int64_t onLoop;
  };
  for (const Case& c : {Case{"a client that reads as fast as it can, sent on the loop", true, kTurnOnLoop},
                        Case{"a client that reads as fast as it can, sent from the pool", true, 0},
                        Case{"a client that stops reading, sent on the loop", false, kTurnOnLoop},
                        Case{"a client that stops reading, sent from the pool", false, 0}}) {
    SCOPED_TRACE(c.name);
    sends = Calls();
    HttpServerLimits limits;
    limits.fileTurnOnLoop = c.onLoop;
    start(limits);
    std::optional<DrainingClient> reader;
    std::optional<RawClient> stalled;
    if (c.reads) {
      reader.emplace(port, get("/endless"));
      ASSERT_TRUE(reader->connected());
      ASSERT_TRUE(spinUntil([&] { return reader->received() > 4 * kSpan; }));
    } else {
      stalled.emplace(port, 64 * 1024);
      ASSERT_TRUE(stalled->send(get("/endless")));
      ASSERT_TRUE(spinUntil([&] { return sends.open(); }));
    }
    for (int i = 0; i < 3; ++i) {
      RawClient other(port);
      EXPECT_TRUE(answersOk(other));
    }
    EXPECT_TRUE(sends.open());
    if (reader) {
      const std::int64_t before = reader->received();
      EXPECT_TRUE(spinUntil([&] { return reader->received() > before + kSpan; }));
    }
    reader.reset();
    stalled.reset();
    EXPECT_TRUE(spinUntil([&] { return !sends.open(); }));
  }
}

TEST_F(HttpServerTest, AStalledFileSendIsCutAfterTheIdleTimeOut) {
  // Holes are in no memory (sent from the pool); written pages are (sent on the loop when
  // turns there are on).
  const std::shared_ptr<BodyFile> holes = bodyFile("", 256 << 20);
  const std::shared_ptr<BodyFile> written = bodyFile(numbered(8 << 20), 256 << 20);
  bool& closedSeen = owned(false);
  std::optional<bool>& endError = owned<std::optional<bool>>();
  Calls& sends = owned<Calls>();
  routes["/file"] = [holes, written, &closedSeen, &endError, &sends](HttpRequest& request,
                                                                     HttpResponse& response) -> QCoro::Task<void> {
    const std::shared_ptr<BodyFile> file = request.queryValue("written") ? written : holes;
    response.onEnd([&](bool error) { endError = error; });
    response.setContentLength(256 << 20);
    try {
      for (std::int64_t at = 0; at < (256 << 20);) {
        ++sends.begun;
        at += co_await response.sendFile(file, file->fd, at, (256 << 20) - at);
        ++sends.returned;
      }
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
  };
  for (const char* target : {"/file", "/file?written=1"}) {
    SCOPED_TRACE(target);
    closedSeen = false;
    endError.reset();
    sends = Calls();
    HttpServerLimits limits;
    limits.idleTimeout = 5000ms;
    limits.fileTurnOnLoop = kTurnOnLoop;
    start(limits);
    RawClient client(port, 64 * 1024);
    ASSERT_TRUE(client.send(get(target)));
    // The socket is full: the send waits on the loop for it, with the idle timer running.
    ASSERT_TRUE(spinUntil([&] { return sends.open() && timerRunning(5000ms); }, 10000));
    clock.advance(4999ms);
    EXPECT_FALSE(closedSeen);
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    EXPECT_EQ(endError, std::optional<bool>(true));
    EXPECT_EQ(server->connectionCount(), 0);
    EXPECT_TRUE(client.waitEnded());
  }
}

TEST_F(HttpServerTest, APeerThatLeavesMidFileSendEndsTheSendClosed) {
  constexpr std::int64_t kSpan = 8 << 20;
  const std::shared_ptr<BodyFile> file = bodyFile(numbered(kSpan));
  bool& closedSeen = owned(false);
  std::optional<bool>& endError = owned<std::optional<bool>>();
  std::int64_t& handed = owned<std::int64_t>(0);
  routes["/file"] = [file, &closedSeen, &endError, &handed](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.onEnd([&](bool error) { endError = error; });
    response.setContentLength(1LL << 30);
    try {
      while (handed < (1LL << 30)) {
        const std::int64_t at = handed % kSpan;
        handed += co_await response.sendFile(file, file->fd, at, kSpan - at);
      }
    } catch (const HttpConnectionClosed&) {
      closedSeen = true;
    }
  };
  for (const std::int64_t onLoop : {kTurnOnLoop, std::int64_t{0}}) {
    SCOPED_TRACE(onLoop > 0 ? "sent on the loop" : "sent from the pool");
    closedSeen = false;
    endError.reset();
    handed = 0;
    HttpServerLimits limits;
    limits.fileTurnOnLoop = onLoop;
    start(limits);
    RawClient client(port, 256 * 1024);
    ASSERT_TRUE(client.send(get("/file")));
    ASSERT_TRUE(spinUntil(
        [&] {
          client.pull();
          return client.received > 4u * 1024 * 1024;
        },
        20000));
    DefaultPipeSignal pipeSignal;
    client.closeNow();  // with bytes unread: a reset
    // Whatever the send was doing then (on either thread, or waiting for the socket), it ends,
    // and a SIGPIPE of a send into the closed connection does not end the process.
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }, 20000));
    EXPECT_EQ(endError, std::optional<bool>(true));
    EXPECT_LT(handed, 1LL << 30);
    EXPECT_TRUE(spinUntil([&] { return server->connectionCount() == 0; }));
  }
}

// ---- teardown while a handler waits on its connection ----

// The server may go at any time: each kind of wait on the connection ends with
// HttpConnectionClosed, and the handler's request and response stay valid while it unwinds,
// also when it has work left after the server is gone.
TEST_F(HttpServerTest, DestroyingTheServerEndsEachKindOfWaitWithTheConnectionClosed) {
  struct Seen {
    Calls waits;  // the calls that wait
    bool openAtTeardown = false;
    bool idleTimerAtTeardown = false;
    std::string caught;
    std::optional<bool> endError;
    Completer<> resume;  // the handler has work left after its connection is gone
    std::string requestAfter;
    bool failedAfter = false;
    bool lateWriteClosed = false;
    bool ended = false;
  };
  Seen& seen = owned<Seen>();
  const std::chrono::milliseconds idle = HttpServerLimits().idleTimeout;
  auto destroyServer = [this, &seen, idle] {
    seen.openAtTeardown = seen.waits.open();
    seen.idleTimerAtTeardown = timerRunning(idle);
    server.reset();
  };
  // What every handler does around its wait: afterwards the request and the response still
  // answer, writes fail as closed, and closing does not throw.
  auto unwinding = [&seen](Route wait) -> Route {
    return [&seen, wait](HttpRequest& request, HttpResponse& response) -> QCoro::Task<void> {
      response.onEnd([&seen](bool error) { seen.endError = error; });
      try {
        co_await wait(request, response);
        seen.caught = "nothing";
      } catch (const HttpConnectionClosed&) {
        seen.caught = "closed";
      } catch (const std::exception& error) {
        seen.caught = error.what();
      }
      co_await seen.resume;
      seen.requestAfter = request.method().toStdString() + ' ' + request.path().toStdString();
      seen.failedAfter = response.failed();
      try {
        co_await response.write("late");
      } catch (const HttpConnectionClosed&) {
        seen.lateWriteClosed = true;
      }
      co_await response.close();
      seen.ended = true;
    };
  };
  const Route writeForever = [&seen](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    for (int i = 0;; ++i) {
      ++seen.waits.begun;
      co_await response.write(block(i, 1 << 20));
      ++seen.waits.returned;
    }
  };
  // Below the high-water mark a write only gives the loop a turn now and then, resumed by a
  // call queued on the loop; the teardown queued first runs while the write waits for it.
  const Route writeInTurns = [this, &seen, destroyServer](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    QMetaObject::invokeMethod(&events, destroyServer, Qt::QueuedConnection);
    for (int i = 0; i < 32; ++i) {
      ++seen.waits.begun;
      co_await response.write(block(i, 1 << 20));
      ++seen.waits.returned;
    }
  };
  const Route readForever = [&seen](HttpRequest& request, HttpResponse&) -> QCoro::Task<void> {
    for (;;) {
      ++seen.waits.begun;
      std::optional<QByteArray> chunk = co_await request.readBody();
      ++seen.waits.returned;
      if (!chunk) co_return;
    }
  };
  const Route flushUnread = [&seen](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    for (int i = 0; i < 16; ++i) co_await response.write(block(i, 1 << 20));
    ++seen.waits.begun;
    co_await response.flush(30'000ms);
    ++seen.waits.returned;
  };
  const std::shared_ptr<BodyFile> file = bodyFile("", 256 << 20);
  const Route sendFileForever = [&seen, file](HttpRequest&, HttpResponse& response) -> QCoro::Task<void> {
    response.setContentLength(256 << 20);
    for (std::int64_t at = 0;;) {
      ++seen.waits.begun;
      at += co_await response.sendFile(file, file->fd, at, (256 << 20) - at);
      ++seen.waits.returned;
    }
  };
  // The send is queued on the pool, holding its duplicate of the socket, when the teardown
  // queued first runs; the client still sees its connection end at once.
  const Route sendFileQueued = [this, &seen, destroyServer, file](HttpRequest&,
                                                                  HttpResponse& response) -> QCoro::Task<void> {
    QMetaObject::invokeMethod(&events, destroyServer, Qt::QueuedConnection);
    response.setContentLength(1 << 20);
    ++seen.waits.begun;
    co_await response.sendFile(file, file->fd, 0, 1 << 20);
    ++seen.waits.returned;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string request;
    std::int64_t writeHighWater;
    Route wait;
    bool queuesItsTeardown;  // the wait lasts one turn of the loop: the handler queues the teardown
    bool onThePeer;          // the wait is for the peer, so the idle timer runs
    bool busyPool;           // every thread of the pool is held meanwhile
  };
  const std::int64_t standard = HttpServerLimits().writeHighWater;
  const std::vector<Case> cases = {
      {"a write held back by a client that does not read", "/stalled", get("/stalled"), standard, writeForever, false,
       true, false},
      {"a write giving the loop its turn", "/turns", get("/turns"), 64 << 20, writeInTurns, true, false, false},
      {"a body read waiting for bytes", "/upload",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'), standard, readForever,
       false, true, false},
      {"a flush of bytes the client does not read", "/flush", get("/flush"), 64 << 20, flushUnread, false, true, false},
      {"a file send held back by a client that does not read", "/file", get("/file"), standard, sendFileForever, false,
       true, false},
      {"a file send queued on a busy thread pool", "/queued", get("/queued"), standard, sendFileQueued, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = Seen();
    HttpServerLimits limits;
    limits.writeHighWater = c.writeHighWater;
    start(limits);
    routes[c.path] = unwinding(c.wait);
    std::optional<DefaultPipeSignal> pipeSignal;
    std::optional<BusyPool> busy;
    if (c.busyPool) {
      pipeSignal.emplace();
      busy.emplace();
    }
    RawClient client(port, 64 * 1024);
    ASSERT_TRUE(client.send(c.request));
    if (c.queuesItsTeardown) {
      ASSERT_TRUE(spinUntil([&] { return !server; }));
    } else {
      ASSERT_TRUE(spinUntil([&] { return seen.waits.open() && timerRunning(idle); }));
      destroyServer();
    }
    EXPECT_TRUE(seen.openAtTeardown);
    EXPECT_EQ(seen.idleTimerAtTeardown, c.onThePeer);
    EXPECT_EQ(seen.caught, "closed");
    EXPECT_EQ(seen.endError, std::optional<bool>(true));
    EXPECT_FALSE(seen.ended);
    seen.resume.complete();
    EXPECT_EQ(seen.requestAfter, c.request.substr(0, c.request.find(' ')) + ' ' + c.path);
    EXPECT_TRUE(seen.failedAfter);
    EXPECT_TRUE(seen.lateWriteClosed);
    EXPECT_TRUE(seen.ended);
    EXPECT_TRUE(client.waitEnded());
    // The queued send runs into the closed connection: its SIGPIPE is kept from the process.
    busy.reset();
    pipeSignal.reset();
  }
}

}  // namespace
}  // namespace velmora
