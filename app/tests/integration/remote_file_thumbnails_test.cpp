// Other devices' thumbnails as this computer (A) fetches them from computer B of the same
// account on 127.0.0.1: B's real LAN file server (thumbnail tickets minted by the service
// stand-in with B's key), B's answering peer-to-peer side and B's answers to relayed requests,
// all over B's own thumbnail source; misbehaving LAN peers and a hand-played peer-to-peer
// answerer where B would answer correctly. The loader's pauses, ticket expiry, relay waits and
// LAN marks run on a hand-moved clock.
#include "application/remote_files/remote_file_thumbnails.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QUrl>
#include <QUrlQuery>

#include "application/lan/lan_file_server.h"
#include "application/lan/lan_worker.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/thumbnails/shared_thumbnail_relay.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/transfers/transfer_observer.h"
#include "common/closed_port.h"
#include "common/temp_dir.h"
#include "data/remote_files/remote_files_api.h"
#include "data/thumbnails/shared_thumbnail_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "domain/sharing/computer_manifest.h"
#include "files/remote_file_cancellation.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "tests/support/answering_computer.h"
#include "tests/support/jpeg_segments.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/signed_in_api.h"

namespace velmora::remote_file_thumbnails_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_api::kComputer;
using test_api::kFolder;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using Results = std::vector<std::optional<QByteArray>>;
using Token = std::shared_ptr<RemoteFileCancellation>;

constexpr const char* kDevice = "device-b";
const QString kFolderPath = QStringLiteral("/warehouse/computers/%1/folders/%2").arg(kComputer).arg(kFolder);

QByteArray jpegOf(int width, int height = 120) {
  return QByteArray::fromStdString(testing_support::jpegBytes({testing_support::jpegFrame(width, height)}));
}

std::string text(const std::optional<QByteArray>& bytes) { return bytes ? bytes->toStdString() : "none"; }

struct Outcome {
  Results results;
  std::exception_ptr failure;
  bool ended = false;
  bool cancelled() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const RemoteFileCancelled&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

// A LAN peer that takes a request and never answers; it notes when the client lets go.
class SilentLanPeer {
 public:
  SilentLanPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentLanPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool requested() const { return requested_; }
  bool closed() const { return closed_; }
  std::chrono::steady_clock::time_point closedAt() const { return closedAt_; }

 private:
  // Waits for one readable descriptor, giving up when the peer stops.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::string head;
    char buffer[4096];
    while (readable(fd)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedAt_ = std::chrono::steady_clock::now();
        closed_ = true;
        break;
      }
      head.append(buffer, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) requested_ = true;
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> requested_{false};
  std::atomic<bool> closed_{false};
  std::chrono::steady_clock::time_point closedAt_;
};

// A peer-to-peer answerer the test plays: it answers one thumbnail session on a peer of its
// own and, once the request arrives, sends what `reply` makes of it.
struct HandAnswerer {
  using Reply = std::function<void(WebRtcDataChannel&, const P2PJson& request)>;
  std::unique_ptr<WebRtcPeerConnection> peer;
  std::shared_ptr<WebRtcDataChannel> channel;
  QStringList candidates;
  std::optional<P2PJson> request;
  Reply reply;

