#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>

#include "core/clock.h"

namespace velmora {

// The active card's connection time, ticking once a second for as long as the card holds it.
class HostConnectionTimer : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY textChanged)

 public:
  using ActiveAt = std::function<std::optional<QDateTime>()>;
  HostConnectionTimer(ActiveAt activeAt, Clock& clock, QObject* parent = nullptr);

  QString text() const;
  bool ticking() const { return timer_->active(); }

 signals:
  void textChanged();

 private:
  ActiveAt activeAt_;
  Clock& clock_;
  std::unique_ptr<ClockTimer> timer_;
};

}  // namespace velmora
