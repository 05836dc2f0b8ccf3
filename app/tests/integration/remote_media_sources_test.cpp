// Computer A reads a media file of computer B in ranges, as a playback does. B is another
// computer of the account on the service stand-in, with its real LAN file server (tickets minted
// with B's key) and its real answering peer-to-peer side; LAN answers that go wrong come from a
// scripted peer, and range sessions that go wrong from an answering side the test plays by hand.
// The sources wait on a hand-moved clock.
#include "application/remote_files/remote_media_sources.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QScopeGuard>
#include <QUrl>

#include "application/lan/lan_file_server.h"
#include "application/p2p/p2p_range_reader.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/remote_media_stream_proxy.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "common/loopback_address.h"
#include "common/tcp_forwarder.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "data/remote_files/remote_files_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "domain/sharing/computer_manifest.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "tests/support/answering_computer.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/seeded_bytes.h"
#include "tests/support/signed_in_api.h"
#include "transport/p2p/p2p_wire_format.h"
#include "transport/p2p/webrtc_peer.h"

// Named apart from the tests a unity build joins to this one.
namespace velmora::remote_media_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_api::kComputer;
using test_api::kFolder;
using test_support::pattern;
using testing_support::awaitTask;
using testing_support::RawRequest;
using testing_support::RawResponse;
using testing_support::spinUntil;

constexpr const char* kDevice = "device-b";
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;
const std::string kUnavailableText = std::string("files: ") + RemoteMediaSources::kUnavailable;
const std::string kChangedText = std::string("integrity: ") + RemoteMediaSources::kChanged;

// "none", "cancelled", "integrity: …", "p2p: …", "files: …" or "other: …".
std::string failureText(const std::exception_ptr& failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const RemoteFileIntegrityFailure& e) {
    return std::string("integrity: ") + e.what();
  } catch (const RemoteP2PUnavailable& e) {
    return std::string("p2p: ") + e.what();
  } catch (const RemoteFilesFailure& e) {
    return std::string("files: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// The outcome of a call that runs on while the test acts.
template <typename T>
struct Pending {
  std::optional<T> value;
  std::exception_ptr failure;
  bool ended = false;
  std::string text() const { return failureText(failure); }
};

template <typename T>
std::shared_ptr<Pending<T>> start(QCoro::Task<T> task) {
  auto pending = std::make_shared<Pending<T>>();
  detach([](QCoro::Task<T> t, std::shared_ptr<Pending<T>> out) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await t;
        out->value = true;
      } else {
        out->value = co_await t;
      }
    } catch (...) {
      out->failure = std::current_exception();
    }
    out->ended = true;
  }(std::move(task), pending));
  return pending;
}

std::shared_ptr<Pending<bool>> start(QCoro::Task<void> task) {
  auto pending = std::make_shared<Pending<bool>>();
  detach([](QCoro::Task<void> t, std::shared_ptr<Pending<bool>> out) -> QCoro::Task<void> {
    try {
      co_await t;
      out->value = true;
    } catch (...) {
      out->failure = std::current_exception();
    }
    out->ended = true;
  }(std::move(task), pending));
  return pending;
}

// A loopback port that takes no connection: the one place of its queue is already taken, so
// a connect's handshake is never answered.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing_support::loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// B's LAN file server as a script: the media answers of `bytes` under `etag`, any of them
// replaced by what the test gives for the n-th request (1-based) of a method.
class ScriptedMediaPeer {
 public:
  using Override = std::function<std::optional<RawResponse>(const RawRequest&, int nth)>;

  ScriptedMediaPeer(std::string bytes, std::string etag, Override override = {})
      : bytes_(std::move(bytes)),
        etag_(std::move(etag)),
        override_(std::move(override)),
        server_([this](const RawRequest& request) { return answer(request); }) {}

