// Two peers of the binding on 127.0.0.1, also run under ThreadSanitizer: every hand-over
// between GStreamer's threads and ours goes through a lock of ours.
#include "transport/p2p/webrtc_peer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "common/turn_server.h"
#include "m1/peer_transport.h"
#include "qt_test_support.h"
#include "transport/p2p/p2p_wire_format.h"

namespace velmora {
namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;

// A step's bound: the first connection of a process makes its DTLS certificate, slow under the
// sanitizer.
constexpr int kStep = 30000;

TEST(WebRtcIceStates, EveryPeerConnectionStateHasOneMapping) {
  struct Case {
    m1::PeerConnectionState seam;
    WebRtcIceState ice;
    const char* text;
  } cases[] = {
      {m1::PeerConnectionState::New, WebRtcIceState::fresh, "new"},
      {m1::PeerConnectionState::Connecting, WebRtcIceState::checking, "checking"},
      {m1::PeerConnectionState::Connected, WebRtcIceState::connected, "connected"},
      {m1::PeerConnectionState::Disconnected, WebRtcIceState::disconnected, "disconnected"},
      {m1::PeerConnectionState::Failed, WebRtcIceState::failed, "failed"},
      {m1::PeerConnectionState::Closed, WebRtcIceState::closed, "closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webRtcIceState(c.seam), c.ice);
    EXPECT_STREQ(toString(c.ice), c.text);
  }
}

TEST(WebRtcConfiguration, ServiceIceListBecomesTheSeamsServers) {
  auto list = nlohmann::ordered_json::parse(R"([
    {"urls": ["stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp", "http://x"],
     "username": "u@x", "credential": "p:w/d"},
    {"url": "stun:127.0.0.1:19302"},
    {"urls": "turns:127.0.0.1:5349", "username": "a", "credential": "b"},
    {"urls": ["ftp://nothing"]},
    "not an object",
    {"urls": 5}
  ])");
  m1::TransportConfig config = webRtcTransportConfig(list, "relay");
  EXPECT_TRUE(config.relay_only);
  ASSERT_EQ(config.ice_servers.size(), 3u);
  EXPECT_EQ(config.ice_servers[0].urls,
            (std::vector<std::string>{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}));
  EXPECT_EQ(config.ice_servers[0].username, "u@x");
  EXPECT_EQ(config.ice_servers[0].credential, "p:w/d");
  EXPECT_EQ(config.ice_servers[1].urls, std::vector<std::string>{"stun:127.0.0.1:19302"});
  EXPECT_EQ(config.ice_servers[2].urls, std::vector<std::string>{"turns:127.0.0.1:5349"});
  EXPECT_FALSE(webRtcTransportConfig(list, "all").relay_only);
  EXPECT_TRUE(webRtcTransportConfig(nlohmann::ordered_json::object(), "all").ice_servers.empty());
}

TEST(WebRtcConfiguration, LoopbackCandidatesAreRecognised) {
  EXPECT_TRUE(isLoopbackCandidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"));
  EXPECT_TRUE(isLoopbackCandidate("a=candidate:1 1 UDP 2015363327 127.3.2.1 40000 typ host"));
  EXPECT_TRUE(isLoopbackCandidate("candidate:1 1 UDP 2015363327 ::1 40000 typ host"));
  EXPECT_FALSE(isLoopbackCandidate("candidate:1 1 UDP 2015363327 192.168.1.4 40000 typ host"));
  EXPECT_FALSE(isLoopbackCandidate("candidate:1 1 UDP"));
}

// Two peers on 127.0.0.1 whose candidates travel as the session record's texts.
struct PeerPair {
  std::unique_ptr<WebRtcPeerConnection> offerer;
  std::unique_ptr<WebRtcPeerConnection> answerer;
  std::shared_ptr<WebRtcDataChannel> offered;
  std::shared_ptr<WebRtcDataChannel> accepted;
  std::vector<WebRtcIceState> answererStates;
  std::vector<std::string> received;  // "t:" text or "b:<size>" binary, at the answerer
  std::vector<std::string> echoed;    // at the offerer

  static void trickle(WebRtcPeerConnection& to, const WebRtcCandidate& c) {
    auto text = encodeIceCandidate(c.candidate, c.sdpMLineIndex, c.sdpMid);
    ASSERT_TRUE(text);
    auto decoded = decodeIceCandidate(*text);
    ASSERT_TRUE(decoded);
    to.addIceCandidate({decoded->candidate, decoded->sdpMid.value_or(QString()), decoded->sdpMLineIndex.value_or(0)});
  }

  std::vector<std::string> candidates;  // every local candidate of both sides

  bool connect(const WebRtcPeerConfig& config = {}) {
    WebRtcPeerOptions options;
    options.loopbackOnly = true;
    offerer = WebRtcPeerConnection::create(config, options);
    answerer = WebRtcPeerConnection::create(config, options);
    if (!offerer || !answerer) return false;
    WebRtcPeerConnection::Handlers offering;
    offering.localCandidate = [this](WebRtcCandidate c) {
      candidates.push_back(c.candidate.toStdString());
      trickle(*answerer, c);
    };
    offerer->setHandlers(offering);
    WebRtcPeerConnection::Handlers answering;
    answering.localCandidate = [this](WebRtcCandidate c) {
      candidates.push_back(c.candidate.toStdString());
      trickle(*offerer, c);
    };
    answering.iceState = [this](WebRtcIceState s) { answererStates.push_back(s); };
    answering.dataChannel = [this](std::shared_ptr<WebRtcDataChannel> channel) {
      accepted = channel;
      WebRtcDataChannel::Handlers handlers;
      handlers.message = [this](const std::uint8_t* data, std::size_t size, bool binary) {
        received.push_back(binary ? "b:" + std::to_string(size) + ":" + std::to_string(data[size - 1])
                                  : "t:" + std::string(reinterpret_cast<const char*>(data), size));
      };
      accepted->setHandlers(handlers);
    };
    answerer->setHandlers(answering);
    offered = offerer->createDataChannel(p2p::kFileLabel);
    if (!offered) return false;
    WebRtcDataChannel::Handlers echo;
    echo.message = [this](const std::uint8_t* data, std::size_t size, bool) {
      echoed.emplace_back(reinterpret_cast<const char*>(data), size);
    };
    offered->setHandlers(echo);
    const QString offer = awaitTask(offerer->createOffer(), kStep);
    awaitTask(offerer->setLocalDescription(offer, true), kStep);
    awaitTask(answerer->setRemoteDescription(offer, true), kStep);
    const QString answer = awaitTask(answerer->createAnswer(), kStep);
    awaitTask(answerer->setLocalDescription(answer, false), kStep);
    awaitTask(offerer->setRemoteDescription(answer, false), kStep);
    return spinUntil([&] { return accepted && offered->state() == WebRtcChannelState::open; }, 20000);
  }
};

TEST(WebRtcPeerConnection, TwoPeersOnLoopbackExchangeTextAndBinaryMessages) {
  PeerPair pair;
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(pair.accepted->label(), "warehouse-file");
  ASSERT_TRUE(pair.offered->sendText(R"({"type":"ack","bytes":0,"flow":2})"));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(100000);
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i % 253);
  // Two views of one buffer, each a full frame or its remainder.
  ASSERT_TRUE(pair.offered->sendBinary(bytes, 0, p2p::kFrameLimit));
  ASSERT_TRUE(pair.offered->sendBinary(bytes, p2p::kFrameLimit, bytes->size() - p2p::kFrameLimit));
  EXPECT_FALSE(pair.offered->sendBinary(bytes, 99999, 2));
  bytes.reset();  // the stack holds the views on its own
  ASSERT_TRUE(spinUntil([&] { return pair.received.size() == 3; }, 10000));
  EXPECT_EQ(pair.received[0], R"(t:{"type":"ack","bytes":0,"flow":2})");
  EXPECT_EQ(pair.received[1], "b:49152:" + std::to_string((49152 - 1) % 253));
  EXPECT_EQ(pair.received[2], "b:50848:" + std::to_string((100000 - 1) % 253));
  ASSERT_TRUE(pair.accepted->sendText("back"));
  ASSERT_TRUE(spinUntil([&] { return pair.echoed.size() == 1; }, 10000));
  EXPECT_EQ(pair.echoed[0], "back");
  EXPECT_NE(std::find(pair.answererStates.begin(), pair.answererStates.end(), WebRtcIceState::connected),
            pair.answererStates.end());

  // A closed connection reports nothing more and refuses further steps.
  const auto statesBefore = pair.answererStates.size();
  awaitTask(pair.answerer->close());
  EXPECT_TRUE(pair.answerer->closed());
  EXPECT_THROW(awaitTask(pair.answerer->createAnswer()), WebRtcFailure);
  EXPECT_FALSE(pair.answerer->addIceCandidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0}));
  awaitTask(pair.answerer->close());  // again: returns at once
  awaitTask(pair.offerer->close());
  QCoreApplication::processEvents();
  EXPECT_EQ(pair.answererStates.size(), statesBefore);
}

