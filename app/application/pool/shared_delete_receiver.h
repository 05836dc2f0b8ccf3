#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/broadcast.h"
#include "core/clock.h"
#include "data/pool/shared_delete_api.h"
#include "domain/session/realtime_event.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

class RealtimeEventGateway;
class SharedExportSource;

// Executes the delete tasks other computers made for items of this computer's shares (moves out
// of them): proves what a pending item is (its export snapshot), and removes a ready item once
// the service accepted the claim, only while it still has the proven identity, then posts the
// receipt. Reads the service's list on its event, when the socket comes back, every 7 s and at
// start; one read at a time, its tasks one after the other. Nothing of it reaches the user: the
// exporting computer shows the outcome. UI thread only.
class SharedDeleteReceiver {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{7000};
  static constexpr std::chrono::milliseconds kReceiptPause{500};
  static constexpr int kReceiptAttempts = 3;
  static constexpr const char* kPendingEvent = "warehouse_computer_delete_pending";

  // The signed-in account's storage key, "" while signed out.
  using AccountKey = std::function<QString()>;
  // CatalogSyncCoordinator::entryMoved.
  using EntryMoved = std::function<QCoro::Task<void>(SharedFolder share, QString relativePath)>;

  // The source's catalogue lookup finds the shares; reads already running keep copies of the
  // callbacks, which they call only while not cancelled.
  SharedDeleteReceiver(RealtimeEventGateway& socket, AccountKey accountKey, SharedDeleteApiFactory deleteApi,
                       SharedExportSource& source, EntryMoved entryMoved, Clock& clock = Clock::instance());
  ~SharedDeleteReceiver();
  SharedDeleteReceiver(const SharedDeleteReceiver&) = delete;
  SharedDeleteReceiver& operator=(const SharedDeleteReceiver&) = delete;

  // Stops any earlier run, listens to the socket, reads every 7 s and once at once.
  void start();
  // Ends the timer, the listening and the read under way (nothing more of it is sent or removed).
  void stop();
  bool started() const { return started_; }
  // Whether a read is under way.
  bool reading() const { return reading_ != nullptr; }

 private:
  void read();
  // The end of a read: forgets it unless a newer one took its place.
  void ended(const RemoteFileToken& token);

  RealtimeEventGateway& socket_;
  AccountKey accountKey_;
  SharedDeleteApiFactory deleteApi_;
  SharedExportSource& source_;
  EntryMoved entryMoved_;
  Clock& clock_;
  bool started_ = false;
  std::unique_ptr<ClockTimer> timer_;
  Broadcast<RealtimeEvent>::Subscription events_;
  Broadcast<RealtimeConnectionState>::Subscription states_;
  RemoteFileToken reading_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
