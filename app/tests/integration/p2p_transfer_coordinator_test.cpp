// The answering desk against the stand-in: sessions arrive by realtime event or the pending list,
// at most two data sessions at once, the share is looked up among the served folders, and a
// stopped run forgets what arrives late. Held sessions are real ones whose asking device does not
// acknowledge, so the sender waits at its window.
#include "application/p2p/p2p_transfer_coordinator.h"

#include <gtest/gtest.h>
#include <map>

#include "application/session/assistant_realtime_gateway.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "data/transfers/assistant_api_transfers.h"
#include "qt_test_support.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/p2p_phone.h"
#include "tests/support/signed_in_api.h"
#include "transport/p2p/p2p_wire_format.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

class P2PTransferCoordinatorTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; }));
    fs::create_directories(dir / "share");
    testing_support::writeFile(dir / "share" / "big.bin", std::string(2 * 1024 * 1024, 'b'));
    share.localId = "share-1";
    share.path = QString::fromStdString((dir / "share").string());
    SensitiveLocations places;
    places.home = dir / "home";
    P2PTransferCoordinator::Collaborators calls;
    calls.api = transfers.get();
    calls.gateway = gateway.get();
    calls.observer = &observer;
    calls.deviceId = [] { return QStringLiteral("device-1"); };
    calls.servedFolders = [this] { return served; };
    calls.status = [this](QString text) { statuses.push_back(text.toStdString()); };
    calls.resolver = SharedFileResolver(places);
    SharedThumbnailSource::Probes probes;
    probes.deviceId = [] { return QStringLiteral("device-1"); };
    probes.folders = [this] { return served; };
    probes.scopeKey = [] { return QStringLiteral("prod:7:device-1"); };
    SharedThumbnailEncoder encoder = [](fs::path) -> QCoro::Task<std::optional<QByteArray>> {
      std::optional<QByteArray> none;
      co_return none;
    };
    thumbnails = std::make_unique<SharedThumbnailSource>(cache, probes, encoder, SharedFileResolver(places));
    calls.thumbnails = thumbnails.get();
    calls.peers = test_api::loopbackPeers();
    served = {share};
    coordinator = std::make_unique<P2PTransferCoordinator>(std::move(calls));
  }
  void TearDown() override {
    coordinator->dispose();
    spinUntil([] { return false; }, 200);  // cancelled transfers close their peers
    offers.clear();
    gateway->dispose();
  }

  // A real offer of a peer that never answers on the channel.
  QString offer(const char* label = p2p::kFileLabel) {
    auto peer = WebRtcPeerConnection::create(WebRtcPeerConfig{}, WebRtcPeerOptions{true});
    peer->createDataChannel(label);
    const QString sdp = awaitTask(peer->createOffer());
    awaitTask(peer->setLocalDescription(sdp, true));
    offers.push_back(std::move(peer));
    return sdp;
  }
  std::int64_t open(ordered_json record, const QString& device = "device-1") {
    if (!record.contains("offer_sdp")) record["offer_sdp"] = offer().toStdString();
    if (!record.contains("folder_local_id")) record["folder_local_id"] = "share-1";
    if (!record.contains("relative_path")) record["relative_path"] = "big.bin";
    return standIn.openP2PSession(test_api::kToken, device, record);
  }
  std::string status(std::int64_t id) { return standIn.p2pSession(id)->value("status", ""); }
  // Waits until the session's realtime events have reached the test; its listener comes after
  // the coordinator's, which decides on admission before any wait, so by then it has decided.
  void watchEvents() {
    seenSubscription = gateway->events().listen([this](const RealtimeEvent& event) {
      if (event.payload.is_object() && event.payload.contains("payload") && event.payload["payload"].is_object()) {
        ++seen[event.payload["payload"].value("id", std::int64_t{0})];
      }
    });
  }
  // Waits for more than `before` events of the session.
  bool eventSeen(std::int64_t id, int before = 0) {
    return spinUntil([&] { return seen[id] > before; }, 10000);
  }
  std::string error(std::int64_t id) { return standIn.p2pSession(id)->value("error_message", ""); }
  bool answered(std::int64_t id) { return !standIn.p2pSession(id)->value("answer_sdp", "").empty(); }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  TransferObserver observer;
  testing_support::TempDir dir;
  SharedFolder share;
  std::vector<SharedFolder> served;
  std::vector<std::string> statuses;
  std::vector<std::unique_ptr<WebRtcPeerConnection>> offers;
  SharedThumbnailCache cache{dir / "cache"};
  std::unique_ptr<SharedThumbnailSource> thumbnails;
  std::unique_ptr<P2PTransferCoordinator> coordinator;
  std::map<std::int64_t, int> seen;
  std::optional<Broadcast<RealtimeEvent>::Subscription> seenSubscription;
};

