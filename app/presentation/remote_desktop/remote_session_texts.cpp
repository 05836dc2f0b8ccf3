#include "presentation/remote_desktop/remote_session_texts.h"

#include <algorithm>

namespace velmora {

namespace {

using Status = RemoteHostSessionStatus;

QString twoDigits(qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace

bool remoteHostPeripheral(const RemoteHostSession& session) {
  return session.sessionKind == QLatin1String("peripheral");
}

bool remoteHostStopFailed(const std::optional<RemoteHostSession>& session) {
  return session && session->status == Status::stopping &&
         session->failureCode == std::optional<QString>(QStringLiteral("host_stop_failed"));
}

QString remoteFailureMessage(const std::optional<QString>& failureCode) {
  const QString code = failureCode.value_or(QString()).trimmed();
  struct Known {
    const char* code;
    const char* message;
  };
  static const Known known[] = {
      {"remote_identity_rebind_required", "远控设备身份未同步，请重新登录助手"},
      {"host_helper_missing", "电脑助手组件不存在，请重新安装助手"},
      {"host_helper_start_failed", "电脑助手启动失败，请重试"},
      {"screen_capture_required", "缺少屏幕录制权限，请在系统设置中授权"},
      {"input_injection_required", "缺少设备控制权限，请在系统设置中授权"},
      {"host_ready_timeout", "电脑助手响应超时，请检查电脑是否在线"},
      {"host_peer_id_missing", "未获取到电脑连接信息，请重试"},
      {"connection_timeout", "连接超时，请检查网络后重试"},
      {"first_frame_timeout", "电脑画面响应超时，请重试"},
      {"peer_disconnected", "电脑已断开连接"},
      {"host_capture_failed", "屏幕采集失败，请检查显示器后重新连接"},
      {"host_encoder_failed", "画面编码失败，请查看被控端诊断后重试"},
      {"host_input_failed", "输入通道异常，请重新连接"},
      {"host_transport_failed", "远控进程异常退出，请重新连接"},
  };
  if (code.isEmpty()) return QStringLiteral("连接失败，请重试");
  for (const Known& k : known) {
    if (code == QLatin1String(k.code)) return QString::fromUtf8(k.message);
  }
  return QStringLiteral("连接失败（") + code + QStringLiteral("），请重试");
}

QString remoteSessionDetail(const std::optional<RemoteHostSession>& session) {
  const QString waiting = QStringLiteral("等待其他设备发起远程控制请求");
  if (!session || session->status == Status::idle) return waiting;
  const RemoteHostSession& s = *session;
  if (s.status == Status::awaitingApproval) return s.controllerLabel + QStringLiteral(" 请求控制这台电脑");
  if (remoteHostPeripheral(s)) {
    if (s.peripheralElevatedBlocked) return QStringLiteral("管理员窗口限制，已收回");
    if (s.status == Status::stopped || s.status == Status::failed) return QStringLiteral("外设调用已收回");
    if (s.status == Status::active) {
      const QString who = QStringLiteral("「") + s.controllerLabel + QStringLiteral("」调用");
      if (s.peripheralKeyboard && s.peripheralMouse) return QStringLiteral("键盘和鼠标正由") + who;
      if (s.peripheralKeyboard) return QStringLiteral("键盘正由") + who;
      if (s.peripheralMouse) return QStringLiteral("鼠标正由") + who;
      return QStringLiteral("外设通道已连接，未调用键盘或鼠标");
    }
  }
  switch (s.status) {
    case Status::approved:
      return QStringLiteral("正在准备远程控制…");
    case Status::starting:
      return QStringLiteral("正在启动远程控制…");
    case Status::active:
      return s.controllerLabel + QStringLiteral(" 正在控制本机");
    case Status::stopping:
      return remoteHostStopFailed(session) ? QStringLiteral("断开失败，请重试") : QStringLiteral("正在结束远程控制…");
    case Status::stopped:
      return QStringLiteral("远程控制已结束");
    case Status::denied:
      return QStringLiteral("已拒绝远程控制请求");
    case Status::failed:
      return QStringLiteral("远程控制启动失败：") + remoteFailureMessage(s.failureCode);
    case Status::idle:
    case Status::awaitingApproval:
      break;
  }
  return waiting;
}

QString formatRemoteDate(const QDateTime& time) {
  const QDateTime local = time.toLocalTime();
  const QDate d = local.date();
  const QTime t = local.time();
  return QString::number(d.year()) + QLatin1Char('-') + twoDigits(d.month()) + QLatin1Char('-') + twoDigits(d.day()) +
         QLatin1Char(' ') + twoDigits(t.hour()) + QLatin1Char(':') + twoDigits(t.minute());
}

QString hostConnectionTime(const QDateTime& activeAt, const QDateTime& now) {
  const qint64 seconds = std::max<qint64>(0, activeAt.secsTo(now));
  return twoDigits(seconds / 3600) + QLatin1Char(':') + twoDigits(seconds / 60 % 60) + QLatin1Char(':') +
         twoDigits(seconds % 60);
}

RemoteHistoryRowLook RemoteHistoryRowLook::of(const RemoteSessionHistoryEntry& entry) {
  RemoteHistoryRowLook look;
  const bool ran = entry.activeAt.has_value();
  look.succeeded = entry.succeeded() && ran;
  look.title = entry.controllerLabel;
  look.subtitle = entry.computerName + QStringLiteral(" · ") + formatRemoteDate(entry.requestedAt) +
                  QStringLiteral(" · ") + entry.durationLabel();
  const QString& o = entry.outcome;
  if (o == QLatin1String("closed"))
    look.outcomeLabel = ran ? QStringLiteral("正常断开") : QStringLiteral("已结束");
  else if (o == QLatin1String("rejected"))
    look.outcomeLabel = QStringLiteral("被拒绝");
  else if (o == QLatin1String("expired"))
    look.outcomeLabel = QStringLiteral("已过期");
  else if (o == QLatin1String("failed"))
    look.outcomeLabel = QStringLiteral("异常断开");
  else
    look.outcomeLabel = QStringLiteral("已结束");
  return look;
}

QVariantMap RemoteHistoryRowLook::toVariantMap() const {
  return {{QStringLiteral("succeeded"), succeeded},
          {QStringLiteral("title"), title},
          {QStringLiteral("subtitle"), subtitle},
          {QStringLiteral("outcome"), outcomeLabel}};
}

}  // namespace velmora
