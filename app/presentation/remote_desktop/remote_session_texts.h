#pragma once

#include <optional>

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include "domain/remote_desktop/remote_session_history.h"
#include "domain/transfers/transfer_records.h"

namespace velmora {

// What the host screens say of the current host session (none when no request ever came).
QString remoteSessionDetail(const std::optional<RemoteHostSession>& session);
// The user message of a start failure code (trimmed; none or blank reads "连接失败，请重试").
QString remoteFailureMessage(const std::optional<QString>& failureCode);
// Local time as "2026-03-05 09:07".
QString formatRemoteDate(const QDateTime& time);
// The time since `activeAt` as "01:00:05" (hours grow past two digits); a start in the future
// counts as zero.
QString hostConnectionTime(const QDateTime& activeAt, const QDateTime& now);

// A session whose stop failed: still stopping, with the code that turns disconnect into retry.
bool remoteHostStopFailed(const std::optional<RemoteHostSession>& session);
bool remoteHostPeripheral(const RemoteHostSession& session);

// One ended host session as its row shows it.
struct RemoteHistoryRowLook {
  bool succeeded = false;  // success colour and the check glyph, else error colour and information
  QString title;
  QString subtitle;
  QString outcomeLabel;

  // A session that never became active has not succeeded, whatever its outcome says: a request
  // withdrawn or expired before it ran is recorded as "closed".
  static RemoteHistoryRowLook of(const RemoteSessionHistoryEntry& entry);
  // {succeeded, title, subtitle, outcome}
  QVariantMap toVariantMap() const;
};

}  // namespace velmora