TEST(WebRtcPeerConnection, RelayPolicyMeetsThroughTheTurnServerWithEscapedCredentials) {
  testing_support::TurnServer turn({"phone:p@ss:w/rd"});
  ASSERT_TRUE(turn.ready());
  WebRtcPeerConfig config;
  config.iceServers = nlohmann::ordered_json::array();
  config.iceServers.push_back({{"urls", {"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}},
                               {"username", "phone"},
                               {"credential", "p@ss:w/rd"}});
  config.transportPolicy = QStringLiteral("relay");
  PeerPair pair;
  ASSERT_TRUE(pair.connect(config));
  ASSERT_FALSE(pair.candidates.empty());
  for (const auto& c : pair.candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  ASSERT_TRUE(pair.offered->sendText("through the relay"));
  ASSERT_TRUE(spinUntil([&] { return pair.received.size() == 1; }, 10000));
  EXPECT_EQ(pair.received[0], "t:through the relay");
  EXPECT_TRUE(turn.logged("user <phone>"));
  awaitTask(pair.answerer->close());
  awaitTask(pair.offerer->close());
}

TEST(WebRtcPeerConnection, LoopbackCandidatesAreRefusedOutsideTheTestConfiguration) {
  auto peer = WebRtcPeerConnection::create(WebRtcPeerConfig{}, WebRtcPeerOptions{});
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->addIceCandidate({"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0}));
  awaitTask(peer->close());
}

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// The process's threads by name, without the idle workers of Qt's and GLib's pools, which come
// and go on their own time.
std::multiset<std::string> stackThreads() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("Thread (pooled)", 0) == 0 || name.rfind("pool-", 0) == 0) continue;
    names.insert(name);
  }
  return names;
}

std::string joined(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + ",";
  return out;
}

// A connection closed while its peer still streams into it ends cleanly, whatever arrives
// during its teardown. The peer's own close, with sends still waiting for room that will never
// come, ends at once too, not when its association gives up minutes later.
TEST(WebRtcPeerConnection, AConnectionClosedWhileThePeerStreamsIntoItEndsCleanly) {
  const auto frame = std::make_shared<const std::vector<std::uint8_t>>(p2p::kFrameLimit, 7);
  for (int round = 0; round < 2; ++round) {
    PeerPair pair;
    ASSERT_TRUE(pair.connect()) << round;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(pair.offered->sendBinary(frame, 0, frame->size()));
    ASSERT_TRUE(spinUntil([&] { return !pair.received.empty(); }, 10000)) << round;
    awaitTask(pair.answerer->close());
    const auto closing = std::chrono::steady_clock::now();
    awaitTask(pair.offerer->close(), 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(30)) << round;
  }
}

TEST(WebRtcPeerConnection, SessionsInARowLeakNoDescriptorOrThread) {
  {
    PeerPair warm;  // the stack's first connection makes its process-wide threads and certificate
    ASSERT_TRUE(warm.connect());
    awaitTask(warm.answerer->close());
    awaitTask(warm.offerer->close());
  }
  const std::size_t fds = entries("/proc/self/fd");
  const auto threads = stackThreads();
  for (int i = 0; i < 20; ++i) {
    PeerPair pair;
    ASSERT_TRUE(pair.connect()) << i;
    awaitTask(pair.answerer->close());
    awaitTask(pair.offerer->close());
  }
  // The stack's own threads and sockets must not pile up. GStreamer's task pool keeps finished
  // streaming threads for reuse, and the last connections' threads may still be ending (slowly
  // under a sanitizer), their descriptors with them: they are given time to, not counted at once.
  spinUntil([&] { return entries("/proc/self/fd") <= fds; }, 10000);
  EXPECT_LE(entries("/proc/self/fd"), fds);
  spinUntil([&] { return stackThreads().size() <= threads.size() + 2; }, 10000);
  const auto after = stackThreads();
  EXPECT_LE(after.size(), threads.size() + 2) << joined(threads) << " then " << joined(after);
}

}  // namespace
}  // namespace velmora
