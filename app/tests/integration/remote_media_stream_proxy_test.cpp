// The loopback media proxy over real HTTP: raw sockets for exact requests, and curl as a client
// of another make.
#include "application/remote_files/remote_media_stream_proxy.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "core/app_log.h"
#include "core/clock.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/raw_http_client.h"

namespace media_proxy_test {

using raw_http::RawClient;
using testing_support::awaitTask;
using testing_support::spinUntil;
using velmora::Completer;
using velmora::RemoteFileCancellation;
using velmora::RemoteMediaStreamProxy;

constexpr std::int64_t kTenMb = 10'000'000;

char byteAt(std::int64_t offset) { return static_cast<char>((offset * 31 + offset / 977) & 0xff); }

std::string bytesOf(std::int64_t offset, std::int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) out[static_cast<std::size_t>(i)] = byteAt(offset + i);
  return out;
}

// A remote file as the proxy sees it: reads answered from a pattern, held on request until
// released or cancelled, failed or cut short on request.
class ScriptedSource : public velmora::RemoteMediaSource {
 public:
  struct Script {
    std::int64_t size = kTenMb;
    std::exception_ptr prepareFailure = nullptr;
    bool holdReads = false;
    int failRead = -1;  // the index of the read that fails with readFailure
    std::exception_ptr readFailure = nullptr;
    int shortRead = -1;  // the index of the read that comes back one byte short
    std::exception_ptr closeFailure = nullptr;
  };
  struct Log {
    int prepares = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    int cancelledReads = 0;
    int held = 0;
    bool closed = false;
  };

  ScriptedSource(Script script, std::shared_ptr<Log> log) : script_(std::move(script)), log_(std::move(log)) {}

  QCoro::Task<void> prepare(std::shared_ptr<RemoteFileCancellation> cancellation) override {
    ++log_->prepares;
    cancellation->throwIfCancelled();
    if (script_.prepareFailure) std::rethrow_exception(script_.prepareFailure);
    co_return;
  }

  QCoro::Task<QByteArray> read(std::int64_t offset, std::int64_t length,
                               std::shared_ptr<RemoteFileCancellation> cancellation) override {
    const int index = static_cast<int>(log_->reads.size());
    log_->reads.emplace_back(offset, length);
    std::shared_ptr<Log> log = log_;
    if (script_.holdReads) {
      Completer<> gate;
      auto remove = cancellation->listen([gate]() mutable { gate.complete(); });
      ++log->held;
      co_await gate;
      remove();
      --log->held;
    }
    if (cancellation->isCancelled()) {
      ++log->cancelledReads;
      throw velmora::RemoteFileCancelled();
    }
    if (index == script_.failRead) std::rethrow_exception(script_.readFailure);
    const std::string bytes = bytesOf(offset, index == script_.shortRead ? length - 1 : length);
    co_return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }

  QCoro::Task<void> close() override {
    log_->closed = true;
    if (script_.closeFailure) std::rethrow_exception(script_.closeFailure);
    co_return;
  }

 private:
  Script script_;
  std::shared_ptr<Log> log_;
};

class MediaProxyTest : public ::testing::Test {
 protected:
  void open(ScriptedSource::Script script = {}, QString extension = QStringLiteral(".MKV")) {
    log = std::make_shared<ScriptedSource::Log>();
    size = script.size;
    proxy = awaitTask(RemoteMediaStreamProxy::open(QStringLiteral("video/x-matroska"), extension, size,
                                                   std::make_unique<ScriptedSource>(std::move(script), log), clock));
    port = static_cast<std::uint16_t>(proxy->url().port());
    path = proxy->url().path().toStdString();
  }

