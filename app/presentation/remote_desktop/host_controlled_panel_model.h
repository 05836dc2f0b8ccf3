#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "core/clock.h"
#include "domain/transfers/transfer_records.h"
#include "presentation/remote_desktop/remote_control_history_model.h"
#include "presentation/remote_desktop/remote_host_frame_model.h"

namespace velmora {

class RemoteHostPermissionsController;
class RemoteHostSessionController;
class RemoteHostStopAction;

// The host page ("本机被控") while it is shown: which card shows and what the request, active
// and standby cards say, from the current session and this computer's readiness.
class HostControlledPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString card READ card NOTIFY changed)
  Q_PROPERTY(QVariantMap request READ request NOTIFY changed)
  Q_PROPERTY(QVariantMap active READ active NOTIFY changed)
  Q_PROPERTY(QVariantMap standby READ standby NOTIFY changed)
  Q_PROPERTY(QObject* stopAction READ stopActionObject CONSTANT)

 public:
  struct Inputs {
    RemoteHostSessionController* session = nullptr;
    RemoteHostPermissionsController* permissions = nullptr;
    std::function<bool()> online;
    std::function<bool()> identitySynced;
    std::function<QString()> deviceName;
    Clock* clock = nullptr;
  };

  // What the page shows, from plain values.
  struct Look {
    QString card;  // "active", "request" or "standby"
    QVariantMap request;
    QVariantMap active;
    QVariantMap standby;
    static Look of(const std::optional<RemoteHostSession>& session, bool online,
                   const std::optional<RemoteHostFrameModel::Readiness>& readiness, const QString& deviceName);
  };

  explicit HostControlledPanelModel(Inputs inputs, QObject* parent = nullptr);
  ~HostControlledPanelModel() override;

  Look look() const;
  QString card() const { return look().card; }
  QVariantMap request() const { return look().request; }
  QVariantMap active() const { return look().active; }
  QVariantMap standby() const { return look().standby; }
  RemoteHostStopAction& stopAction() const { return *stop_; }
  QObject* stopActionObject() const;

  Q_INVOKABLE void approve();
  Q_INVOKABLE void deny();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void clearFailure();
  // The history card's list and the active card's timer: made when they appear, let go when
  // they go (each return of the standby card makes a new list that loads again).
  Q_INVOKABLE QObject* openHistory();
  Q_INVOKABLE QObject* openTimer();
  Q_INVOKABLE void release(QObject* part);

 signals:
  void changed();

 private:
  Inputs in_;
  QPointer<RemoteHostSessionController> session_;
  RemoteHostStopAction* stop_ = nullptr;  // a child
};

// The readiness of the permissions controller for the chip and the standby card.
std::optional<RemoteHostFrameModel::Readiness> remoteHostReadiness(const RemoteHostPermissionsController* permissions,
                                                                   bool identitySynced);

}  // namespace velmora
