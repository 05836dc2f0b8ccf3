// The LAN download client in its worker against a scripted peer on 127.0.0.1 that serves a file
// from memory by the HTTP range rules (RFC 9110: Range, If-Range, If-Match, 206/412/416) and can
// cut, stall or over-send: request shapes, the serial and parallel paths, resume and failures.
#include "application/lan/lan_file_download.h"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/lan_sha256.h"
#include "files/remote_files_failure.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::awaitTask;
using testing_support::MisbehavingHttpServer;
using testing_support::RawRequest;
using testing_support::RawResponse;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::int64_t k16MiB = 16 * 1024 * 1024;

std::string pattern(std::size_t size, unsigned seed = 11) {
  std::string bytes(size, '\0');
  unsigned x = seed;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// A file served by the range rules, with hooks to misbehave.
struct ServedFile {
  ServedFile(std::string bytes = {}) : content(std::move(bytes)) {}  // NOLINT: braces read well here
  std::string content;
  std::string etag = "\"v1\"";
  bool acceptRanges = true;
  // Returns a response to use instead of the proper one (nothing: behave).
  std::function<std::optional<RawResponse>(const RawRequest&)> misbehave;

  RawResponse answer(const RawRequest& request) const {
    if (misbehave) {
      if (auto response = misbehave(request)) return *response;
    }
    const bool head = request.method == "HEAD";
    const std::string size = std::to_string(content.size());
    std::vector<std::string> headers = {"ETag: " + etag};
    if (acceptRanges) headers.push_back("Accept-Ranges: bytes");
    if (request.has("if-match") && request.header("if-match") != etag) return RawResponse::of(412, headers, "", head);
    const std::string range = request.header("range");
    const bool rangeApplies = acceptRanges && range.rfind("bytes=", 0) == 0 &&
                              (!request.has("if-range") || request.header("if-range") == etag);
    const std::size_t dash = range.find('-');
    if (rangeApplies && dash != std::string::npos && dash > 6) {
      const std::size_t first = std::stoull(range.substr(6, dash - 6));
      const std::string lastText = range.substr(dash + 1);
      std::size_t last = lastText.empty() ? content.size() - 1 : std::stoull(lastText);
      if (first >= content.size()) {
        headers.push_back("Content-Range: bytes */" + size);
        return RawResponse::of(416, headers, "", head);
      }
      last = std::min(last, content.size() - 1);
      headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size);
      return RawResponse::of(206, headers, content.substr(first, last - first + 1), head);
    }
    return RawResponse::of(200, headers, content, head);
  }
};

class LanFileDownloadTest : public ::testing::Test {
 protected:
  void serve(ServedFile served) {
    server.reset();  // the previous peer's threads are done with `file` before it changes
    file = std::move(served);
    server = std::make_unique<MisbehavingHttpServer>([this](const RawRequest& request) {
      std::lock_guard lock(mutex);
      return file.answer(request);
    });
  }
  std::string url() const { return server->url("/files?ticket=t"); }
  RemoteDownloadPartial partial(const std::string& name = "out.bin") const {
    return RemoteDownloadPartial(dir / name, "src");
  }
  std::int64_t download(const RemoteDownloadPartial& into, std::int64_t size) {
    LanFileDownload client(limits);
    return awaitTask(client.run(QString::fromStdString(url()), into, size, cancel, {}), 60'000);
  }
  // Runs a download that must fail; its message.
  template <class Failure>
  std::string failure(const RemoteDownloadPartial& into, std::int64_t size) {
    try {
      download(into, size);
    } catch (const Failure& failure) {
      return failure.what();
    } catch (const std::exception& other) {
      return std::string("other failure: ") + other.what();
    }
    return "no failure";
  }
  std::vector<RawRequest> requestsOf(const std::string& method) const {
    std::vector<RawRequest> out;
    for (const RawRequest& request : server->requests())
      if (request.method == method) out.push_back(request);
    return out;
  }

  TempDir dir;
  std::mutex mutex;
  ServedFile file;
  std::unique_ptr<MisbehavingHttpServer> server;
  LanHttpLimits limits = lanHttpClient();
  std::shared_ptr<RemoteFileCancellation> cancel = std::make_shared<RemoteFileCancellation>();
};

TEST_F(LanFileDownloadTest, SmallFilesGoSeriallyWithoutAProbe) {
  const std::string content = pattern(static_cast<std::size_t>(k16MiB - 1));
  serve({content});
  const RemoteDownloadPartial into = partial();
  EXPECT_EQ(download(into, k16MiB - 1), k16MiB - 1);
  EXPECT_TRUE(readFile(into.file()) == content);
  const auto all = server->requests();
  ASSERT_EQ(all.size(), 1u);
  const RawRequest& get = all[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.has("range"));
  EXPECT_EQ(get.header("accept-encoding"), "identity");
  EXPECT_FALSE(get.has("expect"));
  EXPECT_EQ(get.header("x-transfer-offset"), "0");
  const std::string session = get.header("x-transfer-session");
  ASSERT_EQ(session.size(), 36u);
  EXPECT_EQ(session[14], '4') << "a UUID version 4";
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(readFile(into.metadata()), R"({"source":"src","size":16777215,"etag":"\"v1\""})");
}

