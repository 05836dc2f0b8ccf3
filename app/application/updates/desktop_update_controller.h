#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/broadcast.h"
#include "domain/updates/desktop_update.h"

namespace velmora {

class Clock;
class ClockTimer;
class DesktopUpdateGateway;
class DesktopUpdateSafetyMonitor;

// The self-update state machine the update panel observes and drives.
class DesktopUpdateController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kAutomaticUpdatesKey = "desktopAutomaticUpdates";
  static constexpr std::chrono::seconds kFirstCheckDelay{15};
  static constexpr std::chrono::seconds kCheckInterval{21600};
  using SaveAutomaticUpdates = std::function<QCoro::Task<bool>(bool)>;

  DesktopUpdateController(bool automaticUpdates, DesktopUpdateGateway& gateway, DesktopUpdateSafetyMonitor& safety,
                          SaveAutomaticUpdates save, Clock* clock = nullptr);
  ~DesktopUpdateController() override;

  QCoro::Task<void> initialize();
  QCoro::Task<void> checkForUpdates();
  QCoro::Task<void> install();
  QCoro::Task<void> setAutomaticUpdates(bool value);
  void dispose();

  bool canCheckForUpdates() const;
  bool canInstall() const;
  const DesktopUpdateSnapshot& snapshot() const { return snapshot_; }
  DesktopUpdateStatus status() const { return status_; }
  const QString& message() const { return message_; }
  bool automaticUpdates() const { return automaticUpdates_; }
  bool savingAutomaticUpdates() const { return savingAutomaticUpdates_; }
  const std::optional<DesktopUpdateEvent>& announcedUpdate() const { return announcedUpdate_; }
  std::optional<std::int64_t> progressReceived() const { return received_; }
  std::optional<std::int64_t> progressTotal() const { return total_; }
  const DesktopUpdateSafety& safety() const { return safety_; }
  bool disposed() const { return disposed_; }

 signals:
  void changed();

 private:
  QCoro::Task<void> runInitialize();
  QCoro::Task<void> refreshSafety();
  void handleSafety(const DesktopUpdateSafety& safety);
  void handleEvent(const DesktopUpdateEvent& event);
  void configureAutomaticUpdates();
  QCoro::Task<void> automaticTick();
  QCoro::Task<void> beginCheck(bool automatic);
  QCoro::Task<void> runCheck(bool automatic, std::shared_ptr<Completer<>> done);
  QCoro::Task<void> ensureStarted();
  QCoro::Task<void> gateStep(bool allowed, std::shared_ptr<Completer<>> previous, std::shared_ptr<Completer<>> done);
  void setStatus(DesktopUpdateStatus status, QString message);
  void notify();

  DesktopUpdateGateway& gateway_;
  DesktopUpdateSafetyMonitor& monitor_;
  SaveAutomaticUpdates save_;
  Clock* clock_;
  DesktopUpdateSnapshot snapshot_;
  DesktopUpdateStatus status_ = DesktopUpdateStatus::idle;
  QString message_;
  bool automaticUpdates_;
  bool savingAutomaticUpdates_ = false;
  std::optional<DesktopUpdateEvent> announcedUpdate_;
  std::optional<std::int64_t> received_, total_;
  DesktopUpdateSafety safety_;
  std::optional<DesktopUpdateStatus> heldStatus_;
  QString heldMessage_;
  std::unique_ptr<ClockTimer> timer_;
  std::shared_ptr<Completer<>> runningCheck_;
  std::shared_ptr<Completer<>> initialization_;
  std::shared_ptr<Completer<>> gate_;
  Broadcast<DesktopUpdateEvent>::Subscription eventSubscription_;
  Broadcast<DesktopUpdateSafety>::Subscription safetySubscription_;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
