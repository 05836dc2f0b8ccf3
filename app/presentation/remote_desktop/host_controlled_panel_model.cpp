#include "presentation/remote_desktop/host_controlled_panel_model.h"

#include <QQmlEngine>

#include "application/remote_desktop/remote_host_permissions_controller.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "core/async.h"
#include "presentation/remote_desktop/host_connection_timer.h"
#include "presentation/remote_desktop/remote_host_stop_action.h"
#include "presentation/remote_desktop/remote_session_texts.h"

namespace velmora {

namespace {

using Status = RemoteHostSessionStatus;

QVariantMap activeCard(const RemoteHostSession& s) {
  QVariantMap m;
  const bool peripheral = remoteHostPeripheral(s);
  m["peripheral"] = peripheral;
  m["glyph"] = peripheral ? QStringLiteral("keyboard") : QStringLiteral("window");
  if (peripheral) {
    m["title"] = QStringLiteral("键鼠正由「") + s.controllerLabel + QStringLiteral("」调用");
    QStringList used;
    if (s.peripheralKeyboard) used << QStringLiteral("键盘");
    if (s.peripheralMouse) used << QStringLiteral("鼠标");
    m["line"] = QStringLiteral("键鼠外设 · ") + (used.isEmpty() ? QStringLiteral("等待外设接管") : used.join("、"));
    m["elevated"] = s.peripheralElevatedBlocked ? QStringLiteral("当前为高权限窗口，外设调用已暂停。") : QString();
    m["hint"] = QStringLiteral("Ctrl+Alt+Esc") + QStringLiteral(" 可立即收回键鼠。");
    m["stopLabel"] = QStringLiteral("立即收回键鼠");
  } else {
    m["title"] = QStringLiteral("正在被「") + s.controllerLabel + QStringLiteral("」远程控制");
    m["line"] = QStringLiteral("远程桌面 · 0 台设备");
    m["elevated"] = QString();
    m["hint"] = QStringLiteral("你可以随时断开当前连接。");
    m["stopLabel"] = QStringLiteral("断开当前连接");
  }
  m["hasTimer"] = s.activeAt.has_value();
  return m;
}

}  // namespace

std::optional<RemoteHostFrameModel::Readiness> remoteHostReadiness(const RemoteHostPermissionsController* permissions,
                                                                   bool identitySynced) {
  if (!permissions) return std::nullopt;
  return RemoteHostFrameModel::Readiness{permissions->status(identitySynced), permissions->ready(identitySynced)};
}

HostControlledPanelModel::Look HostControlledPanelModel::Look::of(
    const std::optional<RemoteHostSession>& session, bool online,
    const std::optional<RemoteHostFrameModel::Readiness>& readiness, const QString& deviceName) {
  Look look;
  const Status status = session ? session->status : Status::idle;
  switch (status) {
    case Status::active:
      look.card = QStringLiteral("active");
      look.active = activeCard(*session);
      break;
    case Status::awaitingApproval:
    case Status::approved:
    case Status::starting:
    case Status::stopping:
      look.card = QStringLiteral("request");
      look.request = {{QStringLiteral("title"), remoteSessionDetail(session)},
                      {QStringLiteral("approval"), status == Status::awaitingApproval},
                      {QStringLiteral("retryStop"), remoteHostStopFailed(session)}};
      break;
    case Status::idle:
    case Status::stopped:
    case Status::denied:
    case Status::failed:
      look.card = QStringLiteral("standby");
      break;
  }
  const bool failed = status == Status::failed;
  QString detail;
  if (failed)
    detail = remoteSessionDetail(session);
  else if (!online)
    detail = QStringLiteral("本机离线");
  else if (readiness)
    detail = readiness->status;
  const bool invites = online && readiness && readiness->ready && !failed;
  look.standby = {
      {QStringLiteral("title"), deviceName},
      {QStringLiteral("detail"), detail},
      {QStringLiteral("hint"), invites ? QStringLiteral("其他设备可以向本机发起远程控制请求。") : QString()},
      {QStringLiteral("clearFailure"), failed}};
  return look;
}

HostControlledPanelModel::HostControlledPanelModel(Inputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)), session_(in_.session) {
  Clock& clock = in_.clock ? *in_.clock : Clock::instance();
  stop_ = new RemoteHostStopAction(in_.session, clock, this);
  if (in_.session)
    connect(in_.session, &RemoteHostSessionController::changed, this, &HostControlledPanelModel::changed);
  if (in_.permissions) {
    connect(in_.permissions, &RemoteHostPermissionsController::changed, this, &HostControlledPanelModel::changed);
  }
}

HostControlledPanelModel::~HostControlledPanelModel() = default;

HostControlledPanelModel::Look HostControlledPanelModel::look() const {
  const bool synced = in_.identitySynced && in_.identitySynced();
  return Look::of(session_ ? session_->session() : std::nullopt, in_.online && in_.online(),
                  remoteHostReadiness(in_.permissions, synced), in_.deviceName ? in_.deviceName() : QString());
}

QObject* HostControlledPanelModel::stopActionObject() const { return stop_; }

void HostControlledPanelModel::approve() {
  if (session_) detach(session_->approve());
}

void HostControlledPanelModel::deny() {
  if (session_) session_->deny();
}

void HostControlledPanelModel::stop() { stop_->stop(); }

void HostControlledPanelModel::clearFailure() {
  if (session_) session_->clearFailure();
}

QObject* HostControlledPanelModel::openHistory() {
  QPointer<RemoteHostSessionController> controller = session_;
  std::function<QString()> deviceName = in_.deviceName;
  RemoteControlHistoryModel::Loader load = [controller,
                                            deviceName]() -> QCoro::Task<std::vector<RemoteSessionHistoryEntry>> {
    std::vector<RemoteSessionHistoryEntry> entries;
    if (controller) entries = controller->history(deviceName ? deviceName() : QString());
    co_return entries;
  };
  auto* history = new RemoteControlHistoryModel(std::move(load), this);
  QQmlEngine::setObjectOwnership(history, QQmlEngine::CppOwnership);
  history->refresh();
  return history;
}

QObject* HostControlledPanelModel::openTimer() {
  QPointer<RemoteHostSessionController> controller = session_;
  auto* timer = new HostConnectionTimer(
      [controller]() -> std::optional<QDateTime> {
        if (!controller || !controller->session()) return std::nullopt;
        return controller->session()->activeAt;
      },
      in_.clock ? *in_.clock : Clock::instance(), this);
  QQmlEngine::setObjectOwnership(timer, QQmlEngine::CppOwnership);
  return timer;
}

void HostControlledPanelModel::release(QObject* part) {
  if (!part || part->parent() != this || part == stop_) return;
  // Bindings of the part that is going may still read it in this turn.
  part->deleteLater();
}

}  // namespace velmora
