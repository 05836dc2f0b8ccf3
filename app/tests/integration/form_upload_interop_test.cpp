// The client's form upload against a server of another make (Python's own HTTP library) on
// loopback: the form arrives byte for byte as that server's form parser reads it, a reply in any
// framing is decoded, and an upload under way ends on every failure with its kind.
#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

#include <QBuffer>
#include <QCryptographicHash>

#include "common/child_process.h"
#include "core/clock.h"
#include "qt_test_support.h"
#include "tests/support/pending_delays.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::ChildProcess;
using testing_support::spinUntil;

class UploadPeer {
 public:
  UploadPeer() : child_({"/usr/bin/python3", script()}, options()) {
    const auto line = child_.waitForLine("port ", 20s);
    if (line) port_ = std::stoi(line->substr(line->find(' ') + 1));
  }
  ~UploadPeer() {
    try {
      child_.write("end\n");
    } catch (const std::exception&) {
    }
    child_.wait(10s);
  }
  int port() const { return port_; }
  QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
  // The report of the form it read last (written before its reply, so there once the reply is).
  ordered_json report() {
    const auto line = child_.waitForLine("upload ", 20s);
    return line ? ordered_json::parse(line->substr(7)) : ordered_json();
  }
  // How often the peer said `line`; reads what it wrote so far (for spinUntil).
  long said(const std::string& line) {
    while (auto next = child_.readLine(1ms)) said_.push_back(*next);
    return std::count(said_.begin(), said_.end(), line);
  }
  std::string errors() { return child_.stderrNow(); }

 private:
  static std::string script() {
    const char* path = std::getenv("UPLOAD_PEER_SCRIPT");
    return path ? path : "testing/upload_peer/upload_peer.py";
  }
  static ChildProcess::Options options() {
    ChildProcess::Options o;
    o.captureStderr = true;
    return o;
  }
  ChildProcess child_;
  int port_ = 0;
  std::vector<std::string> said_;
};

std::string hexOf(const QByteArray& bytes) { return bytes.toHex().toStdString(); }

class FormUploadInteropTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(peer.port(), 0) << peer.errors(); }

  std::shared_ptr<AssistantHttpClient> makeClient(std::optional<std::chrono::milliseconds> sendTimeout,
                                                  std::optional<std::chrono::milliseconds> receiveTimeout) {
    AssistantHttpOptions options;
    options.baseUrl = peer.base();
    options.sendTimeout = sendTimeout;
    options.receiveTimeout = receiveTimeout;
    options.defaultHeaders = {{"Authorization", "Bearer t"}};
    return std::make_shared<AssistantHttpClient>(options, &clock);
  }
  AssistantHttpRequest uploadOf(const QString& mode, const QByteArray& bytes, QString fileName = "x.bin") {
    auto content = std::make_shared<QBuffer>();
    content->setData(bytes);
    content->open(QIODevice::ReadOnly);
    AssistantHttpRequest request;
    request.method = "POST";
    request.path = "/upload/" + mode;
    request.upload = AssistantHttpRequest::Upload{"file", std::move(fileName), "application/pdf", content, {}};
    return request;
  }
  static std::optional<AssistantHttpFailure> failureOf(QCoro::Task<AssistantHttpResponse> task) {
    try {
      awaitTask(std::move(task), 30000);
    } catch (const AssistantHttpFailure& failure) {
      return failure;
    }
    return std::nullopt;
  }

  ManualClock clock;
  UploadPeer peer;
};