TEST_F(LanFileDownloadTest, LargeFilesWithAStrongTagComeInFourRanges) {
  const std::string content = pattern(static_cast<std::size_t>(k16MiB));
  serve({content});
  const RemoteDownloadPartial into = partial();
  download(into, k16MiB);
  EXPECT_TRUE(readFile(into.file()) == content);
  const auto heads = requestsOf("HEAD");
  const auto gets = requestsOf("GET");
  ASSERT_EQ(heads.size(), 2u);  // probe and verification
  EXPECT_FALSE(heads[0].has("if-match"));
  EXPECT_EQ(heads[1].header("if-match"), "\"v1\"");
  ASSERT_EQ(gets.size(), 4u);
  std::set<std::string> ranges;
  std::set<std::string> sessions;
  for (const RawRequest& get : gets) {
    ranges.insert(get.header("range"));
    sessions.insert(get.header("x-transfer-session"));
    EXPECT_EQ(get.header("if-range"), "\"v1\"");
    EXPECT_EQ(get.header("if-match"), "\"v1\"");
    EXPECT_EQ(get.header("x-transfer-offset"), "0");
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911",
                                           "bytes=12582912-16777215"}));
  EXPECT_EQ(sessions.size(), 1u) << "one session for the whole run";
}

TEST_F(LanFileDownloadTest, WeakTagsAndMissingRangeSupportGoSerially) {
  struct Case {
    const char* name;
    std::string etag;
    bool acceptRanges;
  } cases[] = {{"weak tag", "W/\"v1\"", true}, {"unquoted tag", "v1", true}, {"no accept-ranges", "\"v1\"", false}};
  const std::string content = pattern(static_cast<std::size_t>(k16MiB), 3);
  for (const Case& c : cases) {
    ServedFile served{content};
    served.etag = c.etag;
    served.acceptRanges = c.acceptRanges;
    serve(served);
    const RemoteDownloadPartial into(dir / c.name, "src");
    download(into, k16MiB);
    EXPECT_TRUE(readFile(into.file()) == content) << c.name;
    EXPECT_EQ(requestsOf("HEAD").size(), 1u) << c.name;
    ASSERT_EQ(requestsOf("GET").size(), 1u) << c.name;
    EXPECT_FALSE(requestsOf("GET")[0].has("range")) << c.name;
  }
}

TEST_F(LanFileDownloadTest, APartialOfAnotherVersionIsNotReused) {
  const std::string content = pattern(static_cast<std::size_t>(k16MiB), 5);
  serve({content});
  const RemoteDownloadPartial into = partial();
  into.prepare(k16MiB, std::string("\"old\""));
  writeFile(into.file(), std::string(3 * 1024 * 1024, 'x'));
  download(into, k16MiB);
  EXPECT_TRUE(readFile(into.file()) == content);
  for (const RawRequest& get : requestsOf("GET")) EXPECT_EQ(get.header("x-transfer-offset"), "0");
}

