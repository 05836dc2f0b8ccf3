#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/broadcast.h"
#include "core/clock.h"
#include "domain/session/realtime_event.h"
#include "domain/transfers/transfer_records.h"

namespace velmora {

class RealtimeEventGateway;
class RemoteHostSessionController;

// A loose JSON value as a whole number: an integer, a truncated other number or a text that
// parses as one; none for anything else and for values beyond 64 bits.
std::optional<std::int64_t> looseJsonInteger(const nlohmann::ordered_json& value);

// Brings the service's remote-session requests for this computer to the host controller, from
// the account socket's events and from a pass every 3 s over the pending list and the status of
// the session that runs here. It stops the local session when the service says it ended, and
// closes on the service sessions it believes connected that do not run here. Requests from
// this computer's own device are never served. Both sources lean on the controller's admission
// rules, so a request seen twice is harmless. UI thread only.
class RemoteHostRequestCoordinator {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{3000};

  struct Collaborators {
    RealtimeEventGateway* events = nullptr;
    RemoteHostSessionController* controller = nullptr;
    // This computer's device id on the service, read at each use; "" while signed out.
    std::function<QString()> deviceId;
    std::function<QCoro::Task<std::vector<RemoteHostSession>>(QString deviceId)> pendingSessions;
    // The service's status text of a session ("closed" when it no longer knows it).
    std::function<QCoro::Task<QString>(std::int64_t id)> sessionStatus;
    // Posts "closed" for a session connected on the service but not here.
    std::function<QCoro::Task<void>(RemoteHostSession session)> closeStale;
    Clock* clock = nullptr;
  };

  explicit RemoteHostRequestCoordinator(Collaborators collaborators);
  ~RemoteHostRequestCoordinator();
  RemoteHostRequestCoordinator(const RemoteHostRequestCoordinator&) = delete;
  RemoteHostRequestCoordinator& operator=(const RemoteHostRequestCoordinator&) = delete;

  // Stops an earlier run, listens to the events and runs one pass now and one every 3 s.
  void start();
  // Ends the listening and the timer; a pass under way ends at its next check.
  void stop();
  bool running() const { return running_; }
  bool busy() const { return busy_; }

 private:
  void handleEvent(const RealtimeEvent& event);
  QCoro::Task<void> reconcile(int generation);
  QCoro::Task<void> runPass(int generation, QString deviceId);
  bool currentRun(int generation) const { return running_ && generation_ == generation; }

  Collaborators c_;
  Clock& clock_;
  bool running_ = false;
  int generation_ = 0;
  bool busy_ = false;
  Broadcast<RealtimeEvent>::Subscription subscription_;
  std::unique_ptr<ClockTimer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
