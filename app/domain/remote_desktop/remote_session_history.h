#pragma once

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QString>

namespace velmora {

// One ended host session as the host panel lists it.
struct RemoteSessionHistoryEntry {
  std::int64_t id = 0;   // the service's id, or the controller's sequence when it had none
  QString computerName;  // empty as recorded; the panel's reading fills it in
  QString controllerLabel;
  QString outcome;  // "closed", "rejected" or "failed"
  QString failureCode;
  QDateTime requestedAt;
  std::optional<QDateTime> activeAt;
  QDateTime endedAt;
  std::int64_t durationSeconds = 0;  // whole seconds active; 0 when it never became active

  RemoteSessionHistoryEntry withComputerName(QString name) const;
  bool succeeded() const;
  // "59秒", "1分1秒", "1小时2分钟", clamped to 0 … one day.
  QString durationLabel() const;
};

}  // namespace velmora