  void take(stand_in::ServiceStandIn& standIn, std::int64_t session) {
    const ordered_json record = *standIn.p2pSession(session);
    peer = WebRtcPeerConnection::create(WebRtcPeerConfig{}, WebRtcPeerOptions{true});
    ASSERT_TRUE(peer);
    WebRtcPeerConnection::Handlers handlers;
    handlers.localCandidate = [this](WebRtcCandidate c) {
      if (auto line = encodeIceCandidate(c.candidate, c.sdpMLineIndex, c.sdpMid)) candidates.push_back(*line);
    };
    handlers.dataChannel = [this](std::shared_ptr<WebRtcDataChannel> ch) {
      channel = std::move(ch);
      WebRtcDataChannel::Handlers messages;
      messages.message = [this](const std::uint8_t* data, std::size_t size, bool binary) {
        if (binary || request) return;
        request =
            decodeP2PControl(std::string_view(reinterpret_cast<const char*>(data), size), p2p::kReceiverControlLimit);
        if (request && reply) reply(*channel, *request);
      };
      channel->setHandlers(messages);
    };
    peer->setHandlers(handlers);
    awaitTask(peer->setRemoteDescription(QString::fromStdString(record.value("offer_sdp", "")), true));
    const QString answer = awaitTask(peer->createAnswer());
    awaitTask(peer->setLocalDescription(answer, false));
    ASSERT_TRUE(spinUntil([&] { return !candidates.isEmpty(); }));
    standIn.setP2PComputerCandidates(session, candidates, false);
    standIn.setP2PAnswer(session, answer, true);
  }
  ~HandAnswerer() {
    if (peer) awaitTask(peer->close());
  }
};

class RemoteFileThumbnailsTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    allowP2P();
    standIn.addP2PShare(kComputer, kDevice, kFolder, "share-1");
    standIn.setThumbnailTicketMinter(
        [this](std::int64_t, std::int64_t, const QString& prefix) -> std::optional<ordered_json> {
          const QString url = ticketUrl ? ticketUrl(prefix) : realTicketUrl(prefix, lanPort);
          if (url.isEmpty()) return std::nullopt;
          const std::int64_t expiry = clock.now().addMSecs(ticketLifetime.count()).toMSecsSinceEpoch() * 1000;
          return ordered_json{{"url", url.toStdString()}, {"expires_at", utcIsoText(expiry)}};
        });
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
    fs::create_directories(dir / "share");
    share.localId = "share-1";
    share.name = "share";
    share.path = QString::fromStdString((dir / "share").string());

    // B: one thumbnail source behind its LAN server, its answering side and its relay answers.
    SharedThumbnailSource::Probes probes;
    probes.deviceId = [] { return QString::fromLatin1(kDevice); };
    probes.folders = [this] { return std::vector<SharedFolder>{share}; };
    probes.scopeKey = [] { return QStringLiteral("prod:7:device-b"); };
    SharedThumbnailEncoder encoder = [this](fs::path file) -> QCoro::Task<std::optional<QByteArray>> {
      auto made = thumbnailsOfB.find(file.filename().string());
      std::optional<QByteArray> jpeg;
      if (made != thumbnailsOfB.end()) jpeg = made->second;
      co_return jpeg;
    };
    SensitiveLocations places;
    places.home = dir / "home";
    source = std::make_unique<SharedThumbnailSource>(cacheOfB, probes, encoder, SharedFileResolver(places));
    const test_computer::Shares shares = [this] { return std::vector<SharedFolder>{share}; };
    server = test_computer::lanServer(shares, observerB, test_tickets::kKey, source.get());
    lanPort = server->port();
    lanEndpoint = QStringLiteral("http://127.0.0.1:%1").arg(lanPort);
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    answering = test_computer::answeringSide(*transfers, *gateway, observerB, QString::fromLatin1(kDevice), shares,
                                             dir / "home", source.get());
    auto clients = api->httpClientProvider();
    relay = std::make_unique<SharedThumbnailRelaySource>(
        *gateway, *source, [] { return QString::fromLatin1(kDevice); },
        [clients] { return std::make_unique<SharedThumbnailApi>(clients()); });
    relay->startListening();

