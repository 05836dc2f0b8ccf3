// How the offering connection follows its session against an answering side that the test plays
// by hand through the service stand-in (what it publishes, when, and in which order), on a
// hand-moved clock: the poll only runs when the test moves time.
#include <algorithm>
#include <gtest/gtest.h>

#include "application/p2p/remote_p2p_connection.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/p2p_offer_signaling.h"
#include "tests/support/p2p_offering_fixture.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

using test_api::kComputer;
using test_api::kFolder;
using Posts = std::vector<std::pair<QString, QString>>;

std::string connectFailureText(const std::exception_ptr& failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const RemoteP2PUnavailable& e) {
    return std::string("unavailable: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The answering computer played by the test: it answers the offer on its own peer, never takes
// the offerer's candidates (so a channel opens only when the offerer applied its candidates),
// and publishes whatever the test tells it to.
struct HandAnswerer {
  std::unique_ptr<WebRtcPeerConnection> peer;
  std::shared_ptr<WebRtcDataChannel> channel;
  QStringList candidates;
  QString answer;

  void take(const ordered_json& record) {
    peer = WebRtcPeerConnection::create(WebRtcPeerConfig{}, WebRtcPeerOptions{true});
    ASSERT_TRUE(peer);
    WebRtcPeerConnection::Handlers handlers;
    handlers.localCandidate = [this](WebRtcCandidate c) {
      if (auto text = encodeIceCandidate(c.candidate, c.sdpMLineIndex, c.sdpMid)) candidates.push_back(*text);
    };
    handlers.dataChannel = [this](std::shared_ptr<WebRtcDataChannel> ch) { channel = std::move(ch); };
    peer->setHandlers(handlers);
    awaitTask(peer->setRemoteDescription(QString::fromStdString(record.value("offer_sdp", "")), true));
    answer = awaitTask(peer->createAnswer());
    awaitTask(peer->setLocalDescription(answer, false));
    ASSERT_TRUE(spinUntil([&] { return !candidates.isEmpty(); }));
  }
  ~HandAnswerer() {
    if (peer) awaitTask(peer->close());
  }
};

class P2POfferConnectTest : public test_api::P2POfferingTest {
 public:
  using Connect = std::function<QCoro::Task<std::shared_ptr<RemoteP2PChannel>>()>;
  // Starts a connect; its outcome lands in `channel` or `failure`.
  void start(Connect connect) {
    detach([](P2POfferConnectTest& t, Connect c) -> QCoro::Task<void> {
      try {
        t.channel = co_await c();
      } catch (...) {
        t.failure = std::current_exception();
      }
      t.ended = true;
    }(*this, std::move(connect)));
  }
  Connect range() {
    return [this] {
      return offering->connectRange(signaling, RemoteP2PTarget{kComputer, kFolder, "movie.mkv"}, token);
    };
  }
  Connect file() {
    return [this] { return offering->connect(signaling, RemoteP2PTarget{kComputer, kFolder, "movie.mkv"}, token); };
  }
  ordered_json record() { return *standIn.p2pSession(session()); }

  // Realtime events this test has seen; its listener comes after the offering side's, so an
  // event counted here has been handled there.
  std::size_t eventsSeen() {
    if (!seen) {
      seen = std::make_shared<std::size_t>(0);
      seenSubscription = gateway->events().listen([count = seen](const RealtimeEvent&) { ++*count; });
    }
    return *seen;
  }

  std::shared_ptr<std::size_t> seen;
  std::optional<Broadcast<RealtimeEvent>::Subscription> seenSubscription;
  std::exception_ptr failure;
  bool ended = false;
};

TEST_F(P2POfferConnectTest, AnUpdateOfThisSessionIsAppliedAtOnceAndOneOfAnotherIsIgnored) {
  start(range());
  ASSERT_TRUE(spinUntil([&] { return session() != 0 && !record()["mobile_candidates"].empty(); }));
  HandAnswerer answerer;
  answerer.take(record());
  const std::int64_t id = session();
  standIn.setP2PComputerCandidates(id, answerer.candidates, false);
  standIn.setP2PAnswer(id, answerer.answer, false);
  ordered_json other = record();
  other["id"] = id + 1000;
  const std::size_t before = eventsSeen();
  standIn.pushEvent(test_api::kToken, "warehouse_p2p_session.updated",
                    {{"device_id", "device-computer"}, {"payload", other}});
  ASSERT_TRUE(spinUntil([&] { return eventsSeen() > before; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ended);
  standIn.setP2PAnswer(id, answerer.answer, true);
  ASSERT_TRUE(spinUntil([&] { return ended; }, 10000));
  EXPECT_EQ(connectFailureText(failure), "none");
  EXPECT_EQ(signaling->polls, 0);  // the clock never moved: no record was fetched
  // Every candidate post carries all earlier candidates.
  ASSERT_FALSE(signaling->candidatePosts.empty());
  for (std::size_t i = 1; i < signaling->candidatePosts.size(); ++i) {
    const auto& before = signaling->candidatePosts[i - 1];
    EXPECT_EQ(signaling->candidatePosts[i].mid(0, before.size()), before);
  }
}

TEST_F(P2POfferConnectTest, CandidatesListedBeforeTheAnswerAreAppliedWithIt) {
  start(range());
  ASSERT_TRUE(spinUntil([&] { return session() != 0; }));
  HandAnswerer answerer;
  answerer.take(record());
  const std::int64_t id = session();
  QStringList listed = answerer.candidates;
  listed.push_back(QStringLiteral("not a candidate"));
  std::size_t before = eventsSeen();
  standIn.setP2PComputerCandidates(id, listed, true);
  ASSERT_TRUE(spinUntil([&] { return eventsSeen() > before; }));
  before = eventsSeen();
  standIn.setP2PComputerCandidates(id, listed + listed, true);  // the same texts again
  ASSERT_TRUE(spinUntil([&] { return eventsSeen() > before; }));
  standIn.setP2PAnswer(id, answerer.answer, true);
  ASSERT_TRUE(spinUntil([&] { return ended; }, 10000));
  EXPECT_EQ(connectFailureText(failure), "none");
}

TEST_F(P2POfferConnectTest, AThumbnailChannelThatDoesNotOpenInSixSecondsFailsAndIsReportedFailed) {
  start([this] { return offering->connectThumbnail(signaling, RemoteP2PTarget{kComputer, kFolder, "photos"}, token); });
  // The six seconds run from the answer's arrival: wait until that limit is on the clock.
  auto limited = [&] {
    const auto delays = clock.pendingDelays();
    return session() != 0 && signaling->creations == 1 &&
           std::find(delays.begin(), delays.end(), std::chrono::milliseconds(6000)) != delays.end();
  };
  ASSERT_TRUE(spinUntil(limited));
  clock.advance(std::chrono::milliseconds(5900));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(standIn.p2pStatusPosts(session()).empty());
  clock.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(connectFailureText(failure), "unavailable: P2P 建连失败");
  ASSERT_TRUE(spinUntil([&] { return !standIn.p2pStatusPosts(session()).empty(); }));
  EXPECT_EQ(standIn.p2pStatusPosts(session()), (Posts{{"failed", "P2P 建连失败"}}));
}

TEST_F(P2POfferConnectTest, CancellingDuringTheCreationCallEndsAtOnceAndReportsWhenTheIdArrives) {
  QObject::connect(&standIn, &stand_in::ServiceStandIn::requestRecorded, [&](const QString& path) {
    if (path.endsWith("/warehouse/computers/p2p-sessions")) token->cancel();
  });
  start(file());
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(connectFailureText(failure), "cancelled");
  ASSERT_TRUE(spinUntil([&] { return session() != 0 && !standIn.p2pStatusPosts(session()).empty(); }));
  EXPECT_EQ(standIn.p2pStatusPosts(session()), (Posts{{"cancelled", "P2P 建连失败"}}));
}

TEST_F(P2POfferConnectTest, CancellingBeforeConnectingCreatesNoSession) {
  token->cancel();
  start(file());
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(connectFailureText(failure), "cancelled");
  // A creation is counted when it is asked for, before any reply: none was.
  EXPECT_EQ(signaling->creations, 0);
  EXPECT_EQ(session(), 0);
}

TEST_F(P2POfferConnectTest, ASessionOfAnotherModeFailsTheConnect) {
  standIn.script("POST", "/warehouse/computers/p2p-sessions",
                 stand_in::ScriptedReply::json(200, {{"data", {{"session", {{"id", 555}, {"mode", "archive"}}}}}}));
  start(file());
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(connectFailureText(failure), "unavailable: P2P 建连失败");
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo("/warehouse/computers/p2p-sessions/555/status").empty(); }));
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/p2p-sessions/555/status").front().json()["status"], "failed");
}

TEST_F(P2POfferConnectTest, AFileConnectionIsHandedOverBeforeItsChannelOpensAndFinishesOnce) {
  start(file());
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  ASSERT_TRUE(channel);
  awaitTask(channel->finish("ready"));  // ends with its report at the service
  awaitTask(channel->finish("failed", "late"));
  EXPECT_EQ(standIn.p2pStatusPosts(session()), (Posts{{"ready", ""}}));
  channel.reset();
}

// A frame beyond the channel's limit from the answering side breaks the connection.
TEST_F(P2POfferConnectTest, AnOversizedFrameBreaksTheConnection) {
  start(file());
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  ASSERT_TRUE(channel);
  HandAnswerer answerer;
  answerer.take(record());
  standIn.setP2PComputerCandidates(session(), answerer.candidates, false);
  standIn.setP2PAnswer(session(), answerer.answer, true);
  ASSERT_TRUE(
      spinUntil([&] { return answerer.channel && answerer.channel->state() == WebRtcChannelState::open; }, 10000));
  answerer.channel->sendText(R"({"type":"meta"})");
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(49153, 1);
  answerer.channel->sendBinary(bytes, 0, bytes->size());
  auto first = awaitTask(channel->nextFrame(std::nullopt, token), 10000);
  ASSERT_TRUE(first && first->frame);
  EXPECT_FALSE(first->frame->binary);
  auto second = awaitTask(channel->nextFrame(std::nullopt, token), 10000);
  ASSERT_TRUE(second);
  EXPECT_EQ(connectFailureText(second->failure), "unavailable: P2P 连接已断开");
}

}  // namespace
}  // namespace velmora