  std::string ticketUrl() {
    return server_.url("/files?ticket=t" + std::to_string(++tickets_));  // every ticket its own text
  }
  int count(const std::string& method) const {
    const auto all = server_.requests();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const RawRequest& r) { return r.method == method; }));
  }
  std::vector<RawRequest> requests() const { return server_.requests(); }
  int hangUps() const { return server_.hangUps(); }
  const std::string& etag() const { return etag_; }

  // The right answer of a media request.
  RawResponse media(const RawRequest& request) const {
    const std::string size = std::to_string(bytes_.size());
    if (request.method == "HEAD") {
      return RawResponse::of(200, {"ETag: " + etag_, "Accept-Ranges: bytes", "Content-Length: " + size}, bytes_, true);
    }
    const auto [first, last] = range(request);
    return RawResponse::of(206,
                           {"ETag: " + etag_, "Accept-Ranges: bytes",
                            "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size},
                           bytes_.substr(first, last - first + 1));
  }
  static std::pair<std::size_t, std::size_t> range(const RawRequest& request) {
    const std::string value = request.header("range");  // "bytes=a-b"
    const std::size_t dash = value.find('-');
    return {std::stoull(value.substr(6, dash - 6)), std::stoull(value.substr(dash + 1))};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  RawResponse answer(const RawRequest& request) {
    const int nth = ++seen_[request.method == "HEAD" ? 0 : 1];
    if (override_) {
      if (std::optional<RawResponse> replaced = override_(request, nth)) return *replaced;
    }
    return media(request);
  }

  std::string bytes_;
  std::string etag_;
  Override override_;
  std::atomic<int> seen_[2] = {0, 0};
  std::atomic<int> tickets_{0};
  testing_support::MisbehavingHttpServer server_;
};

// B's answering side of range sessions played by the test: each new session's offer answered on
// a loopback peer of its own, the file announced once the channel opens, and every read served,
// refused ("error") or left unanswered as the test says for that session.
class HandRangeAnswerer {
 public:
  enum class Reads { serve, refuse, ignore };

  // Takes the sessions created from now on.
  HandRangeAnswerer(stand_in::ServiceStandIn& standIn, std::string bytes, std::int64_t mtimeMs)
      : standIn_(standIn), bytes_(std::move(bytes)), mtimeMs_(mtimeMs) {
    lastId_ = 99;  // the stand-in numbers sessions from 100
    while (standIn_.p2pSession(lastId_ + 1)) ++lastId_;
  }
  ~HandRangeAnswerer() {
    for (auto& session : sessions_)
      if (session->peer) awaitTask(session->peer->close(), 10000);
  }

  // Answers the next session the offering side creates; false when none came.
  bool answerNext(Reads reads) {
    std::int64_t id = 0;
    auto created = [&] {
      for (std::int64_t probe = lastId_ + 1; probe < lastId_ + 1000; ++probe) {
        auto record = standIn_.p2pSession(probe);
        if (!record) continue;
        if (record->value("offer_sdp", std::string()).empty()) return false;
        id = probe;
        return true;
      }
      return false;
    };
    if (!spinUntil(created, 20000)) return false;
    lastId_ = id;
    auto session = std::make_unique<Session>();
    Session* s = session.get();
    s->reads = reads;
    s->peer = WebRtcPeerConnection::create(WebRtcPeerConfig{}, WebRtcPeerOptions{true});
    if (!s->peer) return false;
    WebRtcPeerConnection::Handlers handlers;
    handlers.localCandidate = [s](WebRtcCandidate c) {
      if (auto text = encodeIceCandidate(c.candidate, c.sdpMLineIndex, c.sdpMid)) s->candidates.push_back(*text);
    };
    handlers.dataChannel = [this, s](std::shared_ptr<WebRtcDataChannel> channel) { adopt(*s, std::move(channel)); };
    s->peer->setHandlers(handlers);
    sessions_.push_back(std::move(session));
    const ordered_json record = *standIn_.p2pSession(id);
    awaitTask(s->peer->setRemoteDescription(QString::fromStdString(record.value("offer_sdp", "")), true));
    const QString answer = awaitTask(s->peer->createAnswer());
    awaitTask(s->peer->setLocalDescription(answer, false));
    if (!spinUntil([&] { return !s->candidates.isEmpty(); })) return false;
    standIn_.setP2PComputerCandidates(id, s->candidates, false);
    standIn_.setP2PAnswer(id, answer, true);
    return true;
  }
  int readsSeen() const { return readsSeen_; }
  std::int64_t lastSession() const { return lastId_; }

 private:
  struct Session {
    std::unique_ptr<WebRtcPeerConnection> peer;
    std::shared_ptr<WebRtcDataChannel> channel;
    QStringList candidates;
    Reads reads = Reads::serve;
    bool announced = false;
  };

  void adopt(Session& s, std::shared_ptr<WebRtcDataChannel> channel) {
    s.channel = std::move(channel);
    WebRtcDataChannel::Handlers handlers;
    handlers.state = [this, &s](WebRtcChannelState state) {
      if (state == WebRtcChannelState::open) announce(s);
    };
    handlers.message = [this, &s](const std::uint8_t* data, std::size_t size, bool binary) {
      if (!binary) receive(s, std::string(reinterpret_cast<const char*>(data), size));
    };
    s.channel->setHandlers(handlers);
    if (s.channel->state() == WebRtcChannelState::open) announce(s);
  }
  void announce(Session& s) {
    if (s.announced) return;
    s.announced = true;
    s.channel->sendText(p2pRangeMeta(static_cast<std::int64_t>(bytes_.size()), mtimeMs_).dump());
  }
  void receive(Session& s, const std::string& text) {
    const ordered_json message = ordered_json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "range_read") return;
    ++readsSeen_;
    if (s.reads == Reads::ignore) return;
    if (s.reads == Reads::refuse) {
      s.channel->sendText(R"({"type":"error","code":"busy"})");
      return;
    }
    const auto id = message["id"].get<std::uint32_t>();
    const auto offset = message["offset"].get<std::size_t>();
    const auto length = message["length"].get<std::size_t>();
    for (std::size_t at = 0; at < length; at += p2p::kRangeFrameData) {
      const std::size_t n = std::min(p2p::kRangeFrameData, length - at);
      auto frame = std::make_shared<std::vector<std::uint8_t>>(p2p::kRangeIdBytes + n);
      writeRangeFrameId(frame->data(), id);
      std::memcpy(frame->data() + p2p::kRangeIdBytes, bytes_.data() + offset + at, n);
      s.channel->sendBinary(frame, 0, frame->size());
    }
  }

  stand_in::ServiceStandIn& standIn_;
  std::string bytes_;
  std::int64_t mtimeMs_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::int64_t lastId_;
  int readsSeen_ = 0;
};

// The hand-moved clock, counting the timers made on it.
class CountingClock : public ManualClock {
 public:
  using ManualClock::ManualClock;
  std::unique_ptr<ClockTimer> createTimer(std::function<void()> callback) override {
    ++made;
    return ManualClock::createTimer(std::move(callback));
  }
  int made = 0;
};

struct SharedFile {
  std::string bytes;
  RemoteComputerFileEntry entry;
};

class RemoteMediaSourcesTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
    standIn.addP2PShare(kComputer, kDevice, kFolder, "share-1");
    standIn.setFileTicketMinter([this](std::int64_t, std::int64_t, const QString& relative) -> std::optional<QString> {
      if (ticket) return ticket();
      if (refuseTickets) return std::nullopt;
      return lanTicket(relative, ticketPort ? ticketPort : lanPort);
    });
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
    fs::create_directories(dir / "share");
    share.localId = "share-1";
    share.name = "share";
    share.path = QString::fromStdString((dir / "share").string());
    share.entryKind = SharedEntryKind::folder;

    // B: its LAN file server and, unless the test plays it, its answering side.
    const test_computer::Shares shares = [this] { return std::vector<SharedFolder>{share}; };
    server = test_computer::lanServer(shares, observerB, test_tickets::kKey);
    lanPort = server->port();
    if (realAnswering)
      answering = test_computer::answeringSide(*transfers, *gateway, observerB, QString::fromLatin1(kDevice), shares,
                                               dir / "home");

    // A.
    RemoteWebRtcDownload::Options p2p;
    p2p.peers = test_api::loopbackPeers();
    offering = std::make_unique<RemoteWebRtcDownload>(&gateway->events(), p2p);
    remoteApi = std::make_shared<RemoteFilesApi>(api->httpClientProvider()());
    previousSink = AppLog::setSink([this](const LogRecord& record) { logs.push_back(record); });
  }
  void TearDown() override {
    AppLog::setSink(previousSink);
    if (answering) answering->dispose();
    if (server) awaitTask(server->dispose());
    gateway->dispose();
  }

  QString lanTicket(const QString& relative, std::uint16_t port,
                    std::optional<std::int64_t> exp = QDateTime::currentMSecsSinceEpoch() + 600'000) const {
    nlohmann::json claims{{"folder", "share-1"}, {"path", relative.toStdString()}};
    if (exp) claims["exp"] = *exp;
    const std::string minted = test_tickets::mint(claims, test_tickets::kKey);
    return QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
        .arg(port)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(minted))));
  }

  // A file of B's share as the listing names it; published to the service for range sessions.
  SharedFile shareFile(const std::string& relative, std::size_t size, unsigned seed) {
    SharedFile file{pattern(size, seed), {}};
    testing_support::writeFile(dir / "share" / relative, file.bytes);
    const QFileInfo info(QString::fromStdString((dir / "share" / relative).string()));
    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(info.lastModified().toMSecsSinceEpoch(), Qt::UTC);
    file.entry.computerId = kComputer;
    file.entry.folderId = kFolder;
    file.entry.size = static_cast<std::int64_t>(size);
    file.entry.relativePath = QString::fromStdString(relative);
    file.entry.name = QString::fromStdString(fs::path(relative).filename().string());
    file.entry.modifiedAt = modified;
    standIn.setP2PSource(kFolder, file.entry.relativePath, file.entry.size, modified.toString(Qt::ISODateWithMs));
    return file;
  }
  // A file of B's share whose modified time is `micros`, as A reads it from B's listing, which
  // carries the microseconds; its range sessions get the listed time from the service.
  SharedFile listedFile(const std::string& relative, std::size_t size, unsigned seed, std::int64_t micros) {
    SharedFile file{pattern(size, seed), {}};
    const fs::path path = dir / "share" / relative;
    testing_support::writeFile(path, file.bytes);
    setModified(path, micros);
    const std::string listed = utcIsoText(micros);
    file.entry = readRemoteComputerFileEntry(ordered_json{{"computer_id", kComputer},
                                                          {"folder_id", kFolder},
                                                          {"file_size", size},
                                                          {"relative_path", relative},
                                                          {"parent_path", ""},
                                                          {"name", relative},
                                                          {"mime_type", "video/mp4"},
                                                          {"is_directory", false},
                                                          {"modified_at", listed}});
    standIn.setP2PSource(kFolder, file.entry.relativePath, file.entry.size, QString::fromStdString(listed));
    return file;
  }
  static void setModified(const fs::path& path, std::int64_t micros) {
    const timespec at{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000 * 1000)};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // A GET from `from` to the end through the stream proxy over fresh sources, as the preview plays.
  std::optional<raw_http::Reply> throughProxy(const RemoteComputerFileEntry& entry, std::int64_t from) {
    std::unique_ptr<RemoteMediaStreamProxy> proxy = awaitTask(RemoteMediaStreamProxy::open(
        QStringLiteral("video/mp4"), QStringLiteral(".mp4"), entry.size, sources(entry), clock));
    const auto port = static_cast<std::uint16_t>(proxy->url().port());
    raw_http::RawClient client(port);
    std::optional<raw_http::Reply> reply;
    if (client.send("GET " + proxy->url().path().toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nRange: bytes=" + std::to_string(from) + "-\r\n\r\n"))
      reply = client.reply(false, 20000);
    awaitTask(proxy->close(), 10000);
    return reply;
  }
  static std::string etagOf(const SharedFile& file, std::int64_t sizeDelta = 0, std::int64_t msDelta = 0) {
    return "\"" + std::to_string(file.entry.size + sizeDelta) + "-" +
           std::to_string((file.entry.modifiedAt->toMSecsSinceEpoch() + msDelta) * 1000 + 417) + "-0a1b\"";
  }
  RemoteComputerFileDevice device(bool p2pRange = true) const {
    RemoteComputerFileDevice d;
    d.computerId = kComputer;
    d.deviceId = kDevice;
    d.p2pRange = p2pRange;
    return d;
  }
  std::unique_ptr<RemoteMediaSources> sources(const RemoteComputerFileEntry& entry, bool p2pRange = true) {
    RemoteMediaSources::Options options;
    options.clock = &clock;
    std::function<bool()> isCurrent = [this] { return current; };
    return std::make_unique<RemoteMediaSources>(remoteApi, *offering, device(p2pRange), entry, isCurrent, options);
  }

  std::exception_ptr prepareFailure(RemoteMediaSource& s) {
    try {
      awaitTask(s.prepare(token), 30000);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::string readText(RemoteMediaSource& s, std::int64_t offset, std::int64_t length) {
    return awaitTask(s.read(offset, length, token), 30000).toStdString();
  }
  std::string readFailure(RemoteMediaSource& s, std::int64_t offset, std::int64_t length) {
    try {
      awaitTask(s.read(offset, length, token), 30000);
    } catch (...) {
      return failureText(std::current_exception());
    }
    return "none";
  }

  std::size_t ticketRequests() const {
    return standIn
        .requestsTo(QStringLiteral("/warehouse/computers/%1/folders/%2/files/ticket").arg(kComputer).arg(kFolder))
        .size();
  }
  std::size_t rangeSessions() const { return standIn.requestsTo("/warehouse/computers/p2p-sessions").size(); }
  // The reason the sources gave for leaving the LAN road, as logged; "" when they never did.
  std::string lanLeft() const {
    for (const LogRecord& line : logs)
      if (line.message.rfind("media preview: ", 0) == 0) return line.message;
    return "";
  }
  bool timerOf(std::chrono::milliseconds delay) const {
    const auto delays = clock.pendingDelays();
    return std::find(delays.begin(), delays.end(), delay) != delays.end();
  }

  bool realAnswering = true;
  testing_support::TempDir dir;
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  SharedFolder share;
  TransferObserver observerB;
  std::unique_ptr<LanFileServer> server;
  std::unique_ptr<P2PTransferCoordinator> answering;
  std::uint16_t lanPort = 0;
  std::uint16_t ticketPort = 0;
  bool refuseTickets = false;
  std::function<std::optional<QString>()> ticket;
  std::unique_ptr<RemoteWebRtcDownload> offering;
  std::shared_ptr<RemoteFilesGateway> remoteApi;
  // Real time at the start, so that the tickets' expiries read as the LAN server reads them.
  CountingClock clock{QDateTime::currentDateTimeUtc()};
  bool current = true;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
  AppLog::Sink previousSink;
  std::vector<LogRecord> logs;
};

// Reads of every shape at once, as the proxy issues them; each must be exactly its bytes.
void expectReads(RemoteMediaSourcesTest& t, RemoteMediaSource& s, const std::string& bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  for (const auto& [offset, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 1}, {size - 1, 1}, {1000, 524288}, {size - 49149, 49149}}) {
    EXPECT_EQ(t.readText(s, offset, length), bytes.substr(offset, length)) << offset << "+" << length;
  }
  std::vector<std::shared_ptr<Pending<QByteArray>>> reads;
  for (std::int64_t offset = 0; offset < size; offset += 512 * kKiB)
    reads.push_back(start(s.read(offset, std::min<std::int64_t>(512 * kKiB, size - offset), t.token)));
  ASSERT_TRUE(
      spinUntil([&] { return std::all_of(reads.begin(), reads.end(), [](auto& r) { return r->ended; }); }, 30000));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i]->text(), "none") << i;
    EXPECT_EQ(reads[i]->value->toStdString(), bytes.substr(i * 512 * kKiB, 512 * kKiB)) << i;
  }
}

