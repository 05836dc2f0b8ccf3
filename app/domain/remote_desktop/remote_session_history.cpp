#include "domain/remote_desktop/remote_session_history.h"

#include <algorithm>

namespace velmora {

RemoteSessionHistoryEntry RemoteSessionHistoryEntry::withComputerName(QString name) const {
  RemoteSessionHistoryEntry copy = *this;
  copy.computerName = std::move(name);
  return copy;
}

bool RemoteSessionHistoryEntry::succeeded() const {
  return outcome == QStringLiteral("closed") && failureCode.trimmed().isEmpty();
}

QString RemoteSessionHistoryEntry::durationLabel() const {
  const std::int64_t seconds = std::clamp<std::int64_t>(durationSeconds, 0, 86400);
  const std::int64_t hours = seconds / 3600;
  const std::int64_t minutes = seconds / 60;
  if (hours >= 1)
    return QString::number(hours) + QStringLiteral("小时") + QString::number(minutes % 60) + QStringLiteral("分钟");
  if (minutes == 0) return QString::number(seconds) + QStringLiteral("秒");
  return QString::number(minutes) + QStringLiteral("分") + QString::number(seconds % 60) + QStringLiteral("秒");
}

}  // namespace velmora