TEST_F(P2PTransferCoordinatorTest, AdmitsTwoDataSessionsAndLeavesTheThirdAndOthersUntouched) {
  coordinator->begin();
  watchEvents();
  const auto first = open({});
  const auto second = open({{"status", "answered"}});
  ASSERT_TRUE(spinUntil([&] { return answered(first) && answered(second); }, 20000));
  EXPECT_EQ(coordinator->admitted(), 2u);
  const auto third = open({});
  const auto otherDevice = open({}, "device-2");
  const auto ready = open({{"status", "ready"}});
  for (auto id : {third, otherDevice, ready}) ASSERT_TRUE(eventSeen(id)) << id;
  EXPECT_FALSE(answered(third));
  EXPECT_EQ(status(third), "pending");
  EXPECT_FALSE(answered(otherDevice));
  EXPECT_FALSE(answered(ready));
  EXPECT_EQ(coordinator->admitted(), 2u);

  // Thumbnails have a place of their own, one session at a time.
  const auto thumbs =
      open({{"mode", "thumbnail"}, {"relative_path", ""}, {"offer_sdp", offer(p2p::kThumbnailLabel).toStdString()}});
  ASSERT_TRUE(spinUntil([&] { return answered(thumbs); }, 20000));
  const auto moreThumbs =
      open({{"mode", "thumbnail"}, {"relative_path", ""}, {"offer_sdp", offer(p2p::kThumbnailLabel).toStdString()}});
  ASSERT_TRUE(eventSeen(moreThumbs));
  EXPECT_FALSE(answered(moreThumbs));
  EXPECT_EQ(status(moreThumbs), "pending");
  EXPECT_EQ(coordinator->admitted(), 3u);

  // Withdrawing the share cancels its transfers; the freed places take sessions again.
  std::vector<std::int64_t> ended;
  auto sub = coordinator->dataSessionEnded().listen([&](const std::int64_t& id) { ended.push_back(id); });
  coordinator->cancelFolder("share-1");
  ASSERT_TRUE(spinUntil([&] { return ended.size() == 2; }, 20000));
  // A session ends before its report reaches the service.
  ASSERT_TRUE(spinUntil([&] { return status(thumbs) == "cancelled"; }, 20000));
  ASSERT_TRUE(spinUntil([&] { return status(first) == "cancelled"; }, 20000)) << status(first);
  EXPECT_EQ(error(first), "电脑已停止共享");
  coordinator->cancelFolder("share-none");  // no transfers: nothing
}

// A phone that closes its peer connection without closing the channel first, and says so at the
// service, gives its place back at once, however long this side then takes to close its own
// channel and connection; a session turned away meanwhile is taken up then. (The loopback
// phone's stack closes without a word on the wire, so here the service tells of the end; a
// connection that reports closed or failed frees the place the same way.)
TEST_F(P2PTransferCoordinatorTest, APhoneThatOnlyClosesItsConnectionGivesItsPlaceBackAtOnce) {
  std::vector<std::int64_t> ended;
  auto endings = coordinator->dataSessionEnded().listen([&](const std::int64_t& id) { ended.push_back(id); });
  coordinator->begin();
  watchEvents();
  std::vector<std::unique_ptr<test_p2p::Phone>> phones;
  for (int i = 0; i < 2; ++i) {
    auto phone = std::make_unique<test_p2p::Phone>(standIn);
    phone->autoAck = false;  // the sender waits at its window
    const QString sdp = phone->offer(p2p::kFileLabel);
    phone->open({{"offer_sdp", sdp.toStdString()}, {"folder_local_id", "share-1"}, {"relative_path", "big.bin"}});
    phones.push_back(std::move(phone));
  }
  ASSERT_TRUE(spinUntil(
      [&] { return std::all_of(phones.begin(), phones.end(), [](auto& p) { return p->sawType("meta"); }); }, 20000));
  const auto waiting = open({});
  ASSERT_TRUE(eventSeen(waiting));
  EXPECT_FALSE(answered(waiting));  // turned away: both places are taken
  EXPECT_EQ(coordinator->admitted(), 2u);

  const std::int64_t gone = phones[0]->session;
  awaitTask(phones[0]->peer->close());
  const int before = seen[gone];
  standIn.setP2PStatus(gone, "cancelled");
  ASSERT_TRUE(eventSeen(gone, before));
  EXPECT_EQ(ended, std::vector<std::int64_t>{gone});
  ASSERT_TRUE(spinUntil([&] { return answered(waiting); }, 20000)) << status(waiting);
  EXPECT_EQ(coordinator->admitted(), 2u);
  EXPECT_EQ(status(gone), "cancelled");
}

