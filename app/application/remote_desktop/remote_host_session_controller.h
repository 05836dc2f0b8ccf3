#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"
#include "core/serial_chain.h"
#include "domain/remote_desktop/remote_session_history.h"
#include "domain/transfers/transfer_records.h"

namespace velmora {

class RemoteHostGateway;

// The status text the service is told of a host session's status; none for the statuses it
// is not told (idle, awaiting approval, active).
std::optional<QString> remoteHostPostedStatus(RemoteHostSessionStatus status);

// Whether the status counts as a running host session (starting, active or stopping).
bool remoteHostSessionRunning(RemoteHostSessionStatus status);

// Posts a status text with the failure code ("" when none) for a session.
using RemoteHostStatusPost =
    std::function<QCoro::Task<void>(RemoteHostSession session, QString status, QString failureCode)>;

// The status publisher of the host controller: posts the status's text (nothing for a status
// without one); after "closed" runs one heartbeat whatever the post did, ignoring the
// heartbeat's failure; a failed post then fails the publish.
std::function<QCoro::Task<void>(RemoteHostSession)> remoteHostStatusPublisher(
    RemoteHostStatusPost post, std::function<QCoro::Task<void>()> heartbeat);

// The one host-side remote session of this computer: admits or parks requests, waits for the
// user's approval, starts the host side through the gateway and the host starter, posts each
// status change through the status publisher, follows the host's exit and peripheral reports,
// stops the session and keeps the ended sessions of this run in memory.
//
// Work that reaches the host (approval, stop, a failed exit) runs on one serial chain; status
// posts run on a second one, so the service sees them in the order of the changes and a failed
// post changes nothing. A step that resumes after a wait goes on only while its session is
// still the current one (the generation). UI thread only.
class RemoteHostSessionController : public QObject {
  Q_OBJECT

 public:
  using HostStarter = std::function<QCoro::Task<void>(RemoteHostSession)>;
  using StatusPublisher = std::function<QCoro::Task<void>(RemoteHostSession)>;

  static constexpr int kHistoryLimit = 50;
  // How long a stop waits for its "stopping" post before it goes on without it.
  static constexpr std::chrono::milliseconds kStoppingPostLimit{750};

  RemoteHostSessionController(RemoteHostGateway& gateway, HostStarter hostStarter, StatusPublisher statusPublisher,
                              Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~RemoteHostSessionController() override;

  const std::optional<RemoteHostSession>& session() const { return session_; }

  // True when the request is the current one, was admitted or was parked behind a stop.
  bool receiveRequest(QString challenge, QString controllerDeviceId, QString controllerLabel, bool nativeRtc,
                      QString requestId, std::optional<QDateTime> requestedAt, std::optional<std::int64_t> id,
                      QString sessionKind, bool allowWhileStopping = false);
  // Starts an awaiting session; never fails (a failed start is the session's status).
  QCoro::Task<void> approve();
  void deny();
  // Single flight; fails when the host cannot be stopped (the session then stays stopping
  // with "host_stop_failed").
  QCoro::Task<void> stop();
  QCoro::Task<void> stopIfRequestMatches(QString requestId);
  // The host program ended: cleanly (no code) it is a stop, with a code the session failed.
  QCoro::Task<void> transportExited(QString requestId, std::optional<QString> failureCode);
  void updatePeripheralState(bool elevatedBlocked, bool keyboard, bool mouse, const QString& requestId);
  void clearFailure();
  // Ended sessions of this run, newest first, each named with the computer name.
  std::vector<RemoteSessionHistoryEntry> history(const QString& computerName) const;
  // Stops, then forgets the session, a parked request and the history; fails as the stop did.
  QCoro::Task<void> reset();
  // Refuses everything from now on; a running host is stopped once the queued work has ended.
  void dispose();

  bool parked() const { return pending_.has_value(); }
  bool stopInFlight() const { return stopInFlight_.has_value(); }

 signals:
  void changed();

 private:
  struct PendingHostRequest {
    QString requestId;
    QString controllerDeviceId;
    QString controllerLabel;
    std::optional<std::int64_t> id;
    QString challenge;
    bool nativeRtc = false;
    QString sessionKind;
    std::optional<QDateTime> requestedAt;
  };

  QCoro::Task<void> runApprove();
  QCoro::Task<void> runStop();
  QCoro::Task<void> runStopFlight(Completer<> done);
  QCoro::Task<void> runTransportFailure(QString requestId, QString failureCode);
  // Queues a status post of the session as it is now; never fails.
  QCoro::Task<void> publishStatus();
  void record(const RemoteHostSession& session, const QString& outcome);
  void replace(RemoteHostSession session);
  bool current(int sequence) const;
  void notify();

  RemoteHostGateway& gateway_;
  HostStarter hostStarter_;
  StatusPublisher statusPublisher_;
  Clock& clock_;
  std::optional<RemoteHostSession> session_;
  // The monotonic reading when the current session became active: its duration is measured
  // from it, never from wall times, which a clock adjustment may move.
  std::optional<std::chrono::milliseconds> activeSince_;
  int generation_ = 0;
  bool disposed_ = false;
  std::optional<Completer<>> stopInFlight_;
  std::optional<PendingHostRequest> pending_;
  SerialChain operations_;
  SerialChain statuses_;
  std::vector<RemoteSessionHistoryEntry> history_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