// ---- the two roads ----

TEST_F(RemoteMediaSourcesTest, OverTheLanEveryReadIsTheFilesBytesUnderOneTicketAndKeptConnections) {
  const SharedFile file = shareFile("movie.mkv", 3 * kMiB + 17, 1);
  testing_support::TcpForwarder hop(lanPort);
  ticketPort = hop.port();
  auto s = sources(file.entry);
  // Two prepares at once share the one check.
  auto first = start(s->prepare(token));
  auto second = start(s->prepare(token));
  ASSERT_TRUE(spinUntil([&] { return first->ended && second->ended; }, 20000));
  ASSERT_EQ(first->text(), "none");
  ASSERT_EQ(second->text(), "none");
  expectReads(*this, *s, file.bytes);
  EXPECT_EQ(ticketRequests(), 1u);
  EXPECT_EQ(rangeSessions(), 0u);
  EXPECT_EQ(lanLeft(), "");
  // Eleven reads and the check over at most eight connections.
  EXPECT_LE(hop.accepted(), static_cast<std::uint64_t>(RemoteMediaSources::kLanConnections));

  current = false;  // the playback went stale
  EXPECT_EQ(readFailure(*s, 0, 10), "cancelled");
  EXPECT_EQ(failureText(prepareFailure(*s)), "cancelled");
}

TEST_F(RemoteMediaSourcesTest, OverPeerToPeerEveryReadIsTheFilesBytesOnOneRangeSession) {
  const SharedFile file = shareFile("movie.mkv", 2 * kMiB + 5, 2);
  refuseTickets = true;
  auto s = sources(file.entry);
  ASSERT_EQ(failureText(prepareFailure(*s)), "none");
  EXPECT_NE(lanLeft(), "");
  expectReads(*this, *s, file.bytes);
  EXPECT_EQ(rangeSessions(), 1u);
  EXPECT_EQ(ticketRequests(), 1u);
  awaitTask(s->close(), 10000);
  const std::int64_t session = 100;
  ASSERT_TRUE(spinUntil([&] { return !standIn.p2pStatusPosts(session).empty(); }));
  EXPECT_EQ(standIn.p2pStatusPosts(session), (std::vector<std::pair<QString, QString>>{{"cancelled", ""}}));
}

// The LAN is tried once: a device that takes no connection in 850 ms, or sends no answer in
// 900 ms, leaves the sources on the peer-to-peer road, which they keep once the LAN is back.
TEST_F(RemoteMediaSourcesTest, ALanThatDoesNotAnswerGivesWayToPeerToPeerForGood) {
  const SharedFile file = shareFile("clip.mp4", 700 * kKiB, 3);
  for (const bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "no answer" : "no connection");
    standIn.clearRequests();
    logs.clear();
    std::optional<FullListener> full;
    std::optional<testing_support::TcpForwarder> silent;
    if (connects) {
      silent.emplace(lanPort);
      silent->freeze();
      ticketPort = silent->port();
    } else {
      full.emplace();
      ticketPort = full->port();
    }
    auto s = sources(file.entry);
    auto prepared = start(s->prepare(token));
    if (connects) {
      ASSERT_TRUE(spinUntil([&] { return silent->accepted() == 1 && timerOf(RemoteMediaSources::kLanCheckLimit); }));
      clock.advance(RemoteMediaSources::kLanCheckLimit - 1ms);
      QCoreApplication::processEvents();
      EXPECT_EQ(rangeSessions(), 0u);
      clock.advance(1ms);
    }
    ASSERT_TRUE(spinUntil([&] { return prepared->ended; }, 20000));
    ASSERT_EQ(prepared->text(), "none");
    EXPECT_EQ(rangeSessions(), 1u);
    EXPECT_NE(lanLeft(), "");

    // The LAN answers again: the sources stay where they are.
    testing_support::TcpForwarder back(lanPort);
    ticketPort = back.port();
    ASSERT_EQ(failureText(prepareFailure(*s)), "none");
    EXPECT_EQ(readText(*s, 100, 300 * kKiB), file.bytes.substr(100, 300 * kKiB));
    EXPECT_EQ(readText(*s, 0, 10), file.bytes.substr(0, 10));
    EXPECT_EQ(back.accepted(), 0u);
    EXPECT_EQ(ticketRequests(), 1u);
    EXPECT_EQ(rangeSessions(), 1u);
    awaitTask(s->close(), 10000);
  }
}

// The playback as the preview opens it: the stream proxy over the sources serves B's file, and
// answers 409 for a file that is no longer the listed one.
TEST_F(RemoteMediaSourcesTest, TheStreamProxyOverTheSourcesServesTheFileAndRefusesAChangedOne) {
  const SharedFile file = shareFile("clip.mp4", 1 * kMiB + 3, 14);
  ScriptedMediaPeer changed(file.bytes, etagOf(file, 1));
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the listed file" : "another file");
    if (!same) ticket = [&changed] { return QString::fromStdString(changed.ticketUrl()); };
    const std::optional<raw_http::Reply> reply = throughProxy(file.entry, 1000);
    ASSERT_TRUE(reply);
    if (same) {
      EXPECT_EQ(reply->status, 206);
      EXPECT_EQ(reply->body, file.bytes.substr(1000));
    } else {
      EXPECT_EQ(reply->status, 409);
      EXPECT_EQ(reply->body, "");
      EXPECT_EQ(changed.count("GET"), 0);
    }
  }
  EXPECT_EQ(rangeSessions(), 0u);
}

