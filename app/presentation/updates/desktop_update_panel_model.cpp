#include "presentation/updates/desktop_update_panel_model.h"

#include <cmath>

#include "application/updates/desktop_update_controller.h"
#include "core/async.h"

namespace velmora {

namespace {
QString mb(std::int64_t bytes) { return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1); }
}  // namespace

DesktopUpdatePanelModel::DesktopUpdatePanelModel(DesktopUpdateController& controller, QObject* parent)
    : QObject(parent), controller_(&controller) {
  connect(&controller, &DesktopUpdateController::changed, this, &DesktopUpdatePanelModel::changed);
}

QString DesktopUpdatePanelModel::currentVersion() const {
  if (!controller_) return QStringLiteral("当前版本");
  const auto& s = controller_->snapshot();
  if (s.version.isEmpty()) return QStringLiteral("当前版本");
  return QStringLiteral("当前版本 ") + s.version + '+' + s.build;
}

QString DesktopUpdatePanelModel::availableVersion() const {
  if (!controller_) return {};
  const auto& e = controller_->announcedUpdate();
  return e && !e->version.isEmpty() ? QStringLiteral("可用版本 ") + e->version : QString();
}

QString DesktopUpdatePanelModel::message() const {
  if (!controller_) return QStringLiteral("准备检查更新");
  return controller_->message().isEmpty() ? QStringLiteral("准备检查更新") : controller_->message();
}

QString DesktopUpdatePanelModel::releaseNotes() const {
  if (!controller_) return {};
  const auto& e = controller_->announcedUpdate();
  return e ? e->releaseNotes : QString();
}

bool DesktopUpdatePanelModel::downloading() const {
  return controller_ && controller_->status() == DesktopUpdateStatus::downloading;
}

double DesktopUpdatePanelModel::progress() const {
  if (!controller_) return -1;
  auto received = controller_->progressReceived();
  auto total = controller_->progressTotal();
  if (!total || *total < 1 || !received) return -1;
  return std::clamp(static_cast<double>(*received) / static_cast<double>(*total), 0.0, 1.0);
}

QString DesktopUpdatePanelModel::progressText() const {
  if (!controller_) return {};
  auto received = controller_->progressReceived();
  if (!received) return {};
  double fraction = progress();
  if (fraction < 0) return QStringLiteral("已下载 ") + mb(*received) + QStringLiteral(" MB");
  return QString::number(static_cast<int>(std::floor(fraction * 100))) + QStringLiteral("% · ") + mb(*received) +
         " / " + mb(*controller_->progressTotal()) + QStringLiteral(" MB");
}

bool DesktopUpdatePanelModel::installMode() const {
  if (!controller_) return false;
  auto status = controller_->status();
  return status == DesktopUpdateStatus::readyToInstall ||
         (status == DesktopUpdateStatus::blocked && controller_->announcedUpdate().has_value());
}

QString DesktopUpdatePanelModel::actionText() const {
  if (!controller_) return QStringLiteral("检查更新");
  if (!installMode()) return QStringLiteral("检查更新");
  return controller_->snapshot().installMode == DesktopUpdateInstallMode::elevatedService
             ? QStringLiteral("以管理员身份安装并重启")
             : QStringLiteral("安装并重启");
}

bool DesktopUpdatePanelModel::actionEnabled() const {
  if (!controller_) return false;
  return installMode() ? controller_->canInstall() : controller_->canCheckForUpdates();
}

bool DesktopUpdatePanelModel::automaticUpdates() const { return controller_ && controller_->automaticUpdates(); }

bool DesktopUpdatePanelModel::switchEnabled() const {
  if (!controller_) return false;
  return controller_->snapshot().configured && !controller_->savingAutomaticUpdates();
}

void DesktopUpdatePanelModel::runAction() {
  if (!actionEnabled()) return;
  if (installMode())
    detach(controller_->install());
  else
    detach(controller_->checkForUpdates());
}

void DesktopUpdatePanelModel::setAutomaticUpdates(bool value) {
  if (controller_) detach(controller_->setAutomaticUpdates(value));
}

}  // namespace velmora
