#pragma once

// The offering side of a peer-to-peer session: this computer makes the peer connection and its
// one data channel, creates the session on the service with the offer, follows the session
// record for the answer and the answerer's candidates (realtime events shorten the poll), posts
// its own candidates, and hands its consumer the channel's frames, control sends and `finish`,
// which tears everything down and reports the outcome to the service once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "domain/session/realtime_event.h"
#include "domain/transfers/transfer_records.h"
#include "transport/p2p/p2p_wire_format.h"
#include "transport/p2p/webrtc_peer.h"

namespace velmora {

class RemoteFileCancellation;

// One data-channel message as the consumer takes it: payload bytes, or a control text (UTF-8).
struct RemoteP2PFrame {
  bool binary = false;
  QByteArray bytes;
};

// What the consumer of a connection's frames gets next: a frame, the connection's failure
// (once), or neither: the end, after `finish`.
struct RemoteP2PFrameEvent {
  std::optional<RemoteP2PFrame> frame;
  std::exception_ptr failure;
  bool ended() const { return !frame && !failure; }
};

// The frames of one connection that its consumer has not taken yet. Every message is checked
// on its own (binary 1 to 49,152 bytes, text at most 8,192 UTF-16 units); then, where frame
// boundaries carry no meaning (file, archive and thumbnail sessions), a binary message joins a
// binary frame still waiting at the tail, so a slow disk costs queued bytes, never a count of
// small frames. At most 512 frames and 6 MiB of bytes wait; beyond that the push fails.
class P2PFrameIntake {
 public:
  static constexpr std::size_t kMaxFrames = 512;
  static constexpr std::int64_t kMaxBytes = 6291456;

  explicit P2PFrameIntake(bool mergeBinary) : merge_(mergeBinary) {}

  // False when the message breaks a limit; nothing is queued then.
  bool push(const std::uint8_t* data, std::size_t size, bool binary);
  std::optional<RemoteP2PFrame> take();
  bool empty() const { return frames_.empty(); }
  std::size_t frames() const { return frames_.size(); }
  std::int64_t bytes() const { return bytes_; }
  void clear();

 private:
  bool merge_;
  std::deque<RemoteP2PFrame> frames_;
  std::int64_t bytes_ = 0;
};

// What every consumer of an offering connection sees.
class RemoteP2PChannel {
 public:
  virtual ~RemoteP2PChannel() = default;
  // The next event; one waiter at a time. Nothing when `limit` ran out first, or when `stop` is
  // cancelled (at once when it already is).
  virtual QCoro::Task<std::optional<RemoteP2PFrameEvent>> nextFrame(std::optional<std::chrono::milliseconds> limit,
                                                                    std::shared_ptr<RemoteFileCancellation> stop) = 0;
  // One control message as a text message. RemoteFileCancelled once finished, else
  // RemoteP2PUnavailable "P2P 接收确认发送失败" when it cannot be sent.
  virtual void send(const P2PJson& message) = 0;
  // Ends the connection and reports the status ("ready", "failed", "cancelled") once; later
  // calls return at once. Never fails.
  virtual QCoro::Task<void> finish(QString status, QString message = {}) = 0;
};

// The remote file, folder or directory a session names.
struct RemoteP2PTarget {
  std::int64_t computerId = 0;
  std::int64_t folderId = 0;
  QString relativePath;
};

// The service calls an offering connection makes. Errors of the service come as
// RemoteFilesFailure (RemoteApiFailure); cancellable calls end with RemoteFileCancelled.
class RemoteP2PSignaling {
 public:
  virtual ~RemoteP2PSignaling() = default;
  virtual QCoro::Task<WebRtcPeerConfig> iceConfiguration(std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PSession(RemoteP2PTarget target, QString offerSdp) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PArchive(RemoteP2PTarget target, QString offerSdp) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PThumbnail(RemoteP2PTarget target, QString offerSdp) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PRange(RemoteP2PTarget target, QString offerSdp,
                                                         std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  virtual QCoro::Task<ComputerP2PSession> p2pSession(std::int64_t id,
                                                     std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  // The whole list of this side's candidates, posted with role "mobile".
  virtual QCoro::Task<void> sendP2PCandidates(std::int64_t id, QStringList candidates,
                                              std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  // A clean-up call: it must get through while the session ends.
  virtual QCoro::Task<void> finishP2PSession(std::int64_t id, QString status, QString errorMessage) = 0;
};

// Opens offering sessions of the four kinds. File and folder connections are handed over as
// soon as the session exists (their readers wait for frames); thumbnail and range connections
// once the data channel is open. Whatever fails while connecting, the caller sees
// RemoteP2PUnavailable "P2P 建连失败" or RemoteFileCancelled, and the session (when created)
// is reported "failed" or "cancelled".
struct RemoteWebRtcDownloadOptions {
  using PeerFactory = std::function<std::unique_ptr<WebRtcPeerConnection>(const WebRtcPeerConfig&)>;
  Clock* clock = nullptr;  // null: the process clock
  PeerFactory peers;       // empty: the stack's, as the build's environment allows
};

// The two connections the whole-file and folder receivers open.
class RemoteP2PConnector {
 public:
  virtual ~RemoteP2PConnector() = default;
  virtual QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connect(
      std::shared_ptr<RemoteP2PSignaling> signaling, RemoteP2PTarget file,
      std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
  virtual QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectArchive(
      std::shared_ptr<RemoteP2PSignaling> signaling, RemoteP2PTarget folder,
      std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
};

class RemoteWebRtcDownload : public RemoteP2PConnector {
 public:
  using Options = RemoteWebRtcDownloadOptions;
  using PeerFactory = Options::PeerFactory;

  static constexpr std::chrono::seconds kFileConnectLimit{25};
  static constexpr std::chrono::seconds kThumbnailConnectLimit{6};
  static constexpr std::chrono::seconds kRangeConnectLimit{10};
  static constexpr const char* kConnectFailed = "P2P 建连失败";

  // `events` is the account's realtime stream; it must outlive every connection.
  explicit RemoteWebRtcDownload(Broadcast<RealtimeEvent>* events, Options options = {});

  using Signaling = std::shared_ptr<RemoteP2PSignaling>;
  using Cancellation = std::shared_ptr<RemoteFileCancellation>;
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connect(Signaling signaling, RemoteP2PTarget file,
                                                         Cancellation cancellation) override;
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectArchive(Signaling signaling, RemoteP2PTarget folder,
                                                                Cancellation cancellation) override;
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectThumbnail(Signaling signaling, RemoteP2PTarget directory,
                                                                  Cancellation cancellation);
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectRange(Signaling signaling, RemoteP2PTarget file,
                                                              Cancellation cancellation);

 private:
  enum class Kind { file, archive, thumbnail, range };
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectKind(Signaling signaling, RemoteP2PTarget target, Kind kind,
                                                             Cancellation cancellation);

  Broadcast<RealtimeEvent>* events_;
  Options options_;
};

}  // namespace velmora
