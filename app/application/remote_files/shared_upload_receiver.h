#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/remote_files/incoming_archive_pull.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/session/realtime_event.h"

namespace velmora {

class IncomingUploadCoordinator;
class RealtimeEventGateway;
class RemoteArchiveTransfers;

// Finds the upload tasks other computers made for this one (a file or a folder to pull) from
// the account socket and a poll of the pending list, and hands each to the incoming uploads,
// which pull, check, commit and report it. A running pull stops when the service says its task
// ended. Nothing of it reaches the user: failed polls and pulls are dropped, the next tick tries
// again. UI thread only.
class SharedUploadReceiver {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{7000};

  struct Collaborators {
    RealtimeEventGateway* gateway = nullptr;
    // The API bound to the signed-in account's client.
    std::function<std::shared_ptr<RemoteFilesGateway>()> api;
    // This computer's device id, "" while signed out.
    std::function<QString()> deviceId;
    IncomingUploadCoordinator* uploads = nullptr;
    // How a pulled file is fetched (the transfer coordinator's receive of a pull).
    PullDownload download;
    // The folder-archive transfers a folder pull goes through; none: folder tasks are left.
    std::function<RemoteArchiveTransfers*()> archives;
    Clock* clock = nullptr;
  };

  explicit SharedUploadReceiver(Collaborators collaborators);
  ~SharedUploadReceiver();
  SharedUploadReceiver(const SharedUploadReceiver&) = delete;
  SharedUploadReceiver& operator=(const SharedUploadReceiver&) = delete;

  // Stops any earlier run, listens to the socket, polls every 7 s and once at once.
  void start();
  // Ends the timer, the listening and the poll under way (its results are dropped), then every
  // running pull.
  void stop();
  bool started() const { return started_; }
  // Whether a poll is under way.
  bool polling() const { return polling_ != nullptr; }

 private:
  void poll();
  QCoro::Task<void> read(QString deviceId, std::shared_ptr<RemoteFileCancellation> token);
  void dispatch(const std::shared_ptr<RemoteFilesGateway>& api, const ShareUploadIntent& task);
  void handle(const RealtimeEvent& event);

  Collaborators c_;
  Clock& clock_;
  bool started_ = false;
  std::unique_ptr<ClockTimer> timer_;
  Broadcast<RealtimeEvent>::Subscription events_;
  Broadcast<RealtimeConnectionState>::Subscription states_;
  std::shared_ptr<RemoteFileCancellation> polling_;
  // Asked to poll while a listing was on its way: that listing may predate the news, so
  // another follows it.
  bool pollAgain_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