// B lists a file's modified time to the microsecond, and a real file's time has any part below
// the millisecond. Whatever that part, the file plays through the proxy on both roads; touched
// after it was listed, it is refused on both.
TEST_F(RemoteMediaSourcesTest, AListedTimesPartBelowTheMillisecondPlaysOnBothRoads) {
  constexpr std::int64_t kSecond = 1'766'000'000'000'000;  // µs, 2025-12-17
  const std::vector<std::int64_t> fractions = {0, 100, 499, 500, 700, 982'860, 999'999};
  for (std::size_t i = 0; i < fractions.size(); ++i) {
    const std::int64_t micros = kSecond + fractions[i];
    SCOPED_TRACE(utcIsoText(micros));
    const SharedFile file = listedFile("clip" + std::to_string(i) + ".mp4", 200 * kKiB + i, 30 + unsigned(i), micros);
    for (const bool lan : {true, false}) {
      SCOPED_TRACE(lan ? "over the LAN" : "over peer-to-peer");
      refuseTickets = !lan;
      const std::size_t sessions = rangeSessions();
      const std::optional<raw_http::Reply> reply = throughProxy(file.entry, 1000);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 206);
      EXPECT_TRUE(reply->body == file.bytes.substr(1000)) << reply->body.size() << " bytes";
      EXPECT_EQ(rangeSessions(), sessions + (lan ? 0 : 1));
    }
    if (i + 1 < fractions.size()) continue;
    // One millisecond later than listed: another file on either road.
    setModified(dir / "share" / file.entry.relativePath.toStdString(), micros + 1000);
    for (const bool lan : {true, false}) {
      SCOPED_TRACE(lan ? "touched, over the LAN" : "touched, over peer-to-peer");
      refuseTickets = !lan;
      const std::optional<raw_http::Reply> reply = throughProxy(file.entry, 0);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 409);
      EXPECT_EQ(reply->body, "");
    }
  }
}

// ---- proofs that the file changed ----

