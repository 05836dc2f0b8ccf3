// The LAN file server over real HTTP on 127.0.0.1: tickets minted like the service does, real
// files in a temporary share, a real HTTP client and raw sockets for clients that stall.
#include "application/lan/lan_file_server.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#include "common/temp_dir.h"
#include "core/async.h"
#include "files/archive_chunk_source.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_archive_codec.h"
#include "qt_test_support.h"
#include "sync/sharing/computer_manifest_scanner.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/raw_http_client.h"
#include "transport/http/http_server.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

using test_tickets::kKey;

std::string seededBytes(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  unsigned x = seed;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void sparseFile(const fs::path& path, std::int64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

QByteArray jpegOf(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return bytes;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  QByteArray body;
  bool networkError = false;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

using raw_http::RawClient;

std::string statusLine(const std::string& received) { return received.substr(0, received.find("\r\n")); }
std::size_t bodyBytes(const std::string& received) {
  const auto end = received.find("\r\n\r\n");
  return end == std::string::npos ? 0 : received.size() - end - 4;
}
constexpr int kSmallReceiveBuffer = 32 * 1024;

class LanFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share = dir.path() / "share";
    small = seededBytes(5000);
    writeBytes(share / "docs/a.txt", small);
    writeBytes(share / "docs/b.txt", "other");
    writeBytes(share / "empty.bin", "");
    writeBytes(share / "clip.mp4", seededBytes(700'000, 3));
    writeBytes(share / "photos/cat.jpg", "not really a jpeg");
    writeBytes(share / "photos/notes.txt", "text");
    folders = {folder("f1", share)};
    key = QString::fromStdString(kKey);
    makeServer();
  }

  void TearDown() override {
    if (uploadGate) uploadGate->complete();
    if (thumbnailGate) thumbnailGate->complete();
    awaitTask(server->dispose());
  }

  static SharedFolder folder(const QString& id, const fs::path& path, SharedEntryKind kind = SharedEntryKind::folder) {
    SharedFolder f;
    f.localId = id;
    f.name = QString::fromStdString(path.filename().string());
    f.path = QString::fromStdString(path.string());
    f.entryKind = kind;
    return f;
  }

  void makeServer() {
    LanFileServer::Collaborators c;
    c.servedFolders = [this] { return folders; };
    c.observer = &observer;
    c.lanKey = [this] { return key; };
    c.thumbnails = [this](QString folderId, QString path,
                          SharedThumbnailRevision expected) -> QCoro::Task<std::optional<QByteArray>> {
      thumbnailAsks.push_back(folderId + ":" + path + ":" + QString::number(expected.bytes));
      if (thumbnailGate) {
        Completer<> gate = *thumbnailGate;
        co_await gate;
      }
      if (restartDuringThumbnail) key = QStringLiteral("fedcba9876543210fedcba9876543210");
      std::optional<QByteArray> answer = thumbnail;
      co_return answer;
    };
    c.uploads = [this](HttpRequest&, HttpResponse& response, LanUploadTicketClaims claims) -> QCoro::Task<void> {
      uploadTasks.push_back(claims.taskId);
      if (uploadGate) {
        Completer<> gate = *uploadGate;
        co_await gate;
      }
      co_await replyEmpty(response, 204);
    };
    c.selector = &selector;
    c.clock = &clock;
    c.bindAddress = QHostAddress::LocalHost;
    server = std::make_unique<LanFileServer>(std::move(c));
    baseUrl = awaitTask(server->start());
    port = server->port();
    ASSERT_NE(port, 0);
  }

  std::int64_t nowMs() const { return clock.now().toMSecsSinceEpoch(); }
  std::string fileTicket(const std::string& path, const std::string& folderId = "f1", std::int64_t life = 60'000,
                         const std::string& signingKey = kKey) const {
    return test_tickets::mint({{"folder", folderId}, {"path", path}, {"exp", nowMs() + life}}, signingKey);
  }
  std::string archiveTicket(const std::string& prefix, std::int64_t maxBytes = 1LL << 34) const {
    return test_tickets::mint({{"v", 1},
                               {"mode", "read"},
                               {"folder_local_id", "f1"},
                               {"prefix", prefix},
                               {"max_files", 1000},
                               {"max_depth", 8},
                               {"max_bytes", maxBytes},
                               {"exp", nowMs() + 60'000}},
                              kKey);
  }
  std::string thumbnailTicket(const std::string& prefix) const {
    return test_tickets::mint(
        {{"v", 1}, {"mode", "thumbnail"}, {"folder_local_id", "f1"}, {"prefix", prefix}, {"exp", nowMs() + 60'000}},
        kKey);
  }
  std::string uploadTicket(int task) const {
    return test_tickets::mint({{"task_id", task},
                               {"folder_local_id", "f1"},
                               {"destination_path", "in"},
                               {"file_name", "a.bin"},
                               {"file_size", 10},
                               {"conflict_policy", "rename"},
                               {"exp", nowMs() + 60'000},
                               {"sender_name", "Phone"}},
                              kKey);
  }
  static std::string q(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
  }
  std::string filesTarget(const std::string& path) const { return "/files?ticket=" + q(fileTicket(path)); }

  Reply fetch(const QByteArray& method, const std::string& target,
              const std::vector<std::pair<QByteArray, QByteArray>>& headers = {}) {
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromStdString(target)));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    QNetworkReply* reply = method == "HEAD" ? nam.head(request) : nam.sendCustomRequest(request, method);
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }, 15000));
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs())
      out.headers[name.toLower().toStdString()] = value.toStdString();
    out.body = reply->readAll();
    out.networkError = reply->error() != QNetworkReply::NoError && out.status == 0;
    reply->deleteLater();
    return out;
  }

  std::optional<TransferObservation> observed(const QString& id) const {
    for (const auto& o : observer.active())
      if (o.id == id) return o;
    for (const auto& o : observer.completed())
      if (o.id == id) return o;
    return std::nullopt;
  }

  TempDir dir;
  fs::path share;
  std::string small;
  std::vector<SharedFolder> folders;
  QString key;
  ManualClock clock;
  TransferObserver observer{&clock};
  LanInterfaceSelector selector{[] {
                                  return std::vector<LanSystemInterface>{{"eth0", 2, {"192.168.1.20"}}};
                                },
                                [] { return std::map<QString, LanAdapterFacts>{}; }, &clock};
  std::optional<QByteArray> thumbnail;
  std::optional<Completer<>> thumbnailGate;
  bool restartDuringThumbnail = false;
  QStringList thumbnailAsks;
  std::optional<Completer<>> uploadGate;
  std::vector<std::int64_t> uploadTasks;
  std::unique_ptr<LanFileServer> server;
  QString baseUrl;
  std::uint16_t port = 0;
  QNetworkAccessManager nam;
};

TEST_F(LanFileServerTest, TicketsAreCheckedBeforeAnyFileAccess) {
  const std::string valid = fileTicket("docs/a.txt");
  const std::string payload = valid.substr(0, valid.find('.'));
  struct Case {
    const char* name;
    std::string ticket;
    int status;
  } cases[] = {
      {"valid", valid, 200},
      {"missing", "", 401},
      {"expired", fileTicket("docs/a.txt", "f1", -1), 401},
      {"signed with another key", fileTicket("docs/a.txt", "f1", 60'000, "fedcba9876543210fedcba9876543210"), 401},
      {"mac one byte short", payload + "." + test_tickets::signature(kKey, payload, 31), 401},
      {"over-long", std::string(20'000, 'a') + "." + test_tickets::signature(kKey, std::string(20'000, 'a')), 401},
      {"path claim not a text", test_tickets::mint({{"folder", "f1"}, {"path", 5}, {"exp", nowMs() + 60'000}}, kKey),
       401},
      {"expiry not a number", test_tickets::mint({{"folder", "f1"}, {"path", "docs/a.txt"}, {"exp", "soon"}}, kKey),
       401},
      // A bad ticket for a file that does not exist is still refused as a ticket.
      {"forged for a missing file", fileTicket("nope.txt", "f1", -1), 401},
      {"folder not served", fileTicket("docs/a.txt", "f2"), 404},
      {"file missing", fileTicket("docs/none.txt"), 404},
      {"climbing out of the share", fileTicket("../outside.txt"), 404},
      {"hidden component", fileTicket(".git/config"), 404},
      // The file system would read the path only up to the NUL: docs/a.txt.
      {"NUL in the path claim", fileTicket(std::string("docs/a.txt\0.jpg", 15)), 401},
  };
  writeBytes(dir.path() / "outside.txt", "secret");
  for (const Case& c : cases) {
    const Reply reply = fetch("GET", "/files?ticket=" + q(c.ticket));
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(reply.body.isEmpty()) << c.name;
    }
  }
  const Reply noKey = [&] {
    key.clear();
    return fetch("GET", "/files?ticket=" + q(valid));
  }();
  EXPECT_EQ(noKey.status, 401) << "sharing stopped";
}

// Raw requests as other clients send them, checked against the HTTP/1.1 rules.
TEST_F(LanFileServerTest, TheFileRouteFollowsTheHttpRulesForRawClients) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const std::string target = filesTarget("docs/a.txt");
  RawClient client(port);
  // Absolute-form, as a client configured with a proxy would send it.
  ASSERT_TRUE(client.send("GET http://" + authority + target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  std::optional<raw_http::Reply> whole = client.reply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == small);
  EXPECT_EQ(whole->header("date"), "Fri, 15 Jan 2027 08:00:00 GMT");
  const std::string etag = whole->header("etag").value_or("");
  ASSERT_FALSE(etag.empty());
  // A 304 carries no length (it would have to be the whole file's).
  ASSERT_TRUE(
      client.send("GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nIf-None-Match: " + etag + "\r\n\r\n"));
  std::optional<raw_http::Reply> notModified = client.reply();
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_FALSE(notModified->header("content-length"));
  EXPECT_EQ(notModified->header("etag"), etag);
  EXPECT_TRUE(notModified->header("date"));
  // The connection is still in step: the next reply follows exactly.
  ASSERT_TRUE(client.send("HEAD " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  std::optional<raw_http::Reply> head = client.reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "5000");
  EXPECT_TRUE(client.buffer.empty());
  // No Host on HTTP/1.1.
  RawClient hostless(port);
  ASSERT_TRUE(hostless.send("GET " + target + " HTTP/1.1\r\n\r\n"));
  std::optional<raw_http::Reply> refused = hostless.reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(observer.active().empty());
}

// One host on the network that opens connections and says nothing must not lock out the others:
// it gets its share of the connections, and those it holds silently go back soon.
TEST_F(LanFileServerTest, ASilentFloodFromOneHostLeavesDownloadsFromOthersGoing) {
  const std::string big = seededBytes(8 * 1024 * 1024, 13);
  writeBytes(share / "big.bin", big);
  RawClient running(port, kSmallReceiveBuffer);  // read only at the end
  ASSERT_TRUE(running.send("GET " + filesTarget("big.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(spinUntil([&] { return !observer.active().empty(); }));

  // Opened a batch at a time, each batch taken or refused before the next, so that the listen
  // queue never overflows (the kernel would retry on its own clock).
  std::vector<std::unique_ptr<RawClient>> flood;
  const auto floodEnded = [&] {
    return static_cast<int>(std::count_if(flood.begin(), flood.end(), [](auto& socket) { return socket->endedNow(); }));
  };
  while (flood.size() < 300) {
    for (int i = 0; i < 20; ++i) {
      flood.push_back(
          std::make_unique<RawClient>(port, RawClient::Options{.source = "127.0.0.2", .waitConnected = false}));
      ASSERT_TRUE(flood.back()->connected()) << std::strerror(flood.back()->connectError());
    }
    ASSERT_TRUE(spinUntil([&] { return server->connections() + floodEnded() == 1 + static_cast<int>(flood.size()); }));
  }
  // The running download and the flooding host's share.
  EXPECT_EQ(server->connections(), 1 + HttpServerLimits().maxConnectionsPerPeer);

  int succeeded = 0;
  for (int i = 0; i < 80; ++i) {
    RawClient download(port);
    if (!download.send("GET " + filesTarget("docs/a.txt") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
      continue;
    }
    const std::optional<raw_http::Reply> reply = download.reply();
    if (reply && reply->status == 200 && reply->body == small) ++succeeded;
  }
  EXPECT_EQ(succeeded, 80);

  // The download that was running when the flood began went on.
  std::optional<raw_http::Reply> rest = running.reply(false, 30000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200);
  EXPECT_TRUE(rest->body == big);

  // The silent ones are cut a few seconds after they came.
  clock.advance(HttpServerLimits().firstHeadTimeout);
  EXPECT_TRUE(spinUntil([&] { return floodEnded() == static_cast<int>(flood.size()); }));
}

// Hosts without a ticket that fill every slot with keep-alive connections after one 404 each
// lock nobody out: a ticket holder takes the slot of the longest idle one at once (no time
// passes on the server's clock), and connections without a ticket keep only a short wait.
TEST_F(LanFileServerTest, AKeepAliveFloodWithoutTicketsLocksNoTicketHolderOut) {
  const HttpServerLimits limits = LanFileServer::serverLimits();
  ASSERT_EQ(limits.maxConnections, 4 * limits.maxConnectionsPerPeer);
  const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<RawClient>> flood;
  for (const std::string& host : hosts) {
    for (int i = 0; i < limits.maxConnectionsPerPeer; ++i) {
      flood.push_back(std::make_unique<RawClient>(port, RawClient::Options{.source = host.c_str()}));
      ASSERT_TRUE(flood.back()->send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::optional<raw_http::Reply> reply = flood.back()->reply();
      ASSERT_TRUE(reply) << host << " " << i;
      ASSERT_EQ(reply->status, 404);
    }
  }
  ASSERT_EQ(server->connections(), limits.maxConnections);
  const auto floodEnded = [&] {
    return static_cast<int>(std::count_if(flood.begin(), flood.end(), [](auto& socket) { return socket->endedNow(); }));
  };
  const QDateTime before = clock.now();

  RawClient holder(port, RawClient::Options{.source = "127.0.0.6"});
  ASSERT_TRUE(holder.send("GET " + filesTarget("docs/a.txt") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<raw_http::Reply> served = holder.reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(served->body == small);
  EXPECT_EQ(clock.now(), before);
  // The first of the flood made room for it.
  EXPECT_TRUE(flood.front()->waitEnded());
  EXPECT_EQ(floodEnded(), 1);
  EXPECT_EQ(server->connections(), limits.maxConnections);

  // A flooding host that renews its connections gains nothing: each newcomer only closes the
  // longest idle connection of the flood.
  RawClient renewed(port, RawClient::Options{.source = "127.0.0.2"});
  ASSERT_TRUE(renewed.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(renewed.reply());
  EXPECT_TRUE(flood[1]->waitEnded());
  EXPECT_EQ(floodEnded(), 2);

  // Without a ticket a connection waits a few seconds between requests, with one a minute.
  clock.advance(LanFileServer::kUntrustedIdle);
  EXPECT_TRUE(spinUntil([&] { return floodEnded() == static_cast<int>(flood.size()) && renewed.endedNow(); }));
  EXPECT_FALSE(holder.endedNow());
  EXPECT_EQ(server->connections(), 1);
  ASSERT_TRUE(holder.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<raw_http::Reply> again = holder.reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST_F(LanFileServerTest, HeadAnswersHeadersWithoutBodyOrTransfer) {
  const Reply reply = fetch("HEAD", filesTarget("docs/a.txt"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), "5000");
  EXPECT_EQ(reply.header("accept-ranges"), "bytes");
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("cache-control"), "private, no-store");
  EXPECT_EQ(reply.header("content-disposition"), "inline; filename=\"a.txt\"");
  EXPECT_TRUE(QRegularExpression("^\"5000-[0-9]+\"$").match(QString::fromStdString(reply.header("etag"))).hasMatch())
      << reply.header("etag");
  EXPECT_TRUE(reply.body.isEmpty());
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
}

TEST_F(LanFileServerTest, RangesPreconditionsAndMethods) {
  const std::string etag = fetch("HEAD", filesTarget("docs/a.txt")).header("etag");
  struct Case {
    const char* name;
    QByteArray method;
    std::string path;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int status;
    std::string contentRange;
    std::string body;  // "*" whole small file
  } cases[] = {
      {"whole file", "GET", "docs/a.txt", {}, 200, "", "*"},
      {"open end", "GET", "docs/a.txt", {{"range", "bytes=0-"}}, 206, "bytes 0-4999/5000", "*"},
      {"middle", "GET", "docs/a.txt", {{"range", "bytes=10-19"}}, 206, "bytes 10-19/5000", small.substr(10, 10)},
      {"suffix", "GET", "docs/a.txt", {{"range", "bytes=-5"}}, 206, "bytes 4995-4999/5000", small.substr(4995)},
      {"two ranges", "GET", "docs/a.txt", {{"range", "bytes=0-1,3-4"}}, 416, "bytes */5000", ""},
      {"past the end", "GET", "docs/a.txt", {{"range", "bytes=6000-"}}, 416, "bytes */5000", ""},
      {"stale if-range sends all",
       "GET",
       "docs/a.txt",
       {{"range", "bytes=0-9"}, {"if-range", "\"1-2\""}},
       200,
       "",
       "*"},
      {"current if-range keeps the range",
       "GET",
       "docs/a.txt",
       {{"range", "bytes=0-9"}, {"if-range", QByteArray::fromStdString(etag)}},
       206,
       "bytes 0-9/5000",
       small.substr(0, 10)},
      {"empty file with range", "GET", "empty.bin", {{"range", "bytes=0-"}}, 416, "bytes */0", ""},
      {"empty file", "GET", "empty.bin", {}, 200, "", ""},
      {"if-none-match", "GET", "docs/a.txt", {{"if-none-match", QByteArray::fromStdString(etag)}}, 304, "", ""},
      {"if-match mismatch", "GET", "docs/a.txt", {{"if-match", "\"0-0\""}}, 412, "", ""},
      {"if-match star", "GET", "docs/a.txt", {{"if-match", "*"}}, 200, "", "*"},
  };
  for (const Case& c : cases) {
    const Reply reply = fetch(c.method, filesTarget(c.path), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("content-range"), c.contentRange) << c.name;
    const std::string expected = c.body == "*" ? small : c.body;
    EXPECT_EQ(reply.body.toStdString(), expected) << c.name;
  }

  const Reply post = fetch("POST", filesTarget("docs/a.txt"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  EXPECT_EQ(fetch("GET", "/files/?ticket=" + q(fileTicket("docs/a.txt"))).status, 404);
  EXPECT_EQ(fetch("GET", "/Files?ticket=" + q(fileTicket("docs/a.txt"))).status, 404);
  EXPECT_EQ(fetch("GET", "/").status, 404);
}

// Each refusal sends the headers it has earned by then: none before the file is known, the
// file's own once its tag is worked out, and the size beside an unsatisfiable range.
TEST_F(LanFileServerTest, RefusalsCarryTheHeadersOfTheirStep) {
  using Headers = std::vector<std::pair<QByteArray, QByteArray>>;
  const Headers media = {{"x-velmora-media-range", "1"}};
  const std::string etag = fetch("HEAD", filesTarget("docs/a.txt")).header("etag");
  const std::string mediaTag = fetch("HEAD", filesTarget("clip.mp4"), media).header("etag");
  const auto fileHeaders = [](const std::string& tag, const std::string& type, const std::string& name) {
    return std::map<std::string, std::string>{{"etag", tag},
                                              {"accept-ranges", "bytes"},
                                              {"cache-control", "private, no-store"},
                                              {"content-type", type},
                                              {"content-disposition", "inline; filename=\"" + name + "\""}};
  };
  const auto text = fileHeaders(etag, "text/plain; charset=utf-8", "a.txt");
  const auto clip = fileHeaders(mediaTag, "video/mp4", "clip.mp4");
  const auto with = [](std::map<std::string, std::string> headers, const std::string& name, const std::string& value) {
    headers[name] = value;
    return headers;
  };
  const auto joined = [](Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    QByteArray method;
    std::string target;
    Headers headers;
    int status;
    std::map<std::string, std::string> expected;  // every other checked header absent
  } cases[] = {
      {"method", "POST", filesTarget("docs/a.txt"), {}, 405, {{"allow", "GET, HEAD"}}},
      {"ticket", "GET", "/files?ticket=forged", {}, 401, {}},
      {"folder", "GET", "/files?ticket=" + q(fileTicket("docs/a.txt", "f2")), {}, 404, {}},
      {"file", "GET", filesTarget("docs/none.txt"), {}, 404, {}},
      {"if-match", "GET", filesTarget("docs/a.txt"), {{"if-match", "\"0-0\""}}, 412, text},
      {"if-none-match",
       "GET",
       filesTarget("docs/a.txt"),
       {{"if-none-match", QByteArray::fromStdString(etag)}},
       304,
       text},
      {"range",
       "GET",
       filesTarget("docs/a.txt"),
       {{"range", "bytes=6000-"}},
       416,
       with(text, "content-range", "bytes */5000")},
      {"session",
       "GET",
       filesTarget("docs/a.txt"),
       {{"range", "bytes=0-9"}, {"X-Transfer-Session", "not-a-uuid"}},
       400,
       text},
      {"media without range", "GET", filesTarget("clip.mp4"), media, 416,
       with(clip, "content-range", "bytes */700000")},
      {"media if-match", "GET", filesTarget("clip.mp4"),
       joined(media, {{"range", "bytes=0-9"}, {"if-match", "\"0-0\""}}), 412, clip},
  };
  const char* checked[] = {"allow",        "etag",          "accept-ranges",      "cache-control",
                           "content-type", "content-range", "content-disposition"};
  for (const Case& c : cases) {
    const Reply reply = fetch(c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.body.isEmpty()) << c.name;
    for (const char* name : checked) {
      const auto it = c.expected.find(name);
      EXPECT_EQ(reply.has(name), it != c.expected.end()) << c.name << ": " << name;
      EXPECT_EQ(reply.header(name), it == c.expected.end() ? "" : it->second) << c.name << ": " << name;
    }
  }
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
}

TEST_F(LanFileServerTest, MediaRangesAreSmallVerifiedAndUnreported) {
  const std::vector<std::pair<QByteArray, QByteArray>> media = {{"x-velmora-media-range", "1"}};
  const std::string clip = seededBytes(700'000, 3);
  EXPECT_EQ(fetch("GET", filesTarget("clip.mp4"), media).status, 416);
  auto over = media;
  over.push_back({"range", "bytes=0-599999"});
  const Reply tooLong = fetch("GET", filesTarget("clip.mp4"), over);
  EXPECT_EQ(tooLong.status, 416);
  EXPECT_EQ(tooLong.header("content-range"), "bytes */700000");
  const Reply head = fetch("HEAD", filesTarget("clip.mp4"), media);
  EXPECT_EQ(head.status, 200);
  // The media tag adds the file's identity to size and time.
  EXPECT_TRUE(QRegularExpression("^\"700000-[0-9]+-[0-9a-f]{64}\"$")
                  .match(QString::fromStdString(head.header("etag")))
                  .hasMatch())
      << head.header("etag");
  auto ranged = media;
  ranged.push_back({"range", "bytes=100000-100099"});
  const Reply part = fetch("GET", filesTarget("clip.mp4"), ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.toStdString(), clip.substr(100000, 100));
  EXPECT_EQ(part.header("content-type"), "video/mp4");
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
}

// A media read is read before the tag's checks: its bytes go out only while the file is the
// one the client's tag names, whatever happened to it since that tag was given.
TEST_F(LanFileServerTest, MediaRangesAnswerOnlyTheFileOfTheClientsTag) {
  const fs::path clipPath = share / "clip.mp4";
  const std::string clip = seededBytes(700'000, 3);
  const std::vector<std::pair<QByteArray, QByteArray>> media = {{"x-velmora-media-range", "1"}};
  const auto ranged = [&](const QByteArray& tag, std::vector<std::pair<QByteArray, QByteArray>> more = {}) {
    auto headers = media;
    headers.push_back({"range", "bytes=524288-699999"});
    headers.push_back({"if-match", tag});
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  const auto keepTime = [&](const std::function<void()>& change) {
    const auto modified = fs::last_write_time(clipPath);
    change();
    fs::last_write_time(clipPath, modified);  // size and time alike: only the identity tells
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    int status;
  } cases[] = {
      {"unchanged", [] {}, 206},
      {"rewritten in place", [&] { keepTime([&] { writeBytes(clipPath, seededBytes(700'000, 4)); }); }, 412},
      {"replaced under its name",
       [&] {
         keepTime([&] {
           writeBytes(share / "next.mp4", seededBytes(700'000, 4));
           fs::rename(share / "next.mp4", clipPath);
         });
       },
       412},
      {"given a second name", [&] { fs::create_hard_link(clipPath, share / "again.mp4"); }, 404},
  };
  for (const Case& c : cases) {
    fs::remove(share / "again.mp4");
    writeBytes(clipPath, clip);
    const Reply head = fetch("HEAD", filesTarget("clip.mp4"), media);
    ASSERT_EQ(head.status, 200) << c.name;
    const QByteArray tag = QByteArray::fromStdString(head.header("etag"));
    c.change();
    const Reply part = fetch("GET", filesTarget("clip.mp4"), ranged(tag));
    EXPECT_EQ(part.status, c.status) << c.name;
    if (c.status == 206) {
      EXPECT_EQ(part.header("etag"), tag.toStdString()) << c.name;
      EXPECT_EQ(part.header("content-range"), "bytes 524288-699999/700000") << c.name;
      EXPECT_TRUE(part.body.toStdString() == clip.substr(524288)) << c.name;
    } else {
      EXPECT_TRUE(part.body.isEmpty()) << c.name;
    }
  }
  fs::remove(share / "again.mp4");
  writeBytes(clipPath, clip);
  const QByteArray tag = QByteArray::fromStdString(fetch("HEAD", filesTarget("clip.mp4"), media).header("etag"));
  // The range of an If-Range of another tag is not served: media reads are ranges only.
  EXPECT_EQ(fetch("GET", filesTarget("clip.mp4"), ranged(tag, {{"if-range", "\"other\""}})).status, 416);
  EXPECT_EQ(fetch("GET", filesTarget("clip.mp4"), ranged(tag, {{"if-range", tag}})).status, 206);
  EXPECT_EQ(fetch("GET", filesTarget("clip.mp4"), ranged("\"0-0\"")).status, 412);
  EXPECT_EQ(fetch("GET", filesTarget("clip.mp4"), ranged(tag, {{"if-none-match", tag}})).status, 304);
  const Reply any = fetch("GET", filesTarget("clip.mp4"), ranged("*"));
  EXPECT_EQ(any.status, 206);
  EXPECT_TRUE(any.body.toStdString() == clip.substr(524288));
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
}

TEST_F(LanFileServerTest, PlainTransferIsReportedWithItsBytes) {
  const std::string big = seededBytes(3 * 1024 * 1024 + 17, 11);
  writeBytes(share / "big.bin", big);
  const Reply reply = fetch("GET", filesTarget("big.bin"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), static_cast<qsizetype>(big.size()));
  EXPECT_TRUE(reply.body.toStdString() == big);
  ASSERT_EQ(observer.completed().size(), 1u);
  const TransferObservation& done = observer.completed()[0];
  EXPECT_EQ(done.phase, TransferPhase::ready);
  EXPECT_EQ(done.fileName, "big.bin");
  EXPECT_EQ(done.totalBytes, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(done.transferredBytes, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(done.lanEndpoint, "127.0.0.1");
  EXPECT_TRUE(done.id.startsWith("lan-"));
}

TEST_F(LanFileServerTest, FourRangesOfOneDownloadSessionAreOneTransfer) {
  const std::int64_t size = 4 * 1024 * 1024;
  const std::string big = seededBytes(static_cast<std::size_t>(size), 5);
  writeBytes(share / "movie.bin", big);
  const std::string target = filesTarget("movie.bin");
  const QByteArray session = "3f2b8c1e-9a4d-4e2f-8b1a-0c9d8e7f6a5b";
  std::vector<QNetworkReply*> replies;
  for (int i = 0; i < 4; ++i) {
    const std::int64_t start = i * size / 4;
    const std::int64_t end = (i + 1) * size / 4 - 1;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromStdString(target)));
    request.setRawHeader("range", QStringLiteral("bytes=%1-%2").arg(start).arg(end).toUtf8());
    request.setRawHeader("X-Transfer-Session", session);
    request.setRawHeader("X-Transfer-Offset", "0");
    replies.push_back(nam.get(request));
  }
  ASSERT_TRUE(spinUntil(
      [&] { return std::all_of(replies.begin(), replies.end(), [](auto* r) { return r->isFinished(); }); }, 15000));
  std::string joined;
  for (QNetworkReply* reply : replies) {
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
    joined += reply->readAll().toStdString();
    reply->deleteLater();
  }
  EXPECT_TRUE(joined == big);
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::ready);
  EXPECT_EQ(observer.completed()[0].totalBytes, size);
  EXPECT_TRUE(observer.active().empty());
  EXPECT_EQ(server->downloadSessions(), 1u);

  // A bad session id is refused before anything is sent.
  EXPECT_EQ(fetch("GET", target, {{"range", "bytes=0-9"}, {"X-Transfer-Session", "not-a-uuid"}}).status, 400);
}

TEST_F(LanFileServerTest, CancelledTransferStopsAtTheNextBlock) {
  sparseFile(share / "large.bin", 64 * 1024 * 1024);
  RawClient client(port, kSmallReceiveBuffer);
  ASSERT_TRUE(client.connected());
  client.send("GET " + filesTarget("large.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(spinUntil([&] { return !observer.active().empty(); }));
  const QString id = observer.active()[0].id;
  observer.requestCancel(id);
  ASSERT_TRUE(client.waitEnded(10000));
  EXPECT_LT(bodyBytes(client.buffer), 32u * 1024 * 1024);
  const auto entry = observed(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->phase, TransferPhase::cancelled);
  EXPECT_TRUE(spinUntil([&] { return server->requestsInFlight() == 0; }));
}

TEST_F(LanFileServerTest, FileChangedDuringTransferFailsIt) {
  const std::string big = seededBytes(8 * 1024 * 1024, 9);
  writeBytes(share / "changing.bin", big);
  RawClient client(port, kSmallReceiveBuffer);
  client.send("GET " + filesTarget("changing.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(spinUntil([&] { return !observer.active().empty(); }));
  const QString id = observer.active()[0].id;
  {
    std::fstream file(share / "changing.bin", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(100);
    file.write("changed", 7);
  }
  ASSERT_TRUE(client.waitEnded(10000));
  EXPECT_LT(bodyBytes(client.buffer), big.size());
  const auto entry = observed(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->phase, TransferPhase::failed);
  EXPECT_EQ(entry->message, "局域网连接已中断");
}

TEST_F(LanFileServerTest, AFileThatShrinksOrAPeerThatLeavesMidSendFailsTheTransfer) {
  constexpr std::int64_t kSize = 64 * 1024 * 1024;
  struct Case {
    const char* name;
    bool truncate;  // else the client closes
  };
  for (const Case& c : {Case{"the file is truncated", true}, Case{"the client closes", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = share / "shrinking.bin";
    sparseFile(path, kSize);
    RawClient client(port, kSmallReceiveBuffer);
    client.send("GET " + filesTarget("shrinking.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] {
      client.pull();
      return !observer.active().empty() && bodyBytes(client.buffer) > 0;
    }));
    const QString id = observer.active()[0].id;
    if (c.truncate) {
      fs::resize_file(path, 1024 * 1024);
      ASSERT_TRUE(client.waitEnded(20000));
      EXPECT_LT(bodyBytes(client.buffer), static_cast<std::size_t>(kSize));
    } else {
      client.closeNow();
    }
    ASSERT_TRUE(spinUntil([&] { return observed(id) && isTerminal(observed(id)->phase); }, 20000));
    EXPECT_EQ(observed(id)->phase, TransferPhase::failed);
    EXPECT_EQ(observed(id)->message, "局域网连接已中断");
    EXPECT_TRUE(spinUntil([&] { return server->requestsInFlight() == 0; }));
  }
}

TEST_F(LanFileServerTest, RequestsOverTheInFlightLimitGet429WithoutTicketCheck) {
  uploadGate.emplace();
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < LanFileServer::kMaxInFlight; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port, kSmallReceiveBuffer));
    waiting.back()->send("POST /uploads?ticket=" + q(uploadTicket(i + 1)) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  }
  ASSERT_TRUE(spinUntil([&] { return uploadTasks.size() == static_cast<std::size_t>(LanFileServer::kMaxInFlight); }));
  EXPECT_EQ(fetch("GET", "/files?ticket=forged").status, 429);
  uploadGate->complete();
  for (auto& client : waiting) {
    ASSERT_TRUE(spinUntil([&] {
      client->pull();
      return client->buffer.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(statusLine(client->buffer), "HTTP/1.1 204 No Content");
  }
  EXPECT_EQ(fetch("GET", "/files?ticket=forged").status, 401);
  // Upload tickets are verified too.
  EXPECT_EQ(fetch("POST", "/uploads?ticket=" + q(fileTicket("docs/a.txt"))).status, 401);
}

TEST_F(LanFileServerTest, ThumbnailsFollowTicketAndFileRules) {
  thumbnail = jpegOf(240, 135);
  const std::string ticket = thumbnailTicket("photos");
  const auto target = [&](const std::string& path, const std::string& size = "240",
                          const std::string& mtime = "2026-12-01T10:00:00.000Z") {
    return "/thumbnail?ticket=" + q(ticket) + "&path=" + q(path) + "&size=" + size + "&bytes=17&mtime=" + q(mtime);
  };
  const Reply ok = fetch("GET", target("photos/cat.jpg"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "image/jpeg");
  EXPECT_EQ(ok.header("cache-control"), "private, no-store");
  EXPECT_EQ(ok.body, *thumbnail);
  EXPECT_EQ(thumbnailAsks.value(0), "f1:photos/cat.jpg:17");

  EXPECT_EQ(fetch("GET", target("photos/cat.jpg", "120")).status, 404);
  EXPECT_EQ(fetch("GET", target("photos/notes.txt")).status, 404) << "not an image or video";
  EXPECT_EQ(fetch("GET", target("docs/cat.jpg")).status, 404) << "outside the ticket's folder";
  EXPECT_EQ(fetch("GET", target("photos/cat.jpg", "240", "yesterday")).status, 404);
  const Reply post = fetch("POST", "/thumbnail");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET");
  EXPECT_EQ(
      fetch("GET", "/thumbnail?ticket=forged&path=photos/cat.jpg&size=240&bytes=1&mtime=2026-12-01T10:00:00Z").status,
      401);

  thumbnail = jpegOf(480, 270);  // too large to be a thumbnail
  EXPECT_EQ(fetch("GET", target("photos/cat.jpg")).status, 404);
  thumbnail.reset();
  EXPECT_EQ(fetch("GET", target("photos/cat.jpg")).status, 404);

  thumbnail = jpegOf(100, 100);
  restartDuringThumbnail = true;
  EXPECT_EQ(fetch("GET", target("photos/cat.jpg")).status, 404) << "sharing restarted while it was made";
}

TEST_F(LanFileServerTest, FifthThumbnailAtOnceGets429) {
  thumbnail = jpegOf(100, 100);
  thumbnailGate.emplace();
  const std::string ticket = thumbnailTicket("photos");
  const std::string request =
      "GET /thumbnail?ticket=" + q(ticket) +
      "&path=photos/cat.jpg&size=240&bytes=17&mtime=2026-12-01T10:00:00Z HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < LanFileServer::kMaxThumbnails; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port, kSmallReceiveBuffer));
    waiting.back()->send(request);
  }
  ASSERT_TRUE(spinUntil([&] { return thumbnailAsks.size() == LanFileServer::kMaxThumbnails; }));
  EXPECT_EQ(fetch("GET", "/thumbnail?ticket=forged").status, 429);
  thumbnailGate->complete();
  for (auto& client : waiting) {
    ASSERT_TRUE(spinUntil([&] {
      client->pull();
      return bodyBytes(client->buffer) > 0;
    }));
    EXPECT_EQ(statusLine(client->buffer), "HTTP/1.1 200 OK");
  }
}

class LanArchiveRouteTest : public LanFileServerTest {
 protected:
  // Reads an archive body as the receiving side does.
  static ArchiveSummary decodeInto(const QByteArray& body, const fs::path& target) {
    fs::create_directories(target);
    MemoryChunkSource source(std::vector<std::uint8_t>(body.begin(), body.end()));
    RemoteFileCancellation cancellation;
    return SharedArchiveCodec().decode(source, target, SharedArchiveLimits::standard(), cancellation);
  }
};

TEST_F(LanArchiveRouteTest, StreamsAFolderThatTheArchiveReaderRestores) {
  writeBytes(share / "photos/2026/a.bin", seededBytes(300'000, 1));
  writeBytes(share / "photos/2026/b.bin", seededBytes(10, 2));
  const Reply reply = fetch("GET", "/archive?ticket=" + q(archiveTicket("photos")));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/vnd.velmora.vmar");
  EXPECT_EQ(reply.header("x-archive-files"), "4");
  EXPECT_EQ(reply.header("x-archive-bytes"), std::to_string(300'000 + 10 + 17 + 4));
  const fs::path restored = dir.path() / "restored";
  const ArchiveSummary summary = decodeInto(reply.body, restored);
  EXPECT_EQ(summary.files, 4);
  std::ifstream in(restored / "2026/a.bin", std::ios::binary);
  const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(copy == seededBytes(300'000, 1));
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].fileName, "photos");
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::ready);
  EXPECT_EQ(observer.completed()[0].role, TransferRole::provide);
}

TEST_F(LanArchiveRouteTest, RefusalsAnswerWithoutTransfer) {
  const Reply wrongMethod = fetch("POST", "/archive?ticket=" + q(archiveTicket("photos")));
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("allow"), "GET");
  const Reply uploadByGet = fetch("GET", "/archive-upload");
  EXPECT_EQ(uploadByGet.status, 405);
  EXPECT_EQ(uploadByGet.header("allow"), "POST");
  EXPECT_EQ(fetch("GET", "/archive?ticket=" + q(fileTicket("docs/a.txt"))).status, 401);
  EXPECT_EQ(fetch("GET", "/archive?ticket=" + q(archiveTicket("no/such/folder"))).status, 404);
  EXPECT_EQ(fetch("GET", "/archive?ticket=" + q(archiveTicket("photos", 5))).status, 413);
  // Names that cannot be written on the receiving side still refuse the folder.
  writeBytes(share / "photos/README", "1");
  writeBytes(share / "photos/readme", "2");
  EXPECT_EQ(fetch("GET", "/archive?ticket=" + q(archiveTicket("photos"))).status, 422);
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
}

// One rule on every road: a file the file layer will not serve (here one with a second hard
// link outside the share) is not in the manifest, is 404 on /files, and its folder's archive
// carries everything else.
TEST_F(LanArchiveRouteTest, AHardLinkedFileAndALinkAreLeftOutOfManifestAndArchive) {
  fs::create_hard_link(share / "photos/notes.txt", dir.path() / "elsewhere.txt");
  fs::create_symlink(share / "docs", share / "photos/link");

  ComputerManifestScanner scanner;
  const ComputerManifest manifest = awaitTask(scanner.scan(QString::fromStdString(share.string()), {}));
  std::vector<std::string> published;
  for (const auto& entry : manifest.files)
    if (entry.parentPath == "photos") published.push_back(entry.relativePath);
  EXPECT_EQ(published, (std::vector<std::string>{"photos/cat.jpg"}));

  EXPECT_EQ(fetch("GET", filesTarget("photos/notes.txt")).status, 404);
  EXPECT_EQ(fetch("GET", filesTarget("photos/cat.jpg")).status, 200);

  const Reply reply = fetch("GET", "/archive?ticket=" + q(archiveTicket("photos")));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-archive-files"), "1");
  const fs::path restored = dir.path() / "restored";
  const ArchiveSummary summary = decodeInto(reply.body, restored);
  EXPECT_EQ(summary.files, 1);
  std::vector<std::string> received;
  for (const auto& entry : fs::recursive_directory_iterator(restored))
    received.push_back(entry.path().lexically_relative(restored).string());
  EXPECT_EQ(received, (std::vector<std::string>{"cat.jpg"}));
  ASSERT_EQ(observer.completed().size(), 2u);
  EXPECT_EQ(observer.completed().back().phase, TransferPhase::ready);
}

TEST_F(LanArchiveRouteTest, FifthJobGets503AndRemovingTheFolderAbortsJobs) {
  for (int i = 0; i < 4; ++i) sparseFile(share / "videos" / ("v" + std::to_string(i) + ".bin"), 64 * 1024 * 1024);
  const std::string request = "GET /archive?ticket=" + q(archiveTicket("videos")) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::make_unique<RawClient>(port, kSmallReceiveBuffer));
    running.back()->send(request);
  }
  ASSERT_TRUE(spinUntil([&] { return observer.active().size() == 4; }, 10000));
  EXPECT_EQ(fetch("GET", "/archive?ticket=" + q(archiveTicket("videos"))).status, 503);

  folders.clear();
  clock.advance(std::chrono::milliseconds(250));
  for (auto& client : running) EXPECT_TRUE(client->waitEnded(5000));
  ASSERT_TRUE(spinUntil([&] { return observer.active().empty(); }));
  ASSERT_EQ(observer.completed().size(), 4u);
  for (const auto& entry : observer.completed()) EXPECT_EQ(entry.phase, TransferPhase::cancelled);
  EXPECT_TRUE(spinUntil([&] { return server->requestsInFlight() == 0; }));
}

TEST_F(LanFileServerTest, DisposeDropsConnectionsAndStopsTheServer) {
  sparseFile(share / "large.bin", 64 * 1024 * 1024);
  RawClient client(port, kSmallReceiveBuffer);
  client.send("GET " + filesTarget("large.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(spinUntil([&] { return !observer.active().empty(); }));
  const QString id = observer.active()[0].id;
  const std::uint16_t oldPort = port;
  awaitTask(server->dispose());
  EXPECT_TRUE(client.waitEnded(5000));
  EXPECT_EQ(server->port(), 0);
  EXPECT_TRUE(server->baseUrl().isEmpty());
  EXPECT_EQ(server->requestsInFlight(), 0);
  ASSERT_TRUE(observed(id));
  EXPECT_TRUE(isTerminal(observed(id)->phase));
  // A request to the old port is refused: nothing listens there any more.
  RawClient late(oldPort);
  const bool sent = late.connected() && late.send("GET " + filesTarget("docs/a.txt") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(sent);
  EXPECT_EQ(late.connectError(), ECONNREFUSED);

  // The next start binds a new server that serves again.
  baseUrl = awaitTask(server->start());
  port = server->port();
  EXPECT_EQ(baseUrl, QStringLiteral("http://192.168.1.20:%1").arg(port));
  EXPECT_EQ(fetch("GET", filesTarget("docs/a.txt")).status, 200);
}

TEST_F(LanFileServerTest, ConcurrentStartsShareOneServer) {
  awaitTask(server->dispose());
  auto first = server->start();
  auto second = server->start();
  const QString a = awaitTask(std::move(first));
  const QString b = awaitTask(std::move(second));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, QStringLiteral("http://192.168.1.20:%1").arg(server->port()));
  port = server->port();
  EXPECT_EQ(awaitTask(server->refreshAddress()), a);
}

}  // namespace
}  // namespace velmora
