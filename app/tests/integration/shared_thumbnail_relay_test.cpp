// The thumbnail relay against the local service stand-in: requested events over the account
// socket, the JPEG (or empty) answer as a PUT, the limits on answers, and the relay API's
// reply rules (size cap, pending, tickets).
#include "application/thumbnails/shared_thumbnail_relay.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "application/session/assistant_realtime_gateway.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/jpeg_segments.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

const QByteArray kJpeg = QByteArray::fromStdString(testing_support::jpegBytes({testing_support::jpegFrame(200, 150)}));

class SharedThumbnailRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    fs::create_directories(dir / "share");
    share.localId = "share-1";
    share.path = QString::fromStdString((dir / "share").string());
    SensitiveLocations places;
    places.home = dir / "home";
    SharedThumbnailSource::Probes probes;
    probes.deviceId = [] { return QStringLiteral("device-1"); };
    probes.folders = [this] { return std::vector<SharedFolder>{share}; };
    probes.scopeKey = [] { return QStringLiteral("prod:7:device-1"); };
    SharedThumbnailEncoder encoder = [this](fs::path) -> QCoro::Task<std::optional<QByteArray>> {
      ++encoded;
      if (gate) {
        Completer<> wait = *gate;
        co_await wait;
      }
      std::optional<QByteArray> bytes = kJpeg;
      co_return bytes;
    };
    source = std::make_unique<SharedThumbnailSource>(cache, probes, encoder, SharedFileResolver(places));
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    events = gateway->events().listen([this](const RealtimeEvent&) { ++received; });
    auto clients = api->httpClientProvider();
    relay = std::make_unique<SharedThumbnailRelaySource>(
        *gateway, *source, [] { return QStringLiteral("device-1"); },
        [this, clients] {
          ++apis;
          return std::make_unique<SharedThumbnailApi>(clients());
        });
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
    relay->startListening();
  }
  void TearDown() override {
    if (gate) gate->complete();
    relay.reset();
    gateway->dispose();
  }
  ordered_json entity(const QString& id, const std::string& file, std::int64_t size) {
    testing_support::writeFile(dir / "share" / file, std::string(static_cast<std::size_t>(size), 'x'));
    const auto mtime = fs::last_write_time(dir / "share" / file);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch())
            .count();
    return {{"id", id.toStdString()},
            {"folder_local_id", "share-1"},
            {"path", file},
            {"file_size", size},
            {"modified_at", utcText(micros)}};
  }
  static std::string utcText(std::int64_t micros) {
    return QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() +
           QString::number(micros % 1000).rightJustified(3, '0').toStdString() + "Z";
  }
  // Sends the event and waits until the gateway has delivered it.
  void push(const ordered_json& body, const QString& device = "device-1") {
    const int before = received;
    standIn.pushThumbnailRequest(test_api::kToken, device, body);
    ASSERT_TRUE(spinUntil([&] { return received == before + 1; }));
  }
  static QString id(char c) { return QString(32, QChar(c)); }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  TempDir dir;
  SharedThumbnailCache cache{dir / "cache"};
  SharedFolder share;
  std::unique_ptr<SharedThumbnailSource> source;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  std::unique_ptr<SharedThumbnailRelaySource> relay;
  std::optional<Broadcast<RealtimeEvent>::Subscription> events;
  std::optional<Completer<>> gate;
  int received = 0;
  int encoded = 0;
  int apis = 0;
};

TEST_F(SharedThumbnailRelayTest, AnswersThisDevicesRequestsWithThePutOfTheJpeg) {
  push(entity(id('1'), "other.jpg", 10), "device-2");     // another device
  push(entity(QString(31, 'a'), "short.jpg", 10));        // 31 characters
  push(entity("A" + QString(31, 'a'), "upper.jpg", 10));  // upper case
  push(entity(id('2'), "a.jpg", 10));
  ASSERT_TRUE(spinUntil([&] { return standIn.thumbnailAnswers().size() == 1; }));
  const auto& answer = standIn.thumbnailAnswers()[0];
  EXPECT_EQ(answer.requestId, id('2'));
  EXPECT_EQ(answer.body, kJpeg);
  EXPECT_EQ(answer.contentType, "image/jpeg");
  const auto puts = standIn.requestsTo("/warehouse/computers/thumbnail-requests/" + id('2'));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("content-length"), QByteArray::number(kJpeg.size()));
  EXPECT_EQ(puts[0].header("authorization"), QByteArray("Bearer ") + test_api::kToken);
  EXPECT_EQ(encoded, 1);
}