// Whatever in the check's answer says that this is not the listed file fails every prepare and
// every read the same way, and no other road is tried.
TEST_F(RemoteMediaSourcesTest, ACheckAnswerOfAnotherFileFailsEveryCallAndNoOtherRoadIsTried) {
  const SharedFile file = shareFile("song.flac", 200 * kKiB, 4);
  const std::string size = std::to_string(file.entry.size);
  struct Case {
    const char* name;
    std::vector<std::string> head;  // the HEAD answer's header lines
    int status = 200;
  };
  const std::vector<Case> cases = {
      {"a tag of another size", {"ETag: " + etagOf(file, 1), "Accept-Ranges: bytes", "Content-Length: " + size}},
      {"a tag of another time", {"ETag: " + etagOf(file, 0, 1), "Accept-Ranges: bytes", "Content-Length: " + size}},
      {"a weak tag", {"ETag: W/" + etagOf(file), "Accept-Ranges: bytes", "Content-Length: " + size}},
      {"no tag", {"Accept-Ranges: bytes", "Content-Length: " + size}},
      {"another length", {"ETag: " + etagOf(file), "Accept-Ranges: bytes", "Content-Length: 1"}},
      {"no ranges", {"ETag: " + etagOf(file), "Accept-Ranges: none", "Content-Length: " + size}},
      {"precondition failed", {"Content-Length: 0"}, 412},
      {"conflict", {"Content-Length: 0"}, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    ScriptedMediaPeer peer(file.bytes, etagOf(file), [&](const RawRequest& request, int) -> std::optional<RawResponse> {
      if (request.method != "HEAD") return std::nullopt;
      return RawResponse::of(c.status, c.head, "", true);
    });
    ticket = [&peer] { return QString::fromStdString(peer.ticketUrl()); };
    auto s = sources(file.entry);
    EXPECT_EQ(failureText(prepareFailure(*s)), kChangedText);
    EXPECT_EQ(failureText(prepareFailure(*s)), kChangedText);
    EXPECT_EQ(readFailure(*s, 0, 100), kChangedText);
    EXPECT_EQ(peer.count("HEAD"), 1);
    EXPECT_EQ(peer.count("GET"), 0);
    EXPECT_EQ(rangeSessions(), 0u);
    awaitTask(s->close(), 10000);
  }
}

// ---- reads over the LAN that go wrong ----

// A LAN read answered with anything but exactly the asked bytes of the checked file: a proof of
// change fails the read; anything else leaves the LAN road for good, the read itself then
// coming over peer-to-peer.
TEST_F(RemoteMediaSourcesTest, ALanReadAnswerThatIsNotTheAskedBytesIsNeverTakenForThem) {
  const SharedFile file = shareFile("movie.mkv", 900 * kKiB, 5);
  const std::string size = std::to_string(file.entry.size);
  using Answer = std::function<RawResponse(const ScriptedMediaPeer&, const RawRequest&)>;
  struct Case {
    const char* name;
    Answer get;
    std::string outcome;  // "p2p: <logged reason>" or the read's failure
    int waits = 0;        // the read's waits before the answer stops, when it stops
  };
  auto head = [](const ScriptedMediaPeer& peer, const RawRequest& request, std::string contentRange, std::size_t length,
                 const std::string& etag) {
    const auto [first, last] = ScriptedMediaPeer::range(request);
    return RawResponse::of(206, {"ETag: " + etag, "Content-Range: " + contentRange},
                           peer.bytes().substr(first, std::min(length, last - first + 1)));
  };
  const std::vector<Case> cases = {
      {"the whole file, 200",
       [](const ScriptedMediaPeer& peer, const RawRequest&) {
         return RawResponse::of(200, {"ETag: " + peer.etag()}, peer.bytes());
       },
       std::string("p2p: ") + RemoteMediaSources::kUnavailable},
      {"another range",
       [&](const ScriptedMediaPeer& peer, const RawRequest& request) {
         return head(peer, request, "bytes 0-99/" + size, 100, peer.etag());
       },
       std::string("p2p: ") + RemoteMediaSources::kUnavailable},
      {"a body that ends short",
       [&](const ScriptedMediaPeer& peer, const RawRequest& request) {
         RawResponse r = peer.media(request);
         r.sendOnly = r.bytes.size() - 10;
         return r;
       },
       std::string("p2p: ") + RemoteMediaSources::kUnavailable},
      {"no answer in 6 s",
       [](const ScriptedMediaPeer&, const RawRequest&) {
         RawResponse r;
         r.stall = true;
         return r;
       },
       std::string("p2p: ") + RemoteMediaSources::kUnavailable, 1},
      {"a body that stops for 6 s",
       [](const ScriptedMediaPeer& peer, const RawRequest& request) {
         RawResponse r = peer.media(request);
         r.bytes.resize(r.bytes.find("\r\n\r\n") + 4 + 1000);  // the head and one piece
         r.stall = true;
         return r;
       },
       "p2p: body stalled", 3},
      {"another tag",
       [&](const ScriptedMediaPeer& peer, const RawRequest& request) {
         const auto [first, last] = ScriptedMediaPeer::range(request);
         return head(
             peer, request,
             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(peer.bytes().size()),
             last - first + 1, etagOf(file, 0, 5));
       },
       kChangedText},
      {"precondition failed", [](const ScriptedMediaPeer&, const RawRequest&) { return RawResponse::of(412, {}, ""); },
       kChangedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    logs.clear();
    std::unique_ptr<ScriptedMediaPeer> peer;
    peer = std::make_unique<ScriptedMediaPeer>(file.bytes, etagOf(file),
                                               [&](const RawRequest& request, int) -> std::optional<RawResponse> {
                                                 if (request.method == "HEAD") return std::nullopt;
                                                 return c.get(*peer, request);
                                               });
    ticket = [&peer] { return QString::fromStdString(peer->ticketUrl()); };
    auto s = sources(file.entry);
    ASSERT_EQ(failureText(prepareFailure(*s)), "none");
    const int timers = clock.made;
    auto read = start(s->read(4096, 300 * kKiB, token));
    if (c.waits > 0) {
      // Every wait of the read makes its own timer: the one for the head, and a fresh one after
      // the head and after each body piece. The last one runs its full 6 s.
      ASSERT_TRUE(spinUntil([&] { return peer->count("GET") == 1 && clock.made >= timers + c.waits; }));
      clock.advance(RemoteMediaSources::kLanReadLimit - 1ms);
      QCoreApplication::processEvents();
      EXPECT_FALSE(read->ended);
      clock.advance(1ms);
    }
    ASSERT_TRUE(spinUntil([&] { return read->ended; }, 20000));
    if (c.outcome.rfind("p2p: ", 0) == 0) {
      ASSERT_EQ(read->text(), "none");
      EXPECT_EQ(read->value->toStdString(), file.bytes.substr(4096, 300 * kKiB));
      EXPECT_EQ(rangeSessions(), 1u);
      EXPECT_NE(lanLeft().find(c.outcome.substr(5)), std::string::npos) << lanLeft();
      // The next read goes straight to the range session.
      EXPECT_EQ(readText(*s, 0, 64), file.bytes.substr(0, 64));
      EXPECT_EQ(peer->count("GET"), 1);
    } else {
      EXPECT_EQ(read->text(), c.outcome);
      EXPECT_EQ(rangeSessions(), 0u);
    }
    awaitTask(s->close(), 10000);
    peer.reset();
  }
}

// Holds answers on the LAN peer's threads until the test opens it.
class ThreadGate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A read queued behind as many as there are connections is timed from when a connection sends
// it: a queue of reads on a slow link does not leave the LAN road.
TEST_F(RemoteMediaSourcesTest, AReadWaitingForAFreeConnectionIsTimedFromWhenItIsSent) {
  const SharedFile file = shareFile("movie.mkv", 64 * kKiB, 12);
  constexpr int kLanes = RemoteMediaSources::kLanConnections;
  ThreadGate first;  // the answers of the first kLanes reads
  ThreadGate last;   // the answer of the one queued behind them
  // Told apart by their ranges: the peer's threads may answer in another order than they came.
  const std::string queued = "bytes=" + std::to_string(kLanes * 1000) + "-" + std::to_string(kLanes * 1000 + 999);
  std::unique_ptr<ScriptedMediaPeer> peer;
  peer = std::make_unique<ScriptedMediaPeer>(file.bytes, etagOf(file),
                                             [&](const RawRequest& request, int) -> std::optional<RawResponse> {
                                               if (request.method == "GET")
                                                 (request.header("range") == queued ? last : first).wait();
                                               return std::nullopt;
                                             });
  const auto release = qScopeGuard([&] {
    first.open();
    last.open();
  });
  ticket = [&peer] { return QString::fromStdString(peer->ticketUrl()); };
  auto s = sources(file.entry);
  ASSERT_EQ(failureText(prepareFailure(*s)), "none");
  std::vector<std::shared_ptr<Pending<QByteArray>>> reads;
  for (int i = 0; i <= kLanes; ++i) reads.push_back(start(s->read(i * 1000, 1000, token)));
  ASSERT_TRUE(spinUntil([&] { return peer->count("GET") == kLanes; }));
  clock.advance(RemoteMediaSources::kLanReadLimit - 1ms);
  first.open();
  ASSERT_TRUE(spinUntil([&] {
    return peer->count("GET") == kLanes + 1 &&
           std::all_of(reads.begin(), reads.end() - 1, [](auto& r) { return r->ended; });
  }));
  // Asked for twice its limit ago, sent less than its limit ago.
  clock.advance(RemoteMediaSources::kLanReadLimit - 1ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(reads.back()->ended);
  last.open();
  ASSERT_TRUE(spinUntil([&] { return std::all_of(reads.begin(), reads.end(), [](auto& r) { return r->ended; }); }));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i]->text(), "none") << i;
    EXPECT_EQ(reads[i]->value->toStdString(), file.bytes.substr(i * 1000, 1000)) << i;
  }
  EXPECT_EQ(lanLeft(), "");
  EXPECT_EQ(rangeSessions(), 0u);
  awaitTask(s->close(), 10000);
}