TEST_F(P2PTransferCoordinatorTest, SessionsWithoutAServedSourceAreReportedFailed) {
  coordinator->begin();
  struct Case {
    const char* what;
    ordered_json record;
  } cases[] = {
      {"a share the catalogue no longer holds", {{"folder_local_id", "gone"}}},
      {"a file that does not resolve", {{"relative_path", "missing.bin"}}},
      {"a range session without a source time", {{"range", true}, {"source_size", 10}}},
      {"a range session without a source size", {{"range", true}, {"source_modified_at", "2026-01-01T00:00:00Z"}}},
      {"an archive of a folder that does not exist", {{"mode", "archive"}, {"relative_path", "nowhere"}}},
      {"an archive of a path leaving the share", {{"mode", "archive"}, {"relative_path", "../share"}}},
      {"an archive of a file", {{"mode", "archive"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = open(c.record);
    ASSERT_TRUE(spinUntil([&] { return status(id) == "failed"; }, 10000)) << status(id);
    EXPECT_EQ(error(id), "共享项已撤销或不再可读");
  }
  ASSERT_TRUE(spinUntil([&] { return coordinator->admitted() == 0; }, 10000));
}

TEST_F(P2PTransferCoordinatorTest, ArchiveSessionsOfTheShareAndOfASubFolderAreAnswered) {
  testing_support::writeFile(dir / "share" / "sub" / "a.txt", "a");
  coordinator->begin();
  const auto whole = open({{"mode", "archive"}, {"relative_path", ""}});
  const auto sub = open({{"mode", "archive"}, {"relative_path", "sub"}});
  ASSERT_TRUE(spinUntil([&] { return answered(whole) && answered(sub); }, 20000));
  EXPECT_EQ(coordinator->admitted(), 2u);
  coordinator->cancelFolder("share-1");
  ASSERT_TRUE(spinUntil([&] { return status(whole) == "cancelled" && status(sub) == "cancelled"; }, 20000));
}

TEST_F(P2PTransferCoordinatorTest, PendingSessionsAreTakenUpAtStartAndALateListOfAStoppedRunIsDropped) {
  const auto waiting = open({});  // before the coordinator runs: only the pending list has it
  coordinator->begin();
  ASSERT_TRUE(spinUntil([&] { return answered(waiting); }, 20000));
  coordinator->halt();
  ASSERT_TRUE(spinUntil([&] { return status(waiting) == "cancelled"; }, 10000));

  watchEvents();
  const QString pending = QStringLiteral("/warehouse/computers/p2p-sessions/pending");
  const std::shared_ptr<AssistantHttpClient> client = api->httpClientProvider()();
  for (const bool startedAgain : {false, true}) {
    SCOPED_TRACE(startedAgain ? "a new run is under way when the list arrives" : "nothing runs when the list arrives");
    const auto late = open({});
    ASSERT_TRUE(eventSeen(late));  // told while nothing runs: dropped
    standIn.script(
        "GET", pending,
        stand_in::ScriptedReply{.status = 200,
                                .body = QByteArray::fromStdString(
                                    ordered_json{{"data", {{"sessions", {*standIn.p2pSession(late)}}}}}.dump()),
                                .delay = std::chrono::milliseconds(150),
                                .times = 1});
    // Only the scripted list has the session as pending; a new run's own list has it ended.
    standIn.setP2PStatus(late, "cancelled", {}, false);
    const std::size_t asked = standIn.requestsTo(pending).size();
    coordinator->begin();
    coordinator->halt();  // while the list is on its way
    if (startedAgain) {
      // The stand-in holds the stopped run's list back while the new run starts.
      ASSERT_TRUE(spinUntil([&] { return standIn.requestsTo(pending).size() == asked + 1; }));
      coordinator->begin();
    }
    // Every list asked for has come back, and a call queued behind the last reply has run: the
    // coordinator has had each list in hand.
    const std::size_t lists = asked + (startedAgain ? 2 : 1);
    ASSERT_TRUE(
        spinUntil([&] { return standIn.requestsTo(pending).size() == lists && client->runningRequests() == 0; }));
    bool through = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&through] { through = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(spinUntil([&] { return through; }));
    EXPECT_EQ(coordinator->admitted(), 0u);
    EXPECT_FALSE(answered(late));
    coordinator->halt();
  }
}

}  // namespace
}  // namespace velmora