    // A.
    RemoteWebRtcDownload::Options p2pOptions;
    p2pOptions.peers = test_api::loopbackPeers();
    p2pOptions.clock = &clock;  // a loaded machine must not reach the connect limit
    offering = std::make_unique<RemoteWebRtcDownload>(&gateway->events(), p2pOptions);
    loader = makeLoader(gateway->events());
  }
  void TearDown() override {
    loader.reset();
    relay->stopListening();
    answering->dispose();
    spinUntil([] { return false; }, 200);  // cancelled transfers close their peers
    awaitTask(server->dispose());
    gateway->dispose();
  }

  std::unique_ptr<RemoteFileThumbnails> makeLoader(Broadcast<RealtimeEvent>& events) {
    auto clients = api->httpClientProvider();
    RemoteFileThumbnails::ThumbnailApiGetter thumbnailApi = [clients] {
      return std::make_shared<SharedThumbnailApi>(clients());
    };
    RemoteFileThumbnails::ApiGetter remoteApi = [clients]() -> std::shared_ptr<RemoteFilesGateway> {
      return std::make_shared<RemoteFilesApi>(clients());
    };
    return std::make_unique<RemoteFileThumbnails>(thumbnailApi, events, remoteApi, *offering, clock);
  }

  // A ticket of B's for the thumbnails of one folder, at an address of B's LAN port.
  static QString realTicketUrl(const QString& prefix, std::uint16_t port, const QString& host = "127.0.0.1",
                               const QString& path = "/thumbnail") {
    const std::string ticket = test_tickets::mint({{"v", 1},
                                                   {"mode", "thumbnail"},
                                                   {"folder_local_id", "share-1"},
                                                   {"prefix", prefix.toStdString()},
                                                   {"exp", QDateTime::currentMSecsSinceEpoch() + 600'000}},
                                                  test_tickets::kKey);
    return QStringLiteral("http://%1:%2%3?ticket=%4")
        .arg(host)
        .arg(port)
        .arg(path)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
  }

  // A file of B's share; B makes a thumbnail of it unless `thumbnail` is false. Its job as A's
  // pool lists it, with B's LAN address as given.
  SharedThumbnailRequest writeShared(const std::string& relative, std::optional<QString> address = {},
                                     bool thumbnail = true) {
    const fs::path file = dir / "share" / relative;
    fs::create_directories(file.parent_path());
    testing_support::writeFile(file, "bytes of " + relative);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch())
                            .count();
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    standIn.setP2PSource(kFolder, QString::fromStdString(relative), size, QString::fromStdString(utcIsoText(micros)));
    if (thumbnail) thumbnailsOfB[file.filename().string()] = jpegOf(100 + static_cast<int>(thumbnailsOfB.size()));
    auto item = std::make_shared<ThumbnailPoolItem>();
    item->key = QString::fromStdString("b:" + relative);
    item->name = QString::fromStdString(file.filename().string());
    item->device = ThumbnailPoolItem::Device{kDevice, kComputer, address.value_or(lanEndpoint), true};
    item->folder = ThumbnailPoolItem::Folder{"share-1", kFolder};
    const std::string parent = fs::path(relative).parent_path().string();
    item->file = ThumbnailPoolItem::File{QString::fromStdString(relative), QString::fromStdString(parent), std::nullopt,
                                         micros, size};
    auto job = SharedThumbnailRequest::forItem(item);
    EXPECT_TRUE(job);
    return *job;
  }
  // B's own thumbnail of a file.
  std::optional<QByteArray> ofB(const std::string& name) const {
    auto made = thumbnailsOfB.find(name);
    if (made == thumbnailsOfB.end()) return std::nullopt;
    return made->second;
  }

  std::shared_ptr<Outcome> start(std::vector<SharedThumbnailRequest> jobs, Token token = {},
                                 RemoteFileThumbnails* by = nullptr) {
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    auto outcome = std::make_shared<Outcome>();
    detach([](RemoteFileThumbnails& loading, std::vector<SharedThumbnailRequest> batch, Token t,
              std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
      try {
        out->results = co_await loading.load(std::move(batch), t);
      } catch (...) {
        out->failure = std::current_exception();
      }
      out->ended = true;
    }(by ? *by : *loader, std::move(jobs), token, outcome));
    return outcome;
  }
  Results load(std::vector<SharedThumbnailRequest> jobs) {
    auto outcome = start(std::move(jobs));
    EXPECT_TRUE(spinUntil([&] { return outcome->ended; }));
    EXPECT_FALSE(outcome->failure);
    return outcome->results;
  }

  void refuseP2P() {
    standIn.script("POST", "/warehouse/computers/p2p-sessions",
                   stand_in::ScriptedReply::json(409, {{"message", "computer offline"}}));
  }
  void allowP2P() {
    standIn.clearScripts();
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
  }
  std::size_t requests(const QString& path) const { return standIn.requestsTo(path).size(); }
  std::size_t ticketRequests() const { return requests(kFolderPath + "/thumbnail-ticket"); }
  std::size_t relayRequests() const { return requests(kFolderPath + "/thumbnail-requests"); }
  std::size_t p2pSessions() const { return requests("/warehouse/computers/p2p-sessions"); }
  // The reads of one relayed request.
  std::size_t polls(const QString& id) const {
    std::size_t reads = 0;
    for (const auto& request : standIn.requestsTo("/warehouse/computers/thumbnail-requests/" + id))
      reads += request.method == "GET" ? 1 : 0;
    return reads;
  }
  std::vector<std::string> relayedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : standIn.requestsTo(kFolderPath + "/thumbnail-requests"))
      paths.push_back(request.json().value("path", ""));
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // The newest peer-to-peer session the stand-in holds.
  std::int64_t session() const {
    std::int64_t id = 0;
    for (std::int64_t probe = 100; standIn.p2pSession(probe); ++probe) id = probe;
    return id;
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  TempDir dir;
  ManualClock clock;
  SharedFolder share;
  std::map<std::string, QByteArray> thumbnailsOfB;
  SharedThumbnailCache cacheOfB{dir / "cache-b"};
  std::unique_ptr<SharedThumbnailSource> source;
  TransferObserver observerB;
  std::unique_ptr<LanFileServer> server;
  std::uint16_t lanPort = 0;
  QString lanEndpoint;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<P2PTransferCoordinator> answering;
  std::unique_ptr<SharedThumbnailRelaySource> relay;
  std::unique_ptr<RemoteWebRtcDownload> offering;
  std::unique_ptr<RemoteFileThumbnails> loader;
  std::function<QString(const QString& prefix)> ticketUrl;  // none: B's real address
  std::chrono::milliseconds ticketLifetime = 10min;
};