// A ticket the device refuses is renewed once for the request; refused again, the LAN road is
// left. A ticket whose expiry cannot be read is used until then.
TEST_F(RemoteMediaSourcesTest, ARefusedTicketIsRenewedOnceAndARefusalAfterThatLeavesTheLan) {
  const SharedFile file = shareFile("movie.mkv", 600 * kKiB, 6);
  struct Case {
    const char* name;
    std::vector<int> refusals;  // the status of each GET before the right answer
    bool lan;
  };
  const std::vector<Case> cases = {
      {"401, then the bytes", {401}, true},
      {"403, then the bytes", {403}, true},
      {"401 twice", {401, 401}, false},
      {"403, then 401", {403, 401}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    logs.clear();
    ScriptedMediaPeer peer(file.bytes, etagOf(file),
                           [&](const RawRequest& request, int nth) -> std::optional<RawResponse> {
                             if (request.method == "HEAD" || nth > static_cast<int>(c.refusals.size()))
                               return std::nullopt;
                             return RawResponse::of(c.refusals[nth - 1], {}, "");
                           });
    ticket = [&peer] { return QString::fromStdString(peer.ticketUrl()); };  // no expiry in it
    auto s = sources(file.entry);
    ASSERT_EQ(failureText(prepareFailure(*s)), "none");
    EXPECT_EQ(readText(*s, 10, 200 * kKiB), file.bytes.substr(10, 200 * kKiB));
    EXPECT_EQ(ticketRequests(), 2u);
    const auto gets = peer.requests();
    std::vector<std::string> targets;
    for (const RawRequest& r : gets)
      if (r.method == "GET") targets.push_back(r.target);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);  // the second pass went with the renewed ticket
    EXPECT_EQ(rangeSessions(), c.lan ? 0u : 1u);
    if (c.lan) {
      EXPECT_EQ(lanLeft(), "");
      EXPECT_EQ(readText(*s, 0, 100), file.bytes.substr(0, 100));  // on the renewed ticket
      EXPECT_EQ(ticketRequests(), 2u);
    } else {
      EXPECT_NE(lanLeft().find(RemoteMediaSources::kUnavailable), std::string::npos) << lanLeft();
    }
    awaitTask(s->close(), 10000);
  }
}

TEST_F(RemoteMediaSourcesTest, ATicketIsRenewedOnceLessThanThirtySecondsOfItAreLeft) {
  const SharedFile file = shareFile("movie.mkv", 300 * kKiB, 7);
  const std::int64_t expiry = clock.now().toMSecsSinceEpoch() + 60'000;
  ticket = [&] { return lanTicket(file.entry.relativePath, lanPort, expiry); };
  auto s = sources(file.entry);
  ASSERT_EQ(failureText(prepareFailure(*s)), "none");
  EXPECT_EQ(readText(*s, 0, 100), file.bytes.substr(0, 100));
  clock.advance(29'000ms);
  EXPECT_EQ(readText(*s, 100, 100), file.bytes.substr(100, 100));
  EXPECT_EQ(ticketRequests(), 1u);
  clock.advance(1'000ms);  // 30 s left: not more than the margin
  EXPECT_EQ(readText(*s, 200, 100), file.bytes.substr(200, 100));
  EXPECT_EQ(ticketRequests(), 2u);
  EXPECT_EQ(rangeSessions(), 0u);
}

// Ticket answers that give no LAN address of the file, or none in time, leave the LAN road.
TEST_F(RemoteMediaSourcesTest, ATicketThatIsNoFileAddressLeavesTheLan) {
  const SharedFile file = shareFile("movie.mkv", 100 * kKiB, 8);
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(lanPort);
  struct Case {
    const char* name;
    QString url;
    std::string reason;
    bool hang = false;
  };
  const std::vector<Case> cases = {
      {"another path", base + "/archive?ticket=abc", RemoteMediaSources::kUnavailable},
      {"an empty ticket", base + "/files?ticket=", RemoteMediaSources::kUnavailable},
      {"no ticket", base + "/files", RemoteMediaSources::kUnavailable},
      {"not a LAN address", "ftp://127.0.0.1/files?ticket=abc", "传输地址不可用"},
      {"no answer in 950 ms", base, "ticket timed out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    standIn.clearScripts();
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
    logs.clear();
    const QString url = c.url;
    ticket = [url] { return url; };
    if (c.hang) {
      stand_in::ScriptedReply hang;
      hang.hang = true;
      hang.times = 1;
      standIn.script(
          "POST", QStringLiteral("/warehouse/computers/%1/folders/%2/files/ticket").arg(kComputer).arg(kFolder), hang);
    }
    auto s = sources(file.entry);
    auto prepared = start(s->prepare(token));
    if (c.hang) {
      ASSERT_TRUE(spinUntil([&] { return ticketRequests() == 1 && timerOf(RemoteMediaSources::kTicketLimit); }));
      clock.advance(RemoteMediaSources::kTicketLimit);
    }
    ASSERT_TRUE(spinUntil([&] { return prepared->ended; }, 20000));
    EXPECT_EQ(prepared->text(), "none");
    EXPECT_NE(lanLeft().find(c.reason), std::string::npos) << lanLeft();
    EXPECT_EQ(lanLeft().find("ticket="), std::string::npos);  // the grant is never logged
    EXPECT_EQ(rangeSessions(), 1u);
    EXPECT_EQ(readText(*s, 0, 1000), file.bytes.substr(0, 1000));
    awaitTask(s->close(), 10000);
  }
}

// ---- the peer-to-peer road's limits ----

TEST_F(RemoteMediaSourcesTest, WithoutAModifiedTimeOrRangeSessionsOnlyTheLanRoadExists) {
  SharedFile file = shareFile("movie.mkv", 200 * kKiB, 9);
  RemoteComputerFileEntry untimed = file.entry;
  untimed.modifiedAt.reset();
  {
    auto s = sources(untimed);  // the LAN compares no time then
    ASSERT_EQ(failureText(prepareFailure(*s)), "none");
    EXPECT_EQ(readText(*s, 5, 100 * kKiB), file.bytes.substr(5, 100 * kKiB));
  }
  refuseTickets = true;
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "no modified time" : "no range sessions");
    auto s = sources(ranges ? untimed : file.entry, ranges);
    EXPECT_EQ(failureText(prepareFailure(*s)), kUnavailableText);
    EXPECT_EQ(readFailure(*s, 0, 10), kUnavailableText);
  }
  EXPECT_EQ(rangeSessions(), 0u);
}

// A range read that breaks the session is tried once more on a fresh session; a second break is
// the read's failure.
class HandAnsweredMediaTest : public RemoteMediaSourcesTest {
 public:
  HandAnsweredMediaTest() { realAnswering = false; }
};

TEST_F(HandAnsweredMediaTest, ARangeReadThatBreaksItsSessionIsTriedOnceOnAFreshOne) {
  const SharedFile file = shareFile("movie.mkv", 400 * kKiB, 10);
  refuseTickets = true;
  using Reads = HandRangeAnswerer::Reads;
  for (const Reads retried : {Reads::serve, Reads::refuse}) {
    SCOPED_TRACE(retried == Reads::serve ? "the fresh session serves" : "the fresh session breaks too");
    standIn.clearRequests();
    HandRangeAnswerer answerer(standIn, file.bytes, file.entry.modifiedAt->toMSecsSinceEpoch());
    auto s = sources(file.entry);
    auto prepared = start(s->prepare(token));
    ASSERT_TRUE(answerer.answerNext(Reads::refuse));
    ASSERT_TRUE(spinUntil([&] { return prepared->ended; }, 20000));
    ASSERT_EQ(prepared->text(), "none");
    auto read = start(s->read(1000, 200 * kKiB, token));
    ASSERT_TRUE(answerer.answerNext(retried));
    ASSERT_TRUE(spinUntil([&] { return read->ended; }, 20000));
    if (retried == Reads::serve) {
      ASSERT_EQ(read->text(), "none");
      EXPECT_EQ(read->value->toStdString(), file.bytes.substr(1000, 200 * kKiB));
      EXPECT_EQ(answerer.readsSeen(), 2);
    } else {
      EXPECT_EQ(read->text(), std::string("p2p: ") + P2PRangeReader::kBroken);
    }
    EXPECT_EQ(rangeSessions(), 2u);
    awaitTask(s->close(), 10000);
  }
}

// ---- closing and dropping ----

TEST_F(RemoteMediaSourcesTest, ClosingDuringALanReadEndsItCancelledAndDropsTheConnection) {
  const SharedFile file = shareFile("movie.mkv", 800 * kKiB, 11);
  ScriptedMediaPeer peer(file.bytes, etagOf(file), [&](const RawRequest& request, int) -> std::optional<RawResponse> {
    if (request.method == "HEAD") return std::nullopt;
    RawResponse r;
    r.untilHangUp = true;  // a head and a few bytes, then nothing
    r.bytes = "HTTP/1.1 206 X\r\nETag: " + etagOf(file) + "\r\nContent-Range: bytes 0-524287/" +
              std::to_string(file.entry.size) + "\r\nContent-Length: 524288\r\n\r\nabc";
    return r;
  });
  ticket = [&peer] { return QString::fromStdString(peer.ticketUrl()); };
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    auto s = sources(file.entry);
    ASSERT_EQ(failureText(prepareFailure(*s)), "none");
    const int gets = peer.count("GET");
    auto read = start(s->read(0, 512 * kKiB, token));
    ASSERT_TRUE(spinUntil([&] { return peer.count("GET") == gets + 1; }));
    if (drop) {
      s.reset();
    } else {
      awaitTask(s->close(), 10000);
    }
    ASSERT_TRUE(spinUntil([&] { return read->ended; }));
    EXPECT_EQ(read->text(), "cancelled");
    ASSERT_TRUE(spinUntil([&] { return peer.hangUps() == (drop ? 2 : 1); }));
    if (!drop) {
      EXPECT_EQ(failureText(prepareFailure(*s)), "cancelled");
      EXPECT_EQ(readFailure(*s, 0, 10), "cancelled");
    }
  }
  EXPECT_EQ(rangeSessions(), 0u);
}