TEST_F(LanFileDownloadTest, ACutRangeLeavesAResumablePartialThatContinuesThere) {
  const std::string content = pattern(static_cast<std::size_t>(k16MiB), 9);
  ServedFile served{content};
  std::atomic<bool> cut{false};
  served.misbehave = [&](const RawRequest& request) -> std::optional<RawResponse> {
    if (request.header("range") != "bytes=8388608-12582911" || cut.exchange(true)) return std::nullopt;
    RawResponse response = file.answer({request.method, request.target, request.headers, {}});
    // Two of the range's four MiB, then the connection ends.
    response.sendOnly = response.bytes.find("\r\n\r\n") + 4 + 2 * 1024 * 1024;
    return response;
  };
  serve(served);
  const RemoteDownloadPartial into = partial();
  EXPECT_EQ(failure<LanConnectionFailure>(into, k16MiB), "下载未完整接收");
  const RemoteDownloadResume resume = into.resume(k16MiB);
  EXPECT_GE(resume.bytes, 2 * 1024 * 1024);
  EXPECT_LE(resume.bytes, 8388608 + 2 * 1024 * 1024);
  EXPECT_EQ(resume.etag, std::string("\"v1\""));
  EXPECT_TRUE(readFile(into.file()) == content.substr(0, static_cast<std::size_t>(resume.bytes)));

  const std::size_t before = server->requests().size();
  download(into, k16MiB);
  EXPECT_TRUE(readFile(into.file()) == content);
  const auto all = server->requests();
  // Probe (its tag matches the partial's), then ranges from the resume point.
  ASSERT_GT(all.size(), before + 1);
  EXPECT_EQ(all[before].method, "HEAD");
  EXPECT_EQ(all[before + 1].header("x-transfer-offset"), std::to_string(resume.bytes));
  server.reset();  // its script refers to this test's locals
}

TEST_F(LanFileDownloadTest, AFileThatChangesMidRunFailsAsChanged) {
  const std::string content = pattern(static_cast<std::size_t>(k16MiB), 13);
  ServedFile served{content};
  served.misbehave = [](const RawRequest& request) -> std::optional<RawResponse> {
    if (request.header("range") == "bytes=4194304-8388607") return RawResponse::of(412, {"ETag: \"v2\""}, "");
    return std::nullopt;
  };
  serve(served);
  const RemoteDownloadPartial into = partial();
  EXPECT_EQ(failure<RemoteFileIntegrityFailure>(into, k16MiB), "远程文件已变化，请刷新目录后重试");
  // A range answered whole (the server ignored it) is a change too.
  ServedFile ignoring{content};
  ignoring.misbehave = [content](const RawRequest& request) -> std::optional<RawResponse> {
    if (request.method == "GET") return RawResponse::of(200, {"ETag: \"v1\""}, content);
    return std::nullopt;
  };
  serve(ignoring);
  EXPECT_EQ(failure<RemoteFileIntegrityFailure>(partial("other"), k16MiB), "远程文件已变化，请刷新目录后重试");
}

TEST_F(LanFileDownloadTest, SerialResumeFollowsTheServersAnswer) {
  const std::string content = pattern(5000, 17);
  // If-Range no longer matches: 200, and the partial is rewritten from byte 0.
  serve({content});
  const RemoteDownloadPartial stale = partial();
  stale.prepare(5000, std::string("\"v0\""));
  writeFile(stale.file(), std::string(1000, 'x'));
  download(stale, 5000);
  EXPECT_TRUE(readFile(stale.file()) == content);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("range"), "bytes=1000-");
  EXPECT_EQ(server->requests()[0].header("if-range"), "\"v0\"");
  EXPECT_EQ(readFile(stale.metadata()), R"({"source":"src","size":5000,"etag":"\"v1\""})");

  // 416 and 409 clear the partial and start again from 0.
  for (int status : {416, 409}) {
    ServedFile refusing{content};
    refusing.misbehave = [status](const RawRequest& request) -> std::optional<RawResponse> {
      if (request.has("range")) return RawResponse::of(status, {}, "refused");
      return std::nullopt;
    };
    serve(refusing);
    const RemoteDownloadPartial into(dir / ("r" + std::to_string(status)), "src");
    into.prepare(5000, std::string("\"v1\""));
    writeFile(into.file(), content.substr(0, 700));
    download(into, 5000);
    EXPECT_TRUE(readFile(into.file()) == content) << status;
    const auto all = server->requests();
    ASSERT_EQ(all.size(), 2u) << status;
    EXPECT_EQ(all[1].header("x-transfer-offset"), "0");
    EXPECT_FALSE(all[1].has("range"));
  }
  // Refused from 0 too: the status is the message.
  ServedFile closed{content};
  closed.misbehave = [](const RawRequest&) -> std::optional<RawResponse> { return RawResponse::of(409, {}, ""); };
  serve(closed);
  const RemoteDownloadPartial refused(dir / "refused", "src");
  refused.prepare(5000, std::string("\"v1\""));
  writeFile(refused.file(), content.substr(0, 700));
  EXPECT_EQ(failure<LanConnectionFailure>(refused, 5000), "对端返回 HTTP 409");
}

