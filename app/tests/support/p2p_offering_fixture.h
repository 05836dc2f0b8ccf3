#pragma once
// The offering side of a peer-to-peer fetch, signed in to the service stand-in: a computer's share
// with one file, loopback peers, and the channel a test connects.
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>

#include "application/p2p/remote_p2p_connection.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "qt_test_support.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/p2p_offer_signaling.h"
#include "tests/support/signed_in_api.h"

namespace test_api {

class P2POfferingTest : public ::testing::Test {
 public:
  void SetUp() override {
    api = signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.script(
        "GET", "/rtc/ice-servers",
        velmora::stand_in::ScriptedReply::json(200, {{"data", {{"servers", nlohmann::ordered_json::array()}}}}));
    standIn.addP2PShare(kComputer, "device-computer", kFolder, "share-1");
    standIn.setP2PSource(kFolder, "movie.mkv", 1000, "2026-01-01T00:00:00.000Z");
    gateway = std::make_unique<velmora::AssistantRealtimeGateway>(
        [] { return QString::fromUtf8(kToken); }, velmora::ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    ASSERT_TRUE(testing_support::spinUntil([&] { return standIn.socketCount(kToken) == 1; }));
    signaling = std::make_shared<StandInP2PSignaling>(api->httpClientProvider());
    velmora::RemoteWebRtcDownload::Options options;
    options.clock = &clock;
    options.peers = loopbackPeers();
    offering = std::make_unique<velmora::RemoteWebRtcDownload>(&gateway->events(), options);
  }
  void TearDown() override {
    if (channel) testing_support::awaitTask(channel->finish("cancelled"), 10000);
    gateway->dispose();
  }
  // The newest peer-to-peer session the stand-in holds.
  std::int64_t session() {
    std::int64_t id = 0;
    for (std::int64_t probe = 100; standIn.p2pSession(probe); ++probe) id = probe;
    return id;
  }

  velmora::stand_in::ServiceStandIn standIn;
  std::unique_ptr<velmora::AssistantApi> api;
  std::unique_ptr<velmora::AssistantRealtimeGateway> gateway;
  velmora::ManualClock clock;
  std::shared_ptr<StandInP2PSignaling> signaling;
  std::unique_ptr<velmora::RemoteWebRtcDownload> offering;
  std::shared_ptr<velmora::RemoteFileCancellation> token = std::make_shared<velmora::RemoteFileCancellation>();
  std::shared_ptr<velmora::RemoteP2PChannel> channel;
};

}  // namespace test_api