TEST_F(HandAnsweredMediaTest, ClosingDuringARangeReadEndsItCancelledAndClosesTheSession) {
  const SharedFile file = shareFile("movie.mkv", 300 * kKiB, 12);
  refuseTickets = true;
  HandRangeAnswerer answerer(standIn, file.bytes, file.entry.modifiedAt->toMSecsSinceEpoch());
  auto s = sources(file.entry);
  auto prepared = start(s->prepare(token));
  ASSERT_TRUE(answerer.answerNext(HandRangeAnswerer::Reads::ignore));
  ASSERT_TRUE(spinUntil([&] { return prepared->ended; }, 20000));
  ASSERT_EQ(prepared->text(), "none");
  auto read = start(s->read(0, 100 * kKiB, token));
  ASSERT_TRUE(spinUntil([&] { return answerer.readsSeen() == 1; }));
  awaitTask(s->close(), 10000);
  ASSERT_TRUE(spinUntil([&] { return read->ended; }));
  EXPECT_EQ(read->text(), "cancelled");
  const std::int64_t session = answerer.lastSession();
  ASSERT_TRUE(spinUntil([&] { return !standIn.p2pStatusPosts(session).empty(); }));
  EXPECT_EQ(standIn.p2pStatusPosts(session), (std::vector<std::pair<QString, QString>>{{"cancelled", ""}}));
}

// Sources dropped while their range session is still being opened: the open ends cancelled and
// the session is reported so.
TEST_F(HandAnsweredMediaTest, DroppingTheSourcesWhileASessionOpensEndsItCancelled) {
  const SharedFile file = shareFile("movie.mkv", 100 * kKiB, 13);
  refuseTickets = true;
  auto s = sources(file.entry);
  auto prepared = start(s->prepare(token));
  // Once the offering side posts its candidates it knows the session, and can report on it.
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto record = standIn.p2pSession(100);
        return record && !record->value("mobile_candidates", ordered_json::array()).empty();
      },
      20000));
  s.reset();
  ASSERT_TRUE(spinUntil([&] { return prepared->ended; }, 20000));
  EXPECT_EQ(prepared->text(), "cancelled");
  ASSERT_TRUE(spinUntil([&] { return !standIn.p2pStatusPosts(100).empty(); }, 20000));
  EXPECT_EQ(standIn.p2pStatusPosts(100).front().first, "cancelled");
}

}  // namespace
}  // namespace velmora::remote_media_test
