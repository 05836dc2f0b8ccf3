#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "domain/session/realtime_event.h"
#include "domain/transfers/transfer_records.h"
#include "transport/p2p/p2p_transfer_source.h"
#include "transport/p2p/webrtc_peer.h"

namespace velmora {

class P2PSendWindow;
class RealtimeEventGateway;
class RemoteFileCancellation;
class TransferApi;
class TransferObserver;

// A step was taken in a state that does not allow it; its text form is "Bad state: <message>".
class P2PStateFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One answered peer-to-peer session: answers the offer, trickles candidates through the
// service, accepts the session's data channel, runs its source under the send window, handles
// the receiver's control messages, keeps an idle deadline, and reports to the observer, the
// status line and the service. File and folder sessions are the observed ones ("p2p-<id>").
class P2PFileTransfer {
 public:
  using PeerFactory = std::function<std::unique_ptr<WebRtcPeerConnection>(const WebRtcPeerConfig&)>;
  struct Collaborators {
    TransferApi* api = nullptr;
    RealtimeEventGateway* gateway = nullptr;
    TransferObserver* observer = nullptr;
    std::function<void(QString)> status;
    PeerFactory peers;       // empty: the stack's, as the build's environment allows
    Clock* clock = nullptr;  // null: the process clock
    // Called once, as soon as the session's outcome is settled (it ended, failed or was
    // cancelled) or its peer connection reports closed or failed: it holds its place no
    // longer, however long closing its channel and connection then takes.
    std::function<void()> released;
  };

  static constexpr std::chrono::seconds kIdle{30};
  static constexpr std::chrono::seconds kRangeIdle{180};
  static constexpr std::chrono::seconds kReportBound{5};
  // How long a closing channel may take to hand the peer what it still holds.
  static constexpr std::chrono::seconds kGracefulClose{5};
  // How long the peer may take to close first after an error.
  static constexpr std::chrono::seconds kErrorLinger{3};
  // How long, once the final message is out, a closed channel or a lost link waits for the
  // receiver's verdict through the service: the stack drops a last "received" that the stream's
  // reset overtook, and the receiver reports "ready" itself right after closing.
  static constexpr std::chrono::seconds kVerdictWait{10};

  P2PFileTransfer(Collaborators collaborators, ComputerP2PSession session, std::shared_ptr<P2PTransferSource> source);
  ~P2PFileTransfer();

  // Completes when the transfer has ended and has been disposed.
  QCoro::Task<void> start();
  // This computer stops the transfer (sharing stopped, share withdrawn, user cancel).
  QCoro::Task<void> cancel();
  // One disposal however often it is called.
  QCoro::Task<void> dispose();

  const ComputerP2PSession& session() const { return session_; }
  QString transferId() const { return QStringLiteral("p2p-%1").arg(session_.id); }
  bool ended() const { return ended_; }
  // What the session's data channel still holds to send (0 without one).
  std::int64_t bufferedAmount() const { return channel_ ? channel_->bufferedAmount() : 0; }

 private:
  bool observed() const { return !session_.thumbnail && !session_.range; }
  void say(const QString& text);
  void acceptChannel(std::shared_ptr<WebRtcDataChannel> channel);
  void channelState(WebRtcChannelState state);
  void handleMessage(const std::uint8_t* data, std::size_t size, bool binary);
  void handleControl(const P2PJson& message);
  void localCandidate(const WebRtcCandidate& candidate);
  void iceState(WebRtcIceState state);
  void linkEnded();
  bool awaitsVerdict() const;
  QCoro::Task<void> takeVerdict();
  void handleRealtimeEvent(const RealtimeEvent& event);
  // The service's record of the session; nothing when it cannot be had in time.
  QCoro::Task<std::optional<ComputerP2PSession>> fetchSession();
  QCoro::Task<void> refreshSessionSnapshot();
  void applySnapshot(const ComputerP2PSession& record, bool fromRefresh);
  void startSending();
  QCoro::Task<void> sendOnce();
  QCoro::Task<void> sendControlOp(P2PJson message);
  QCoro::Task<void> sendBinaryOp(P2PBytes bytes);
  void sendText(const P2PJson& message);
  QCoro::Task<void> addRemoteCandidates(QStringList candidates);
  void flushComputerCandidates();
  void resetIdleDeadline();
  QCoro::Task<void> fail(QString message, bool sourceChanged = false);
  void failLater(QString message, bool sourceChanged = false);
  void end();
  void release();
  QCoro::Task<void> runDispose();

  Collaborators c_;
  Clock& clock_;
  ComputerP2PSession session_;
  std::shared_ptr<P2PTransferSource> source_;
  std::unique_ptr<WebRtcPeerConnection> peer_;
  std::shared_ptr<WebRtcDataChannel> channel_;
  std::unique_ptr<P2PSendWindow> window_;
  QStringList localCandidates_;
  std::set<QString> appliedRemote_;
  Completer<> done_;
  std::unique_ptr<ClockTimer> idle_;
  std::unique_ptr<ClockTimer> verdict_;  // set once the link ended after the final message
  std::optional<Broadcast<RealtimeEvent>::Subscription> events_;
  std::optional<Broadcast<RealtimeConnectionState>::Subscription> states_;
  bool ended_ = false;
  bool finalSent_ = false;
  bool sending_ = false;
  std::shared_ptr<RemoteFileCancellation> token_;
  Completer<> sendingDone_;
  bool disposing_ = false;
  bool linkDown_ = false;  // ICE reported the link failed or gone
  bool released_ = false;
  bool errorSent_ = false;  // an error message went to the peer
  Completer<> disposed_;
  // Cleared at destruction: late notifications and timers find nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The text a failure is reported with: a transfer failure's message, "Bad state: " and the
// message of a state failure, else the failure's own text.
QString p2pFailureText(const std::exception_ptr& failure);

}  // namespace velmora