TEST_F(SharedThumbnailRelayTest, AChangedFileGetsAnEmptyAnswer) {
  auto changed = entity(id('3'), "b.jpg", 10);
  changed["file_size"] = 11;
  push(changed);
  ASSERT_TRUE(spinUntil([&] { return standIn.thumbnailAnswers().size() == 1; }));
  EXPECT_TRUE(standIn.thumbnailAnswers()[0].body.isEmpty());
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/thumbnail-requests/" + id('3'))[0].header("content-length"), "0");
  EXPECT_EQ(encoded, 0);
}

TEST_F(SharedThumbnailRelayTest, AFifthAndARepeatedRequestAreDropped) {
  gate = Completer<>();
  const ordered_json first = entity(id('a'), "a.jpg", 10);
  push(first);
  for (char c : {'b', 'c', 'd'}) push(entity(id(c), std::string(1, c) + ".jpg", 10));
  // The same request again, without rewriting the file: a new time stamp would change the
  // first request's answer.
  push(first);
  push(entity(id('e'), "e.jpg", 10));  // a fifth
  EXPECT_EQ(relay->running(), 4u);
  gate->complete();
  ASSERT_TRUE(spinUntil([&] { return standIn.thumbnailAnswers().size() == 4; }));
  std::set<QString> ids;
  for (const auto& a : standIn.thumbnailAnswers()) ids.insert(a.requestId);
  EXPECT_EQ(ids, (std::set<QString>{id('a'), id('b'), id('c'), id('d')}));
  EXPECT_EQ(encoded, 4);
  ASSERT_TRUE(spinUntil([&] { return relay->running() == 0; }));
}

TEST_F(SharedThumbnailRelayTest, StoppingWhileWaitingSendsNothing) {
  gate = Completer<>();
  push(entity(id('f'), "f.jpg", 10));
  ASSERT_TRUE(spinUntil([&] { return encoded == 1; }));
  relay->stopListening();
  EXPECT_EQ(relay->running(), 0u);
  gate->complete();
  // The source's write lands in the cache; an operation queued behind it ends after the relay
  // has had its turn.
  ASSERT_TRUE(spinUntil([&] { return fs::exists(dir / "cache"); }));
  ASSERT_TRUE(spinUntil([&] { return !fs::is_empty(dir / "cache"); }));
  awaitTask(cache.clear(QStringLiteral("another account")));
  EXPECT_EQ(apis, 0);
  EXPECT_TRUE(standIn.thumbnailAnswers().empty());
  push(entity(id('9'), "g.jpg", 10));  // stopped: not even heard
  EXPECT_EQ(encoded, 1);
}

class SharedThumbnailApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    thumbnails = std::make_unique<SharedThumbnailApi>(api->httpClientProvider()());
  }
  template <class T>
  std::string failureOf(QCoro::Task<T> task) {
    try {
      awaitTask(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharedThumbnailApi> thumbnails;
  ThumbnailFolderRecord folder{"http://192.168.1.5:5000", 3, 9, "trip"};
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
};

TEST_F(SharedThumbnailApiTest, ReplyRules) {
  const QString get = "/warehouse/computers/thumbnail-requests/" + QString(32, 'a');
  standIn.script("GET", get, stand_in::ScriptedReply::plain(200, kJpeg));
  auto jpeg = awaitTask(thumbnails->get(QString(32, 'a'), token));
  EXPECT_EQ(jpeg.jpeg, kJpeg);
  EXPECT_FALSE(jpeg.pending);

  standIn.script("GET", get, stand_in::ScriptedReply::plain(200, QByteArray("not a jpeg")));
  auto notJpeg = awaitTask(thumbnails->get(QString(32, 'a'), token));
  EXPECT_FALSE(notJpeg.jpeg);
  EXPECT_FALSE(notJpeg.pending);

  standIn.script("GET", get, stand_in::ScriptedReply::plain(200, QByteArray(65537, 'x')));
  EXPECT_EQ(failureOf(thumbnails->get(QString(32, 'a'), token)), "缩略图超过大小上限");
  auto chunked = stand_in::ScriptedReply::plain(200, QByteArray(65537, 'x'));
  chunked.chunked = true;  // no length ahead: stopped while it streams in
  standIn.script("GET", get, chunked);
  EXPECT_EQ(failureOf(thumbnails->get(QString(32, 'a'), token)), "缩略图超过大小上限");

  standIn.script("GET", get, stand_in::ScriptedReply::json(404, {{"message", "gone"}}));
  EXPECT_EQ(failureOf(thumbnails->get(QString(32, 'a'), token)), "缩略图不可用");

  const QString requests = "/warehouse/computers/3/folders/9/thumbnail-requests";
  standIn.script("POST", requests, stand_in::ScriptedReply::json(202, {{"data", ordered_json::object()}}));
  auto pending = awaitTask(thumbnails->request(folder, "trip/a.jpg", token));
  EXPECT_TRUE(pending.pending);
  EXPECT_FALSE(pending.requestId);
  EXPECT_EQ(standIn.requestsTo(requests)[0].json(), (ordered_json{{"path", "trip/a.jpg"}}));
  standIn.script("POST", requests, stand_in::ScriptedReply::json(202, {{"data", {{"request_id", "r-1"}}}}));
  EXPECT_EQ(awaitTask(thumbnails->request(folder, "trip/a.jpg", token)).requestId, "r-1");

  token->cancel();
  EXPECT_EQ(failureOf(thumbnails->get(QString(32, 'a'), token)), RemoteFileCancelled().what());
}

TEST_F(SharedThumbnailApiTest, Tickets) {
  const QString path = "/warehouse/computers/3/folders/9/thumbnail-ticket";
  standIn.script("POST", path,
                 stand_in::ScriptedReply::json(
                     200, {{"data", {{"ticket", {{"url", "http://x/t"}, {"expires_at", "2026-01-01T00:00:00Z"}}}}}}));
  auto ticket = awaitTask(thumbnails->ticket(folder, token));
  EXPECT_EQ(ticket.url, "http://x/t");
  EXPECT_EQ(ticket.expiryMicros, 1'767'225'600'000'000);
  EXPECT_EQ(standIn.requestsTo(path)[0].json(), (ordered_json{{"prefix", "trip"}}));
  standIn.script("POST", path,
                 stand_in::ScriptedReply::json(
                     200, {{"data", {{"ticket", {{"url", "http://x/t"}, {"expires_at", 1767225600}}}}}}));
  EXPECT_EQ(failureOf(thumbnails->ticket(folder, token)), "缩略图票据不可用");
  standIn.script("POST", path, stand_in::ScriptedReply::json(200, {{"data", {{"ticket", "t"}}}}));
  EXPECT_EQ(failureOf(thumbnails->ticket(folder, token)), "缩略图票据不可用");

  // Bodies the reader refuses before parsing, and one it reads but cannot use; the pending
  // request's reply goes through the same reader.
  const QByteArray deep = QByteArray(kMaxReplyJsonDepth, '[') + QByteArray(kMaxReplyJsonDepth, ']');
  const QByteArray deeper = '[' + deep + ']';
  struct Case {
    const char* what;
    QByteArray body;
    const char* failure;
  } cases[] = {
      {"nested one level too deep", R"({"data":)" + deeper + "}", "缩略图服务的回复无法读取"},
      {"not JSON", "<html>", "缩略图服务的回复无法读取"},
      {"nested to the limit", R"({"data":)" + deep.mid(1, deep.size() - 2) + "}", "缩略图票据不可用"},
      {"an expiry that is no time", R"({"data":{"ticket":{"url":"http://x/t","expires_at":"soon"}}})",
       "缩略图票据不可用"},
  };
  const QString requests = "/warehouse/computers/3/folders/9/thumbnail-requests";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standIn.script("POST", path, stand_in::ScriptedReply{.status = 200, .body = c.body});
    EXPECT_EQ(failureOf(thumbnails->ticket(folder, token)), c.failure);
    standIn.script("POST", requests, stand_in::ScriptedReply{.status = 202, .body = c.body});
    if (std::string(c.failure) == "缩略图服务的回复无法读取") {
      EXPECT_EQ(failureOf(thumbnails->request(folder, "trip/a.jpg", token)), c.failure);
    } else {
      EXPECT_FALSE(awaitTask(thumbnails->request(folder, "trip/a.jpg", token)).requestId);
    }
  }
}

}  // namespace
}  // namespace velmora
