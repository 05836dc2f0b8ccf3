#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "core/clock.h"

namespace velmora {

class RemoteHostSessionController;

// The disconnect of the host screens: stops the session and, when the stop fails while the
// calling screen (this object's owner) is still shown, shows "断开失败，请重试。" for 4 seconds.
// The lasting state of a failed stop is the session's own ("host_stop_failed").
class RemoteHostStopAction : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString snack READ snack NOTIFY snackChanged)

 public:
  static constexpr std::chrono::milliseconds kSnackTime{4000};

  RemoteHostStopAction(RemoteHostSessionController* controller, Clock& clock, QObject* parent = nullptr);
  ~RemoteHostStopAction() override;

  const QString& snack() const { return snack_; }
  // Never fails.
  Q_INVOKABLE void stop();

 signals:
  void snackChanged();

 private:
  void showFailure();

  QPointer<RemoteHostSessionController> controller_;
  std::unique_ptr<ClockTimer> snackTimer_;
  QString snack_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