// Bytes that look like the form's own delimiters, CR and LF among them.
QByteArray awkwardContent(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  for (qsizetype at = 1000; at + 16 < size; at += 100'003) bytes.replace(at, 16, "\r\n--\r\n\r\n--------");
  return bytes;
}

TEST_F(FormUploadInteropTest, TheFormArrivesWholeAndEveryReplyFramingIsDecoded) {
  struct Case {
    const char* mode;
    const char* fileName;
    const char* sentName;  // as the peer's form parser reads it
    qsizetype size;
  };
  const Case cases[] = {
      {"length", "report.pdf", "report.pdf", 3 * 1024 * 1024 + 17},
      {"chunked", "report.pdf", "report.pdf", 700'001},
      {"close", "report.pdf", "report.pdf", 512 * 1024},
      {"continue", "report.pdf", "report.pdf", 1},
      {"length", "", "", 0},
      {"length", "say \"hi\".pdf", "say _hi_.pdf", 10},
      {"length", "a\r\nContent-Type: text/html\r\n\r\n.pdf", "a__Content-Type: text/html____.pdf", 10},
      {"chunked", "tab\tand\x01nul.pdf", "tab_and_nul.pdf", 10},
      {"length", "报告 über.pdf", "报告 über.pdf", 10},
      {"length", "back\\slash\\\".pdf", "back_slash__.pdf", 10},
  };
  auto client = makeClient(900s, 900s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.fileName);
    const QByteArray content = awkwardContent(c.size);
    AssistantHttpRequest request = uploadOf(c.mode, content, QString::fromUtf8(c.fileName));
    qint64 lastSent = 0, lastTotal = 0;
    request.upload->onProgress = [&](qint64 sent, qint64 total) {
      EXPECT_GE(sent, lastSent);
      lastSent = sent;
      lastTotal = total;
    };
    const AssistantHttpResponse response = awaitTask(client->send(std::move(request)), 30000);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, (ordered_json{{"data", {{"mode", c.mode}, {"size", c.size}}}}));

    const ordered_json report = peer.report();
    ASSERT_FALSE(report.is_null());
    EXPECT_FALSE(report.contains("error")) << report.dump();
    const std::string type = report.value("contentType", "");
    EXPECT_EQ(type, "multipart/form-data; boundary=" + report.value("boundary", "?"));
    EXPECT_EQ(report.value("disposition", ""), "form-data");
    EXPECT_EQ(report.value("field", ""), hexOf("file"));
    EXPECT_EQ(report.value("fileName", ""), hexOf(QByteArray(c.sentName)));
    EXPECT_EQ(report.value("partType", ""), "application/pdf");
    EXPECT_EQ(report.value("size", -1), c.size);
    EXPECT_EQ(report.value("sha256", ""), hexOf(QCryptographicHash::hash(content, QCryptographicHash::Sha256)));
    EXPECT_EQ(report.value("received", -1), lastTotal);
    EXPECT_EQ(lastSent, lastTotal);
    EXPECT_EQ(report.value("host", ""), "127.0.0.1:" + std::to_string(peer.port()));
  }
  EXPECT_EQ(client->runningRequests(), 0);
}

// A header that would write lines of its own is refused before anything is sent.
TEST_F(FormUploadInteropTest, AHeaderWithALineBreakIsNotSent) {
  auto client = makeClient(900s, 900s);
  struct Case {
    const char* name;
    QByteArray header;
    QByteArray value;
    QByteArray contentType;
  };
  const Case cases[] = {
      {"value", "X-Note", "a\r\nX-Injected: 1", "application/pdf"},
      {"name", "X Note", "a", "application/pdf"},
      {"part type", "X-Note", "a", "text/plain\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantHttpRequest request = uploadOf("length", "abc");
    request.setHeader(c.header, c.value);
    request.upload->contentType = c.contentType;
    auto failure = failureOf(client->send(std::move(request)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), AssistantHttpFailureKind::other);
  }
  // The peer saw none of them: the next form is the first it reports.
  awaitTask(client->send(uploadOf("length", "ok")), 30000);
  EXPECT_EQ(peer.report().value("size", -1), 2);
}

// A server that stops reading: the send limit ends the upload, or the receive limit's silence
// when there is no send limit.
TEST_F(FormUploadInteropTest, AServerThatStopsReadingTimesOut) {
  struct Case {
    std::optional<std::chrono::milliseconds> send, receive;
    std::chrono::milliseconds fires;
    AssistantHttpFailureKind kind;
  };
  const Case cases[] = {
      {1s, 2s, 1s, AssistantHttpFailureKind::sendTimeout},
      {std::nullopt, 2s, 2s, AssistantHttpFailureKind::receiveTimeout},
  };
  long stalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.kind));
    auto client = makeClient(c.send, c.receive);
    // Far more than the loopback socket buffers hold: the body cannot all go out.
    auto task = client->send(uploadOf("stall", QByteArray(48 << 20, 's')));
    ++stalls;
    ASSERT_TRUE(spinUntil(
        [&] { return peer.said("stalled") == stalls && test_support::hasPendingDelay(clock, c.fires); }, 20000));
    clock.advance(c.fires);
    auto failure = failureOf(std::move(task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_EQ(client->runningRequests(), 0);
    EXPECT_TRUE(clock.pendingDelays().empty());
  }
}

