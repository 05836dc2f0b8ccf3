#include "presentation/remote_desktop/remote_host_frame_model.h"

#include "presentation/remote_desktop/remote_session_texts.h"

namespace velmora {

namespace {

using Status = RemoteHostSessionStatus;

// The chip's words for a session that has something to say, none otherwise.
std::optional<QString> sessionChipLabel(const std::optional<RemoteHostSession>& session) {
  if (!session) return std::nullopt;
  switch (session->status) {
    case Status::awaitingApproval:
      return QStringLiteral("待审批");
    case Status::approved:
    case Status::starting:
      return QStringLiteral("正在启动被控");
    case Status::active:
      return QStringLiteral("正在被控");
    case Status::failed:
      return QStringLiteral("被控失败");
    case Status::stopping:
      return remoteHostStopFailed(session) ? QStringLiteral("断开失败") : QStringLiteral("正在断开");
    case Status::idle:
    case Status::stopped:
    case Status::denied:
      break;
  }
  return std::nullopt;
}

}  // namespace

RemoteHostFrameModel RemoteHostFrameModel::of(const std::optional<RemoteHostSession>& session, bool online,
                                              const std::optional<Readiness>& readiness, bool onHostPage) {
  RemoteHostFrameModel m;
  const Status status = session ? session->status : Status::idle;
  const bool stopFailed = remoteHostStopFailed(session);
  const bool needsUser = status == Status::awaitingApproval || status == Status::active || stopFailed;

  const std::optional<QString> sessionLabel = sessionChipLabel(session);
  m.chipPresent = readiness.has_value() || sessionLabel.has_value();
  if (!online)
    m.chipLabel = QStringLiteral("本机离线");
  else if (sessionLabel)
    m.chipLabel = *sessionLabel;
  else if (readiness)
    m.chipLabel = readiness->status;
  m.chipGreen = online && (status == Status::active ||
                           (readiness && readiness->ready && m.chipLabel == QStringLiteral("被控就绪")));
  m.chipOpensHostPage = needsUser || status == Status::failed;

  m.stripVisible = !onHostPage && needsUser;
  m.stripDetail = remoteSessionDetail(session);
  m.stripGreen = status == Status::active;
  m.stripApproval = status == Status::awaitingApproval;
  if (status == Status::active)
    m.stripStopLabel = QStringLiteral("断开");
  else if (stopFailed)
    m.stripStopLabel = QStringLiteral("重试断开");
  return m;
}

QVariantMap RemoteHostFrameModel::chip() const {
  return {{QStringLiteral("present"), chipPresent},
          {QStringLiteral("label"), chipLabel},
          {QStringLiteral("ready"), chipGreen},
          {QStringLiteral("opensHostPage"), chipOpensHostPage}};
}

QVariantMap RemoteHostFrameModel::strip() const {
  return {{QStringLiteral("visible"), stripVisible},
          {QStringLiteral("detail"), stripDetail},
          {QStringLiteral("green"), stripGreen},
          {QStringLiteral("approval"), stripApproval},
          {QStringLiteral("stopLabel"), stripStopLabel}};
}

}  // namespace velmora