  // One request over a fresh connection; extra header lines end with "\r\n".
  std::optional<raw_http::Reply> ask(const std::string& method, const std::string& target,
                                     const std::string& extra = {}, RawClient::Options options = {}) {
    RawClient client(port, options);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    client.send(method + " " + target + " HTTP/1.1\r\n" + host + extra + "Connection: close\r\n\r\n");
    return client.reply(method == "HEAD", 30'000);
  }

  velmora::ManualClock clock;
  std::shared_ptr<ScriptedSource::Log> log;
  std::unique_ptr<RemoteMediaStreamProxy> proxy;
  std::int64_t size = 0;
  std::uint16_t port = 0;
  std::string path;
};

TEST_F(MediaProxyTest, UrlIsLoopbackWithA44CharacterTokenAndTheLowercaseExtension) {
  open();
  const QUrl url = proxy->url();
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.host(), "127.0.0.1");
  const QStringList segments = url.path().split('/');
  ASSERT_EQ(segments.size(), 3);
  EXPECT_EQ(segments[1].size(), 44);
  EXPECT_TRUE(segments[1].endsWith('='));
  EXPECT_EQ(segments[2], "media.mkv");
  auto other = awaitTask(RemoteMediaStreamProxy::open(
      "audio/mpeg", "", 1, std::make_unique<ScriptedSource>(ScriptedSource::Script{}, log), clock));
  EXPECT_NE(other->url().path().split('/')[1], segments[1]);
  EXPECT_EQ(other->url().path().split('/')[2], "media");
  EXPECT_THROW(awaitTask(RemoteMediaStreamProxy::open("video/mp4", ".mp4", -1, nullptr, clock)), std::invalid_argument);
  EXPECT_THROW(awaitTask(RemoteMediaStreamProxy::open("not a type", ".mp4", 1, nullptr, clock)), std::invalid_argument);
}

