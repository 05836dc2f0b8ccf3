#pragma once

// The app's binding of the peer seam (m1::IPeerTransport) for peer-to-peer transfers: objects
// live on the UI thread, every seam notification is posted there in arrival order behind a
// liveness flag (nothing runs once closed), asynchronous steps are awaitable, and closing runs
// off the UI thread within a bound. Used by both the answering and the offering side.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

namespace m1 {
class IPeerTransport;
class DataChannel;
struct TransportConfig;
enum class PeerConnectionState;
}  // namespace m1

namespace velmora {

class Clock;

// A step of the WebRTC stack failed, or the connection was closed while it was under way.
class WebRtcFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class WebRtcIceState { fresh, checking, connected, disconnected, failed, closed };
// The seam reports the standard peer-connection states; this is their one mapping.
WebRtcIceState webRtcIceState(m1::PeerConnectionState state);
const char* toString(WebRtcIceState state);

enum class WebRtcChannelState { connecting, open, closing, closed };

struct WebRtcCandidate {
  QString candidate;  // "candidate:..." line
  QString sdpMid;     // empty when unknown
  int sdpMLineIndex = 0;
};

// How peers gather: production lets the stack choose its interfaces and never takes a loopback
// candidate; a test configuration gathers on 127.0.0.1 only and accepts loopback peers.
struct WebRtcPeerOptions {
  bool loopbackOnly = false;
  // The test exception when this build honours M1_TEST_LOOPBACK_ICE=1 and it is set.
  static WebRtcPeerOptions fromEnvironment();
};

// The service's ICE list and policy as the seam's configuration: every STUN and TURN URL of each
// entry ("urls" text or list, or "url"), TURN credentials kept for the stack to escape; entries
// that are not objects and URLs of other schemes are skipped. "relay" selects relay-only.
m1::TransportConfig webRtcTransportConfig(const nlohmann::ordered_json& iceServers, const QString& transportPolicy);

// The service's ICE configuration as a peer connection is made from it.
struct WebRtcPeerConfig {
  nlohmann::ordered_json iceServers = nlohmann::ordered_json::array();
  QString transportPolicy = QStringLiteral("all");
};

// Whether a candidate line names a loopback address (127.0.0.0/8, ::1).
bool isLoopbackCandidate(const QString& candidateLine);

class WebRtcDataChannel {
 public:
  struct Handlers {
    std::function<void(WebRtcChannelState)> state;
    // The bytes are valid for the call only.
    std::function<void(const std::uint8_t* data, std::size_t size, bool binary)> message;
    std::function<void()> bufferedAmountLow;
  };

  ~WebRtcDataChannel();
  QString label() const;
  WebRtcChannelState state() const;
  bool sendText(const std::string& text);
  // Sends bytes [offset, offset + size) of the buffer without copying them; it stays referenced
  // until the stack has sent them.
  bool sendBinary(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t offset, std::size_t size);
  std::int64_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(std::int64_t bytes);
  // Replaces the handlers; empty handlers detach.
  void setHandlers(Handlers handlers);
  void close();

 private:
  friend class WebRtcPeerConnection;
  class Relay;
  explicit WebRtcDataChannel(std::shared_ptr<m1::DataChannel> channel, std::shared_ptr<bool> alive);
  std::shared_ptr<m1::DataChannel> channel_;
  std::unique_ptr<Relay> relay_;
};

class WebRtcPeerConnection {
 public:
  struct Handlers {
    std::function<void(std::shared_ptr<WebRtcDataChannel>)> dataChannel;
    std::function<void(WebRtcCandidate)> localCandidate;
    std::function<void(WebRtcIceState)> iceState;
  };

  static constexpr std::chrono::seconds kCloseBound{5};

  // Null when the stack cannot make a peer connection (its plugins are missing, say).
  static std::unique_ptr<WebRtcPeerConnection> create(const WebRtcPeerConfig& config, WebRtcPeerOptions options);
  // Closes at once on this thread when close() was not awaited.
  ~WebRtcPeerConnection();

  void setHandlers(Handlers handlers);
  QCoro::Task<void> setRemoteDescription(QString sdp, bool offer);
  QCoro::Task<void> setLocalDescription(QString sdp, bool offer);
  QCoro::Task<QString> createAnswer();
  QCoro::Task<QString> createOffer();
  // False when the candidate was refused (or is a loopback one outside a test configuration).
  bool addIceCandidate(const WebRtcCandidate& candidate);
  std::shared_ptr<WebRtcDataChannel> createDataChannel(const QString& label, bool ordered = true);
  // Stops every notification, fails the steps under way, and closes the stack's connection off
  // the UI thread, waiting at most kCloseBound. Later calls return at once.
  QCoro::Task<void> close();
  bool closed() const;

  struct Shared;  // the state the stack's notifications reach; private to the binding

 private:
  WebRtcPeerConnection(std::shared_ptr<Shared> shared, WebRtcPeerOptions options);
  std::shared_ptr<Shared> shared_;
  WebRtcPeerOptions options_;
};

// Waits until the channel reports closed (or closing, when `closingCounts`), at most `limit` on
// the clock. The channel's handlers are replaced for the wait and none are left after it.
QCoro::Task<void> waitForChannelEnd(std::shared_ptr<WebRtcDataChannel> channel, bool closingCounts,
                                    std::chrono::milliseconds limit, Clock& clock);

}  // namespace velmora