// An upload under way ends at once on each of these, with nothing left running; the client,
// when its last owner let it go mid-upload, goes with the upload.
TEST_F(FormUploadInteropTest, AnUploadUnderWayEndsOnCloseCancellationAndADroppedConnection) {
  struct Case {
    const char* name;
    const char* mode;
    // Ends the upload once its body is under way; empty: the server does.
    std::function<void(std::shared_ptr<AssistantHttpClient>&, AssistantCancellation&)> end;
    AssistantHttpFailureKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"close", "stall", [](auto& client, auto&) { client->close(); }, AssistantHttpFailureKind::connectionError,
       "client closed"},
      {"cancellation", "stall", [](auto&, auto& token) { token.cancel("user stopped"); },
       AssistantHttpFailureKind::cancelled, "user stopped"},
      {"client dropped, then cancellation", "stall",
       [](auto& client, auto& token) {
         client.reset();  // a running upload keeps its client
         token.cancel("after the drop");
       },
       AssistantHttpFailureKind::cancelled, "after the drop"},
      {"connection closed mid-body", "drop", {}, AssistantHttpFailureKind::connectionError, nullptr},
  };
  long stalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient(900s, 900s);
    std::weak_ptr<AssistantHttpClient> weak = client;
    auto token = std::make_shared<AssistantCancellation>();
    AssistantHttpRequest request = uploadOf(c.mode, QByteArray(48 << 20, 'u'));
    request.cancellation = token;
    qint64 sentBefore = 0;
    request.upload->onProgress = [&](qint64 sent, qint64) { sentBefore = sent; };
    auto task = client->send(std::move(request));
    if (c.end) {
      ++stalls;
      ASSERT_TRUE(spinUntil([&] { return peer.said("stalled") == stalls && sentBefore > 0; }, 20000));
      c.end(client, *token);
    }
    auto failure = failureOf(std::move(task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), c.kind);
    if (c.message) {
      EXPECT_EQ(failure->message(), c.message);
    }
    if (client) {
      EXPECT_EQ(client->runningRequests(), 0);
    }
    client.reset();
    EXPECT_TRUE(spinUntil([&] { return weak.expired(); }, 20000));
    EXPECT_TRUE(clock.pendingDelays().empty());
  }
}

// A client not owned by a shared_ptr has nothing to keep it: destroyed mid-upload, it ends the
// upload as closed, and the upload's end does not touch it.
TEST_F(FormUploadInteropTest, AClientDestroyedMidUploadEndsItAsClosed) {
  AssistantHttpOptions options;
  options.baseUrl = peer.base();
  auto client = std::make_unique<AssistantHttpClient>(options, &clock);
  auto task = client->send(uploadOf("stall", QByteArray(48 << 20, 'd')));
  ASSERT_TRUE(spinUntil([&] { return peer.said("stalled") == 1; }, 20000));
  client.reset();
  auto failure = failureOf(std::move(task));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), AssistantHttpFailureKind::connectionError);
  EXPECT_EQ(failure->message(), "client closed");
  EXPECT_TRUE(clock.pendingDelays().empty());
}

// Cancelled or closed from its own progress report, while the body is being written.
TEST_F(FormUploadInteropTest, AnUploadEndsFromItsOwnProgressReport) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancellation");
    auto client = makeClient(900s, 900s);
    auto token = std::make_shared<AssistantCancellation>();
    AssistantHttpRequest request = uploadOf("length", QByteArray(8 << 20, 'p'));
    request.cancellation = token;
    int reportsAfter = 0;
    request.upload->onProgress = [&](qint64 sent, qint64) {
      if (token->isCancelled() || client->closed()) ++reportsAfter;
      if (sent < (1 << 20)) return;
      if (close) {
        client->close();
      } else {
        token->cancel("enough");
      }
    };
    auto failure = failureOf(client->send(std::move(request)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), close ? AssistantHttpFailureKind::connectionError : AssistantHttpFailureKind::cancelled);
    EXPECT_EQ(reportsAfter, 0);
    EXPECT_EQ(client->runningRequests(), 0);
  }
}

}  // namespace
}  // namespace velmora