TEST_F(MediaProxyTest, WholeFileIsReadAsA128KiBPieceThen512KiBPieces) {
  open();
  auto reply = ask("GET", path);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("content-length"), "10000000");
  EXPECT_EQ(reply->header("accept-ranges"), "bytes");
  EXPECT_EQ(reply->header("cache-control"), "no-store");
  EXPECT_EQ(reply->header("content-type"), "video/x-matroska");
  EXPECT_FALSE(reply->header("content-range"));
  EXPECT_TRUE(reply->body == bytesOf(0, kTenMb));
  ASSERT_FALSE(log->reads.empty());
  EXPECT_EQ(log->reads.front(), std::make_pair(std::int64_t{0}, std::int64_t{131'072}));
  std::int64_t next = 131'072;
  for (std::size_t i = 1; i < log->reads.size(); ++i) {
    EXPECT_EQ(log->reads[i].first, next);
    EXPECT_EQ(log->reads[i].second, std::min<std::int64_t>(524'288, kTenMb - next));
    next += log->reads[i].second;
  }
  EXPECT_EQ(next, kTenMb);
  EXPECT_LT(log->reads.back().second, 524'288);
}

TEST_F(MediaProxyTest, RangesFollowRfc9110) {
  open();
  struct Case {
    const char* method;
    const char* headers;
    int status;
    std::optional<std::string> contentRange;
    std::int64_t start;  // of the body (or, for HEAD, what the length counts)
    std::int64_t length;
  } cases[] = {
      {"GET", "Range: bytes=0-\r\n", 206, "bytes 0-9999999/10000000", 0, kTenMb},
      {"GET", "Range: bytes=100-199\r\n", 206, "bytes 100-199/10000000", 100, 100},
      {"GET", "Range: bytes=-500\r\n", 206, "bytes 9999500-9999999/10000000", 9'999'500, 500},
      {"GET", "Range: bytes=9999990-20000000\r\n", 206, "bytes 9999990-9999999/10000000", 9'999'990, 10},
      {"GET", "Range: bytes=0-99,200-299\r\n", 416, "bytes */10000000", 0, 0},
      {"GET", "Range: bytes=0-99\r\nRange: bytes=200-299\r\n", 416, "bytes */10000000", 0, 0},
      {"GET", "Range: bytes=10000000-\r\n", 416, "bytes */10000000", 0, 0},
      {"GET", "Range: bytes=5-4\r\n", 416, "bytes */10000000", 0, 0},
      {"GET", "Range: items=0-9\r\n", 416, "bytes */10000000", 0, 0},
      // No validator of ours can match an If-Range: the whole file (13.1.5).
      {"GET", "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n", 200, std::nullopt, 0, kTenMb},
      // Range is defined for GET only (14.2).
      {"HEAD", "Range: bytes=0-9\r\n", 200, std::nullopt, 0, kTenMb},
      {"HEAD", "", 200, std::nullopt, 0, kTenMb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers);
    const int prepares = log->prepares;
    auto reply = ask(c.method, path, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("content-range"), c.contentRange);
    EXPECT_EQ(reply->header("content-length"), std::to_string(c.length));
    EXPECT_EQ(reply->header("accept-ranges"), "bytes");
    if (std::string(c.method) == "GET") {
      EXPECT_TRUE(reply->body == bytesOf(c.start, c.length));
    } else {
      EXPECT_TRUE(reply->body.empty());
    }
    // A HEAD prepares the sources too, so that it can start the peer-to-peer connect.
    EXPECT_EQ(log->prepares, prepares + (c.status == 416 ? 0 : 1));
  }
}

TEST_F(MediaProxyTest, EmptyAndSmallFiles) {
  open({.size = 0});
  auto whole = ask("GET", path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("content-length"), "0");
  auto ranged = ask("GET", path, "Range: bytes=0-\r\n");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 416);
  EXPECT_EQ(ranged->header("content-range"), "bytes */0");
  EXPECT_TRUE(log->reads.empty());

  open({.size = 300});
  auto suffix = ask("GET", path, "Range: bytes=-500\r\n");
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->status, 206);
  EXPECT_EQ(suffix->header("content-range"), "bytes 0-299/300");
  EXPECT_TRUE(suffix->body == bytesOf(0, 300));
}

TEST_F(MediaProxyTest, RefusesWhatIsNotThePlayersRequest) {
  open();
  const std::string port_ = std::to_string(port);
  std::string wrongToken = path;
  wrongToken[1] = wrongToken[1] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* source = nullptr;
  } cases[] = {
      {"another host name", "GET " + path + " HTTP/1.1\r\nHost: localhost:" + port_ + "\r\n", 404},
      {"another port", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", 404},
      {"a query", "GET " + path + "?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n", 404},
      {"an empty query", "GET " + path + "? HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n", 404},
      {"a wrong token", "GET " + wrongToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n", 404},
      {"a longer path", "GET " + path + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n", 404},
      {"no host at all", "GET " + path + " HTTP/1.0\r\n", 404},
      {"another loopback peer", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n", 404, "127.0.0.2"},
      // RFC 9112 3.2: the HTTP layer answers two Host lines itself.
      {"two hosts", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\nHost: 127.0.0.1:" + port_ + "\r\n",
       400},
      {"POST", "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\nContent-Length: 0\r\n", 405},
      {"DELETE", "DELETE " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient::Options options;
    options.source = c.source;
    RawClient client(port, options);
    ASSERT_TRUE(client.connected());
    client.send(c.request + "Connection: close\r\n\r\n");
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("content-length"), "0");
    EXPECT_EQ(reply->header("allow"), c.status == 405 ? std::optional<std::string>("GET, HEAD") : std::nullopt);
  }
  EXPECT_EQ(log->prepares, 0);
}

TEST(MediaProxyRule, AdmitsOnlyTheExactPathHostAndPeer) {
  const std::string authority = "127.0.0.1:8080";
  const std::string good = "/abc=/media.mkv";
  const std::string withQuery = good + "?";
  struct Case {
    velmora::MediaProxyRequest request;
    bool admitted;
  } cases[] = {
      {{"127.0.0.1", good, good, 1, authority}, true},
      {{"127.0.0.1", good, good, 2, authority}, false},
      {{"127.0.0.1", good, good, 0, ""}, false},
      {{"127.0.0.1", withQuery, good, 1, authority}, false},
      {{"127.0.0.1", good, "/abd=/media.mkv", 1, authority}, false},
      {{"127.0.0.1", good, "/abc=/media.mk", 1, authority}, false},
      {{"127.0.0.1", good, "/abc=/media.mkv", 1, "127.0.0.1:8081"}, false},
      {{"::1", good, good, 1, authority}, false},
      {{"", good, good, 1, authority}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoteMediaStreamProxy::admits(c.request, authority, good), c.admitted)
        << c.request.peerAddress << " " << c.request.path << " " << c.request.host;
  }
}

TEST_F(MediaProxyTest, AFifthRequestEndsTheOldestAndCancelsItsReads) {
  open({.holdReads = true});
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nRange: bytes=0-\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(request);
    // In order, so that the first one is the oldest.
    ASSERT_TRUE(spinUntil([&] { return log->held == 2 * (i + 1); }));
  }
  EXPECT_EQ(proxy->activeResponses(), 4);
  clients.push_back(std::make_unique<RawClient>(port));
  clients.back()->send(request);
  ASSERT_TRUE(clients.front()->waitEnded());
  EXPECT_TRUE(clients.front()->buffer.empty());  // nothing was sent before the end
  ASSERT_TRUE(spinUntil([&] { return log->cancelledReads == 2 && log->held == 8; }));
  EXPECT_EQ(proxy->activeResponses(), 4);
  for (std::size_t i = 1; i < clients.size(); ++i) EXPECT_FALSE(clients[i]->endedNow());
  EXPECT_FALSE(proxy->lastFailure());
}

TEST_F(MediaProxyTest, FailuresBeforeTheFirstByteBecomeStatusesAndAreKept) {
  struct Case {
    const char* what;
    ScriptedSource::Script script;
    int status;
    bool integrity;
  } cases[] = {
      {"both roads down",
       {.prepareFailure = std::make_exception_ptr(velmora::RemoteP2PUnavailable("跨网预览连接已中断，可下载后打开"))},
       503,
       false},
      {"file changed",
       {.prepareFailure = std::make_exception_ptr(velmora::RemoteFileIntegrityFailure("changed"))},
       409,
       true},
      {"first read fails",
       {.failRead = 0, .readFailure = std::make_exception_ptr(velmora::RemoteFilesFailure("无法连接远端预览"))},
       503,
       false},
      {"a read comes back short", {.shortRead = 0}, 409, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.script);
    auto reply = ask("GET", path, "Range: bytes=0-\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("content-length"), "0");
    EXPECT_FALSE(reply->header("content-range"));
    ASSERT_TRUE(proxy->lastFailure());
    bool integrity = false;
    try {
      std::rethrow_exception(proxy->lastFailure());
    } catch (const velmora::RemoteFileIntegrityFailure& failure) {
      integrity = true;
      if (c.script.shortRead == 0) {
        EXPECT_STREQ(failure.what(), RemoteMediaStreamProxy::kChangedMessage);
      }
    } catch (...) {
    }
    EXPECT_EQ(integrity, c.integrity);
  }
}

TEST_F(MediaProxyTest, AFailureAfterTheFirstByteEndsTheBodyEarly) {
  open({.failRead = 2, .readFailure = std::make_exception_ptr(velmora::RemoteP2PUnavailable("gone"))});
  RawClient client(port);
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(client.waitEnded(30'000));
  EXPECT_EQ(client.buffer.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(QByteArray::fromStdString(client.buffer.substr(0, 512)).toLower().indexOf("content-length: 10000000"), -1);
  const std::size_t body = client.buffer.size() - (client.buffer.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, 131'072u + 524'288u);
  ASSERT_TRUE(proxy->lastFailure());
}

TEST_F(MediaProxyTest, APlayerThatHangsUpLeavesNoFailure) {
  open({.holdReads = true});
  {
    RawClient client(port);
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] { return log->held == 2; }));
  }
  ASSERT_TRUE(spinUntil([&] { return log->cancelledReads == 2 && proxy->activeResponses() == 0; }));
  EXPECT_FALSE(proxy->lastFailure());
}

TEST_F(MediaProxyTest, CloseIsOneOperationAndEndsRunningResponses) {
  open({.holdReads = true});
  RawClient client(port);
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(spinUntil([&] { return log->held == 2; }));
  auto first = proxy->close();
  auto second = proxy->close();
  awaitTask(std::move(first));
  awaitTask(std::move(second));
  EXPECT_TRUE(log->closed);
  EXPECT_EQ(log->cancelledReads, 2);
  EXPECT_TRUE(client.waitEnded());
  EXPECT_FALSE(proxy->lastFailure());
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST_F(MediaProxyTest, DestroyingWithReadsPendingIsSafe) {
  open({.holdReads = true});
  RawClient client(port);
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(spinUntil([&] { return log->held == 2; }));
  proxy.reset();
  EXPECT_TRUE(client.waitEnded());
  ASSERT_TRUE(spinUntil([&] { return log->closed && log->held == 0; }));
  EXPECT_EQ(log->cancelledReads, 2);
}

// The address is the stream's only key, and a road's failure may carry a ticket's address:
// neither reaches a log, whether the proxy is closed or destroyed.
TEST_F(MediaProxyTest, NeitherTheAddressNorTheSourcesFailuresAreLogged) {
  static std::vector<std::string> messages;
  messages.clear();
  const QtMessageHandler previousHandler = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.push_back(message.toStdString()); });
  const velmora::AppLog::Sink previousSink = velmora::AppLog::setSink(
      [](const velmora::LogRecord& record) { messages.push_back(record.message + ": " + record.error); });
  const std::string ticket = "http://192.168.1.20:7070/media?ticket=SECRET-TICKET";
  auto failing = [&] { return std::make_exception_ptr(velmora::RemoteFilesFailure("no answer from " + ticket)); };
  std::vector<std::string> tokens;
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "destroyed");
    open({.prepareFailure = failing(), .closeFailure = failing()});
    tokens.push_back(proxy->url().path().split('/')[1].toStdString());
    auto reply = ask("GET", path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    std::string wrong = path;
    wrong[1] = wrong[1] == 'A' ? 'B' : 'A';
    reply = ask("GET", wrong);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    if (closed) awaitTask(proxy->close());
    proxy.reset();
    ASSERT_TRUE(spinUntil([&] { return log->closed; }));
  }
  // Both ends of the sources were noted, without what they said.
  EXPECT_TRUE(spinUntil([&] {
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.find("media proxy") != std::string::npos; }) == 2;
  }));
  qInstallMessageHandler(previousHandler);
  velmora::AppLog::setSink(previousSink);
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("SECRET-TICKET"), std::string::npos) << message;
    for (const std::string& token : tokens) EXPECT_EQ(message.find(token), std::string::npos) << message;
  }
}