TEST_F(LanFileDownloadTest, BrokenBodiesFailWithTheirMessages) {
  const std::string content = pattern(3000, 19);
  limits.idle = 300ms;
  struct Case {
    const char* name;
    std::function<RawResponse()> response;
    std::string message;
  } cases[] = {
      {"ends early",
       [&] {
         RawResponse r = RawResponse::of(200, {"ETag: \"v1\""}, content);
         r.sendOnly = r.bytes.size() - 100;
         return r;
       },
       "下载未完整接收"},
      {"longer than announced (chunked)",
       [&] {
         const std::string body = content + "!";
         RawResponse r;
         r.bytes = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   (std::stringstream() << std::hex << body.size()).str() + "\r\n" + body + "\r\n0\r\n\r\n";
         return r;
       },
       "下载内容超过声明大小"},
      {"stalls",
       [&] {
         RawResponse r = RawResponse::of(200, {"ETag: \"v1\""}, content);
         r.sendOnly = r.bytes.size() - 100;
         r.stall = true;
         return r;
       },
       "连接或读取超时"},
      {"another status", [&] { return RawResponse::of(503, {}, ""); }, "对端返回 HTTP 503"},
  };
  for (const Case& c : cases) {
    ServedFile broken{content};
    broken.misbehave = [&c](const RawRequest&) -> std::optional<RawResponse> { return c.response(); };
    serve(broken);
    std::string message;
    if (std::string(c.name) == "longer than announced (chunked)") {
      message = failure<RemoteFileIntegrityFailure>(partial(c.name), 3000);
    } else {
      message = failure<LanConnectionFailure>(partial(c.name), 3000);
    }
    EXPECT_EQ(message, c.message) << c.name;
    server.reset();  // releases a stalled connection
  }
}

TEST_F(LanFileDownloadTest, AClosedPortIsAConnectFailureAndBadAddressesNeverStart) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  LanFileDownload client(limits);
  const QString closed = QStringLiteral("http://127.0.0.1:%1/files?ticket=t").arg(ntohs(address.sin_port));
  try {
    awaitTask(client.run(closed, partial(), 10, cancel, {}), 20'000);
    FAIL() << "no failure";
  } catch (const LanConnectFailure& failure) {
    EXPECT_STREQ(failure.what(), "局域网连接被拒绝或不可达");
  }

  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"http://192.168.1.2:8080/files?ticket=a", true},
      {"https://host/files", true},
      {"ftp://host/files", false},
      {"http://user:pw@host/files", false},
      {"http://host/files#part", false},
      {"http:///files", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    bool accepted = true;
    try {
      lanUri(QString::fromUtf8(c.text));
    } catch (const LanConnectionFailure& failure) {
      accepted = false;
      EXPECT_STREQ(failure.what(), "传输地址不可用");
    }
    EXPECT_EQ(accepted, c.accepted) << c.text;
  }
}

TEST_F(LanFileDownloadTest, CancellingAStalledDownloadEndsItPromptly) {
  const std::string content = pattern(3000, 23);
  ServedFile stalling{content};
  stalling.misbehave = [&](const RawRequest&) -> std::optional<RawResponse> {
    RawResponse r = RawResponse::of(200, {"ETag: \"v1\""}, content);
    r.sendOnly = r.bytes.size() - 1000;
    r.stall = true;
    return r;
  };
  serve(stalling);
  LanFileDownload client(limits);
  bool ended = false;
  std::exception_ptr outcome;
  // A named closure: the coroutine refers to its captures while it runs.
  auto body = [&]() -> QCoro::Task<void> {
    try {
      co_await client.run(QString::fromStdString(url()), partial(), 3000, cancel, {});
    } catch (...) {
      outcome = std::current_exception();
    }
    ended = true;
  };
  auto running = body();
  ASSERT_TRUE(testing_support::spinUntil([&] { return server->requests().size() == 1; }, 10'000));
  cancel->cancel();
  ASSERT_TRUE(testing_support::spinUntil([&] { return ended; }, 10'000));
  EXPECT_THROW(std::rethrow_exception(outcome), RemoteFileCancelled);
  server.reset();  // its script refers to this test's locals
}

}  // namespace
}  // namespace velmora
