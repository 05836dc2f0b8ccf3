#pragma once

// The asking device of peer-to-peer tests, played on the same peer binding as the answering
// side and gathering on 127.0.0.1 only: offers, trickles through the stand-in, speaks the data
// channel's wire format as a phone does.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QTimer>

#include "files/lan_sha256.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"
#include "transport/p2p/p2p_wire_format.h"
#include "transport/p2p/webrtc_peer.h"

namespace velmora::test_p2p {

using nlohmann::ordered_json;
using testing_support::awaitTask;

// The asking device: offers, trickles, answers the wire like a phone, and reports its end.
struct Phone {
  stand_in::ServiceStandIn& standIn;
  std::unique_ptr<WebRtcPeerConnection> peer;
  std::shared_ptr<WebRtcDataChannel> channel;
  std::int64_t session = 0;
  QString device = QStringLiteral("device-1");  // the answering computer
  QStringList pending;                          // candidates made before the session exists
  bool answered = false;
  std::set<std::string> applied;
  std::vector<P2PJson> controls;
  std::string payload;  // kept unless keepPayload is off
  bool keepPayload = true;
  std::int64_t bytes = 0;
  LanSha256 hash;
  std::function<void()> onFrame;
  std::vector<std::size_t> frames;
  std::int64_t acknowledged = 0;
  std::int64_t maxUnacknowledged = 0;
  bool autoAck = true;  // acknowledge as a flow-2 receiver
  std::int64_t ackEvery = 524288;
  bool confirm = true;  // send "received" and report "ready" after "done"
  bool flow2 = false;
  bool closeOnError = true;
  QMetaObject::Connection watch;

  explicit Phone(stand_in::ServiceStandIn& s) : standIn(s) {}
  ~Phone() {
    QObject::disconnect(watch);
    if (peer) awaitTask(peer->close());
  }

  // Makes the offer; returns its SDP.
  QString offer(const char* label) {
    WebRtcPeerOptions options;
    options.loopbackOnly = true;
    peer = WebRtcPeerConnection::create(WebRtcPeerConfig{}, options);
    EXPECT_TRUE(peer);
    WebRtcPeerConnection::Handlers handlers;
    handlers.localCandidate = [this](WebRtcCandidate c) {
      auto text = encodeIceCandidate(c.candidate, c.sdpMLineIndex, c.sdpMid);
      if (!text) return;
      if (session) {
        standIn.addP2PMobileCandidates(session, {*text});
      } else {
        pending.push_back(*text);
      }
    };
    peer->setHandlers(handlers);
    channel = peer->createDataChannel(label);
    WebRtcDataChannel::Handlers ch;
    ch.message = [this](const std::uint8_t* data, std::size_t size, bool binary) { received(data, size, binary); };
    channel->setHandlers(ch);
    const QString sdp = awaitTask(peer->createOffer());
    awaitTask(peer->setLocalDescription(sdp, true));
    watch = QObject::connect(&standIn, &stand_in::ServiceStandIn::p2pSessionChanged, [this](qint64 id) {
      if (id == session) follow();
    });
    return sdp;
  }

  std::int64_t open(ordered_json record) {
    record["mobile_candidates"] = ordered_json::array();
    for (const auto& c : pending) record["mobile_candidates"].push_back(c.toStdString());
    session = standIn.openP2PSession(test_api::kToken, device, record);
    return session;
  }

  void follow() {
    auto record = *standIn.p2pSession(session);
    const std::string answer = record.value("answer_sdp", "");
    if (!answered && !answer.empty()) {
      answered = true;
      awaitTask(peer->setRemoteDescription(QString::fromStdString(answer), false));
    }
    if (!answered) return;
    for (const auto& c : record["computer_candidates"]) {
      const std::string text = c.get<std::string>();
      if (!applied.insert(text).second) continue;
      auto decoded = decodeIceCandidate(QString::fromStdString(text));
      if (decoded)
        peer->addIceCandidate({decoded->candidate, decoded->sdpMid.value_or(""), decoded->sdpMLineIndex.value_or(0)});
    }
  }

  void send(const P2PJson& message) { channel->sendText(encodeP2PControl(message)); }
  void ack() {
    P2PJson a{{"type", "ack"}, {"bytes", bytes}};
    if (flow2) a["flow"] = 2;
    acknowledged = bytes;
    send(a);
  }

  void received(const std::uint8_t* data, std::size_t size, bool binary) {
    if (binary) {
      EXPECT_GE(size, 1u);
      EXPECT_LE(size, p2p::kFrameLimit);
      if (keepPayload) payload.append(reinterpret_cast<const char*>(data), size);
      hash.add(std::string_view(reinterpret_cast<const char*>(data), size));
      bytes += static_cast<std::int64_t>(size);
      frames.push_back(size);
      maxUnacknowledged = std::max(maxUnacknowledged, bytes - acknowledged);
      if (onFrame) onFrame();
      if (autoAck && bytes - acknowledged >= ackEvery) ack();
      return;
    }
    auto message = decodeP2PControl(std::string_view(reinterpret_cast<const char*>(data), size), 8192);
    ASSERT_TRUE(message);
    controls.push_back(*message);
    const std::string type = p2pControlType(*message);
    if (type == "meta" || type == "archive_meta" || type == "range_meta") {
      flow2 = p2pInteger(*message, "flow") == 2;
      if (autoAck) send(P2PJson{{"type", "ack"}, {"bytes", 0}, {"flow", 2}});
    } else if (type == "error") {
      // A receiver that reads the error closes its side; the sender waits for that before it
      // closes its own (a reset that overtakes the last messages drops them at the receiver).
      if (closeOnError) QTimer::singleShot(0, [c = channel] { c->close(); });
    } else if (type == "done") {
      if (autoAck && bytes != acknowledged) ack();
      if (confirm) {
        send(P2PJson{{"type", "received"}});
        standIn.setP2PStatus(session, "ready");
      }
    }
  }

  bool sawType(const std::string& type) const {
    return std::any_of(controls.begin(), controls.end(), [&](const P2PJson& m) { return p2pControlType(m) == type; });
  }
};

}  // namespace velmora::test_p2p