// curl, a client of another make, reads the stream as a player would.
TEST_F(MediaProxyTest, CurlReadsTheWholeFileAndARange) {
  open();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString url = proxy->url().toString();
  auto curl = [&](const QStringList& arguments) {
    QProcess process;
    process.start("curl", QStringList{"--silent", "--show-error", "--noproxy", "*", "--max-time", "60"} + arguments);
    EXPECT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput().toLower().toStdString();
  };
  curl({"--output", dir.filePath("whole"), url});
  QFile whole(dir.filePath("whole"));
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  EXPECT_TRUE(whole.readAll().toStdString() == bytesOf(0, kTenMb));

  const std::string head = curl({"--range", "9999000-", "--dump-header", "-", "--output", dir.filePath("tail"), url});
  EXPECT_EQ(head.rfind("http/1.1 206", 0), 0u) << head;
  EXPECT_NE(head.find("content-range: bytes 9999000-9999999/10000000"), std::string::npos) << head;
  QFile tail(dir.filePath("tail"));
  ASSERT_TRUE(tail.open(QIODevice::ReadOnly));
  EXPECT_TRUE(tail.readAll().toStdString() == bytesOf(9'999'000, 1000));

  const std::string refused = curl({"--range", "0-1,5-6", "--dump-header", "-", "--output", "/dev/null", url});
  EXPECT_EQ(refused.rfind("http/1.1 416", 0), 0u) << refused;
  EXPECT_NE(refused.find("content-range: bytes */10000000"), std::string::npos) << refused;
}

}  // namespace media_proxy_test