TEST_F(RemoteFileThumbnailsTest, BsThumbnailsComeOverTheLanWithOneTicketKeptUntilTenSecondsBeforeItsExpiry) {
  const std::vector<SharedThumbnailRequest> jobs{writeShared("trip/a.jpg"), writeShared("trip/b name+1.png"),
                                                 writeShared("trip/c.mp4")};
  const Results first = load(jobs);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(text(first[0]), text(ofB("a.jpg")));
  EXPECT_EQ(text(first[1]), text(ofB("b name+1.png")));
  EXPECT_EQ(text(first[2]), text(ofB("c.mp4")));
  EXPECT_EQ(ticketRequests(), 1u);
  EXPECT_EQ(standIn.requestsTo(kFolderPath + "/thumbnail-ticket")[0].json(), (ordered_json{{"prefix", "trip"}}));
  EXPECT_EQ(p2pSessions(), 0u);
  EXPECT_EQ(relayRequests(), 0u);

  // The kept ticket serves the next batch of the folder, until it has 10 s left.
  clock.advance(ticketLifetime - 10s - 1ms);
  EXPECT_EQ(text(load({jobs[0]})[0]), text(ofB("a.jpg")));
  EXPECT_EQ(ticketRequests(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(text(load({jobs[1]})[0]), text(ofB("b name+1.png")));
  EXPECT_EQ(ticketRequests(), 2u);
  EXPECT_EQ(loader->keptTickets(), 1u);
  EXPECT_EQ(relayRequests(), 0u);
}

TEST_F(RemoteFileThumbnailsTest, WithoutALanAddressOnePeerToPeerBatchCarriesEveryFile) {
  const std::vector<SharedThumbnailRequest> jobs{
      writeShared("a.jpg", QString()), writeShared("broken.jpg", QString(), false), writeShared("c.heic", QString())};
  const Results results = load(jobs);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(text(results[0]), text(ofB("a.jpg")));
  EXPECT_EQ(text(results[1]), "none");
  EXPECT_EQ(text(results[2]), text(ofB("c.heic")));
  EXPECT_EQ(ticketRequests(), 0u);
  EXPECT_EQ(p2pSessions(), 1u);
  // B listed no bytes for the file it has no thumbnail of: that file alone asks the relay,
  // and the batch was no failure.
  EXPECT_EQ(relayedPaths(), (std::vector<std::string>{"broken.jpg"}));
  EXPECT_EQ(loader->pausedComputers(), 0u);
  ASSERT_TRUE(spinUntil([&] { return standIn.p2pSession(session())->value("status", "") == "ready"; }));
}

TEST_F(RemoteFileThumbnailsTest, WithoutLanAndPeerToPeerTheRelayAsksBForEachFile) {
  refuseP2P();
  const std::vector<SharedThumbnailRequest> jobs{writeShared("a.jpg", QString()), writeShared("b.jpg", QString())};
  const Results results = load(jobs);
  EXPECT_EQ(text(results[0]), text(ofB("a.jpg")));
  EXPECT_EQ(text(results[1]), text(ofB("b.jpg")));
  EXPECT_EQ(relayedPaths(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(standIn.thumbnailAnswers().size(), 2u);
  EXPECT_EQ(loader->pausedComputers(), 1u);
  // Neither relay wait was left to its time: B's answers ended them.
  for (const auto& answer : standIn.thumbnailAnswers()) EXPECT_EQ(polls(answer.requestId), 1u);
}

TEST_F(RemoteFileThumbnailsTest, AnAddressThatFailedIsSkippedWithoutATicketForSixtySeconds) {
  refuseP2P();
  const std::uint16_t closed = testing_support::closedPort();
  const QString address = QStringLiteral("http://127.0.0.1:%1").arg(closed);
  ticketUrl = [closed](const QString& prefix) { return realTicketUrl(prefix, closed); };
  const SharedThumbnailRequest one = writeShared("one/a.jpg", address);
  EXPECT_EQ(text(load({one})[0]), text(ofB("a.jpg")));  // by the relay
  ASSERT_EQ(ticketRequests(), 1u);

  // Another folder of the same device: a new key, yet no ticket is asked for.
  clock.advance(59s);
  const SharedThumbnailRequest two = writeShared("two/b.jpg", address);
  EXPECT_EQ(text(load({two})[0]), text(ofB("b.jpg")));
  EXPECT_EQ(ticketRequests(), 1u);
  clock.advance(1s);
  const SharedThumbnailRequest three = writeShared("three/c.jpg", address);
  EXPECT_EQ(text(load({three})[0]), text(ofB("c.jpg")));
  EXPECT_EQ(ticketRequests(), 2u);
}

TEST_F(RemoteFileThumbnailsTest, ATicketForAnotherAddressGivesNoLanThumbnailsAndMarksNothing) {
  refuseP2P();
  // A LAN server that would answer anything with a thumbnail: it must never be asked.
  const QByteArray other = jpegOf(77);
  testing_support::MisbehavingHttpServer elsewhere([&](const testing_support::RawRequest&) {
    return testing_support::RawResponse::of(200, {"Content-Type: image/jpeg"}, other.toStdString());
  });
  struct Case {
    const char* what;
    QString url;
  };
  const Case cases[] = {
      {"another host", realTicketUrl("x", lanPort, "localhost")},
      {"another port", realTicketUrl("x", elsewhere.port())},
      {"another path", realTicketUrl("x", lanPort, "127.0.0.1", "/files")},
      {"no LAN address at all", "thumbnail?ticket=x"},
  };
  int folder = 0;
  std::size_t relayed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString url = c.url;
    ticketUrl = [url](const QString&) { return url; };
    const SharedThumbnailRequest job = writeShared("bad" + std::to_string(++folder) + "/a.jpg");
    EXPECT_EQ(text(load({job})[0]), text(ofB("a.jpg")));
    EXPECT_EQ(relayRequests(), ++relayed);  // the LAN gave nothing
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // The address was not marked: a good ticket serves the next folder at once.
  ticketUrl = nullptr;
  const SharedThumbnailRequest good = writeShared("good/d.jpg");
  EXPECT_EQ(text(load({good})[0]), text(ofB("d.jpg")));
  EXPECT_EQ(relayRequests(), relayed);
}

TEST_F(RemoteFileThumbnailsTest, LanAnswersThatAreNoThumbnailsLeaveTheirFilesToTheRelay) {
  refuseP2P();
  const QByteArray good = jpegOf(90);
  const std::string big = testing_support::jpegBytes({testing_support::jpegFrame(200, 150)}, 70000);
  testing_support::MisbehavingHttpServer device([&](const testing_support::RawRequest& request) {
    const QUrlQuery query(QUrl(QString::fromStdString(request.target)));
    const QString path = query.queryItemValue("path", QUrl::FullyDecoded);
    if (path == "png.jpg")
      return testing_support::RawResponse::of(200, {"Content-Type: image/png"}, good.toStdString());
    if (path == "big.jpg") return testing_support::RawResponse::of(200, {"Content-Type: image/jpeg"}, big);
    if (path == "endless.jpg")
      return testing_support::RawResponse::chunks(200, {"Content-Type: image/jpeg"}, big, 8192);
    return testing_support::RawResponse::of(200, {"Content-Type: image/jpeg"}, good.toStdString());
  });
  const QString address = QStringLiteral("http://127.0.0.1:%1").arg(device.port());
  ticketUrl = [&](const QString& prefix) { return realTicketUrl(prefix, device.port()); };
  const std::vector<SharedThumbnailRequest> jobs{writeShared("png.jpg", address), writeShared("big.jpg", address),
                                                 writeShared("endless.jpg", address), writeShared("good.jpg", address)};
  const Results results = load(jobs);
  EXPECT_EQ(text(results[0]), text(ofB("png.jpg")));
  EXPECT_EQ(text(results[1]), text(ofB("big.jpg")));
  EXPECT_EQ(text(results[2]), text(ofB("endless.jpg")));
  EXPECT_EQ(text(results[3]), good.toStdString());  // the device's own answer
  EXPECT_EQ(relayedPaths(), (std::vector<std::string>{"big.jpg", "endless.jpg", "png.jpg"}));

  // Each request names the file's version and the one size the endpoint serves.
  const auto asked = device.requests();
  ASSERT_EQ(asked.size(), 4u);
  for (const auto& request : asked) {
    const QUrl url(QString::fromStdString(request.target));
    EXPECT_EQ(url.path(), "/thumbnail");
    const QUrlQuery query(url);
    EXPECT_FALSE(query.queryItemValue("ticket").isEmpty());
    EXPECT_EQ(query.queryItemValue("size"), "240");
    if (query.queryItemValue("path", QUrl::FullyDecoded) != "good.jpg") continue;
    EXPECT_EQ(query.queryItemValue("bytes"), QString::number(jobs[3].revision().bytes));
    EXPECT_EQ(query.queryItemValue("mtime", QUrl::FullyDecoded),
              QString::fromStdString(utcIsoText(jobs[3].revision().modifiedMicros)));
  }
}

TEST_F(RemoteFileThumbnailsTest, AManifestOneSizeShortFailsTheBatchAndPausesPeerToPeerForThirtySeconds) {
  answering->halt();  // the test answers instead
  const std::vector<SharedThumbnailRequest> jobs{writeShared("a.jpg", QString()), writeShared("b.jpg", QString())};
  HandAnswerer answerer;
  answerer.reply = [](WebRtcDataChannel& channel, const P2PJson& request) {
    EXPECT_EQ(p2pControlType(request), "thumbnail_request");
    channel.sendText(encodeP2PControl(p2pThumbnailMeta(0, {0})));
  };
  auto outcome = start(jobs);
  ASSERT_TRUE(spinUntil([&] { return session() != 0; }));
  answerer.take(standIn, session());
  ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
  ASSERT_FALSE(outcome->failure);
  EXPECT_EQ(text(outcome->results[0]), text(ofB("a.jpg")));
  EXPECT_EQ(text(outcome->results[1]), text(ofB("b.jpg")));
  EXPECT_EQ(relayedPaths(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  // The request named both files with their versions.
  ASSERT_TRUE(answerer.request);
  const auto& entries = (*answerer.request)["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (ordered_json{{"path", "b.jpg"},
                                      {"bytes", jobs[1].revision().bytes},
                                      {"mtime", utcIsoText(jobs[1].revision().modifiedMicros)}}));
  const std::int64_t failed = session();
  ASSERT_TRUE(spinUntil([&] { return !standIn.p2pStatusPosts(failed).empty(); }));
  EXPECT_EQ(standIn.p2pStatusPosts(failed),
            (std::vector<std::pair<QString, QString>>{{"failed", RemoteFileThumbnails::kBadManifest}}));
  EXPECT_EQ(loader->pausedComputers(), 1u);

  // Paused for this computer: the next batch goes straight to the relay, until 30 s passed.
  refuseP2P();
  clock.advance(29'999ms);
  load({writeShared("c.jpg", QString())});
  EXPECT_EQ(p2pSessions(), 1u);
  clock.advance(1ms);
  load({writeShared("d.jpg", QString())});
  EXPECT_EQ(p2pSessions(), 2u);
}

TEST_F(RemoteFileThumbnailsTest, KeptTicketsAndPeerToPeerPausesStayWithinSixtyFour) {
  std::vector<SharedThumbnailRequest> folders;
  for (int i = 0; i <= 64; ++i) folders.push_back(writeShared("f" + std::to_string(i) + "/a.jpg"));
  for (const auto& job : folders) EXPECT_EQ(text(load({job})[0]), text(ofB("a.jpg")));
  EXPECT_EQ(loader->keptTickets(), 64u);
  EXPECT_EQ(ticketRequests(), 65u);
  load({folders[1]});  // still kept
  EXPECT_EQ(ticketRequests(), 65u);
  load({folders[0]});  // the oldest went
  EXPECT_EQ(ticketRequests(), 66u);

  // Computers the service knows nothing of: every batch fails its peer-to-peer road.
  refuseP2P();
  const auto onComputer = [&](std::int64_t computer) {
    auto item = std::make_shared<ThumbnailPoolItem>(folders[0].item());
    item->device->computerId = computer;
    item->device->lanBaseUrl.clear();
    return *SharedThumbnailRequest::forItem(item);
  };
  for (std::int64_t computer = 1000; computer <= 1064; ++computer) load({onComputer(computer)});
  EXPECT_EQ(loader->pausedComputers(), 64u);
  const std::size_t tried = p2pSessions();
  load({onComputer(1001)});  // still paused
  EXPECT_EQ(p2pSessions(), tried);
  load({onComputer(1000)});  // its pause went with the 65th computer
  EXPECT_EQ(p2pSessions(), tried + 1);
  EXPECT_EQ(loader->pausedComputers(), 64u);
}

TEST_F(RemoteFileThumbnailsTest, ARelayThatStaysPendingThroughFourQueriesGivesNone) {
  refuseP2P();
  const QString id(32, 'a');
  standIn.script("POST", kFolderPath + "/thumbnail-requests",
                 stand_in::ScriptedReply::json(202, {{"data", {{"request_id", id.toStdString()}}}}));
  const QString pollPath = "/warehouse/computers/thumbnail-requests/" + id;
  standIn.script("GET", pollPath, stand_in::ScriptedReply::json(202, {{"data", ordered_json::object()}}));
  auto outcome = start({writeShared("a.jpg", QString())});
  for (std::size_t query = 1; query <= 4; ++query) {
    // Each wait is on the clock: nothing is asked before it has passed.
    auto waiting = [&] {
      const auto delays = clock.pendingDelays();
      return std::find(delays.begin(), delays.end(), 3000ms) != delays.end();
    };
    ASSERT_TRUE(spinUntil(waiting)) << query;
    EXPECT_EQ(polls(id), query - 1);
    clock.advance(3s);
    ASSERT_TRUE(spinUntil([&] { return polls(id) == query; })) << query;
  }
  ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
  EXPECT_FALSE(outcome->failure);
  EXPECT_EQ(text(outcome->results[0]), "none");
  EXPECT_EQ(polls(id), 4u);
}

TEST_F(RemoteFileThumbnailsTest, ACompletionHeardBeforeTheRelayAnswersEndsTheFirstWait) {
  refuseP2P();
  const QString id(32, 'c');
  const QByteArray jpeg = jpegOf(66);
  standIn.script("POST", kFolderPath + "/thumbnail-requests",
                 stand_in::ScriptedReply::json(202, {{"data", {{"request_id", id.toStdString()}}}}));
  standIn.script("GET", "/warehouse/computers/thumbnail-requests/" + id,
                 stand_in::ScriptedReply{.status = 200, .body = jpeg, .contentType = "image/jpeg"});
  auto completed = [](const QString& which) {
    RealtimeEvent event;
    event.type = QStringLiteral("warehouse_computer_thumbnail.completed");
    event.payload = {{"device_id", "device-a"}, {"payload", {{"id", which.toStdString()}}}};
    return event;
  };
  struct Case {
    const char* what;
    std::vector<QString> early;  // heard while the request is on its way
    bool endsAtOnce;
  };
  std::vector<QString> crowd;
  for (int i = 0; i < 32; ++i) crowd.push_back(QStringLiteral("%1").arg(i, 32, 10, QChar('0')));
  std::vector<QString> crowdThenIt = crowd;
  crowdThenIt.push_back(id);
  const Case cases[] = {
      {"its own id", {QString(32, 'b'), id}, true},
      {"another id only", {QString(32, 'b')}, false},
      {"its id after 32 others", crowdThenIt, false},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Broadcast<RealtimeEvent> events;
    std::unique_ptr<RemoteFileThumbnails> hearing = makeLoader(events);
    const std::vector<QString> early = c.early;
    QMetaObject::Connection asked =
        QObject::connect(&standIn, &stand_in::ServiceStandIn::requestRecorded, [&](const QString& path) {
          if (path.endsWith("/thumbnail-requests"))
            for (const QString& heard : early) events.add(completed(heard));
        });
    auto outcome = start({writeShared("f" + std::to_string(++file) + ".jpg", QString())}, {}, hearing.get());
    if (!c.endsAtOnce) {
      auto waiting = [&] {
        const auto delays = clock.pendingDelays();
        return std::find(delays.begin(), delays.end(), 3000ms) != delays.end();
      };
      ASSERT_TRUE(spinUntil(waiting));
      EXPECT_FALSE(outcome->ended);
      clock.advance(3s);
    }
    ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
    QObject::disconnect(asked);
    EXPECT_FALSE(outcome->failure);
    EXPECT_EQ(text(outcome->results[0]), jpeg.toStdString());
  }
}

TEST_F(RemoteFileThumbnailsTest, AResetWhileTheTicketIsAskedForLeavesTheLanWithoutMarkingIt) {
  refuseP2P();
  stand_in::ScriptedReply hang;
  hang.hang = true;
  hang.times = 1;
  standIn.script("POST", kFolderPath + "/thumbnail-ticket", hang);
  const SharedThumbnailRequest job = writeShared("a.jpg");
  auto first = start({job});
  auto second = start({job});  // the same folder: both wait for the one ticket
  ASSERT_TRUE(spinUntil([&] { return ticketRequests() == 1; }));
  loader->reset();
  ASSERT_TRUE(spinUntil([&] { return first->ended && second->ended; }));
  EXPECT_FALSE(first->failure);
  EXPECT_EQ(text(first->results[0]), text(ofB("a.jpg")));  // by the relay
  EXPECT_EQ(text(second->results[0]), text(ofB("a.jpg")));
  EXPECT_EQ(relayRequests(), 2u);
  EXPECT_EQ(ticketRequests(), 1u);
  EXPECT_EQ(loader->keptTickets(), 0u);
  // Not marked: the next batch asks a fresh ticket and gets the LAN thumbnail.
  EXPECT_EQ(text(load({job})[0]), text(ofB("a.jpg")));
  EXPECT_EQ(ticketRequests(), 2u);
  EXPECT_EQ(relayRequests(), 2u);
}

TEST_F(RemoteFileThumbnailsTest, CancellingDuringTheLanStepClosesItsClientAndEndsCancelled) {
  SilentLanPeer silent;
  const QString address = QStringLiteral("http://127.0.0.1:%1").arg(silent.port());
  ticketUrl = [&](const QString& prefix) { return realTicketUrl(prefix, silent.port()); };
  auto token = std::make_shared<RemoteFileCancellation>();
  auto outcome = start({writeShared("a.jpg", address)}, token);
  ASSERT_TRUE(spinUntil([&] { return silent.requested(); }));
  const auto cancelledAt = std::chrono::steady_clock::now();
  token->cancel();
  ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
  EXPECT_TRUE(outcome->cancelled());
  ASSERT_TRUE(spinUntil([&] { return silent.closed(); }));
  // Closed by the cancel, not by the wait for the reply's head (6 s).
  EXPECT_LT(silent.closedAt() - cancelledAt, RemoteFileThumbnails::kLanConnect + RemoteFileThumbnails::kLanReply);
  EXPECT_TRUE(spinUntil([] { return lanWorkersRunning() == 0; }));
  EXPECT_EQ(p2pSessions(), 0u);
  EXPECT_EQ(relayRequests(), 0u);
}

TEST_F(RemoteFileThumbnailsTest, BatchesStillRunningWhenTheLoaderGoesEndCancelled) {
  refuseP2P();
  stand_in::ScriptedReply hang;
  hang.hang = true;
  standIn.script("POST", kFolderPath + "/thumbnail-ticket", hang);
  standIn.script("POST", kFolderPath + "/thumbnail-requests",
                 stand_in::ScriptedReply::json(202, {{"data", {{"request_id", std::string(32, 'd')}}}}));
  auto atTicket = start({writeShared("lan/a.jpg")});
  auto atRelay = start({writeShared("b.jpg", QString())});
  // On a loaded machine the hung ticket's 4 s reply gap may pass first and send a.jpg to the relay
  // as well: both batches are still running either way.
  ASSERT_TRUE(spinUntil([&] { return ticketRequests() >= 1 && relayRequests() >= 1; }));
  loader.reset();
  ASSERT_TRUE(spinUntil([&] { return atTicket->ended && atRelay->ended; }));
  EXPECT_TRUE(atTicket->cancelled());
  EXPECT_TRUE(atRelay->cancelled());
  clock.advance(1min);  // no timer of the loader is left to fire
  QCoreApplication::processEvents();
  EXPECT_EQ(polls(QString(32, 'd')), 0u);
}

}  // namespace velmora::remote_file_thumbnails_test
