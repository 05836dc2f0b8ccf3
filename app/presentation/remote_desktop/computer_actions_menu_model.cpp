#include "presentation/remote_desktop/computer_actions_menu_model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QVariantList>

#include "application/session/desktop_device_directory.h"
#include "core/async.h"

namespace velmora {

namespace {

QString tileName(const DesktopRemoteComputer& computer) {
  return computer.name.empty() ? QStringLiteral("电脑助手") : QString::fromStdString(computer.name);
}

}  // namespace

ComputerActionsMenuModel::ComputerActionsMenuModel(DesktopDeviceDirectory* directory, Notice notice)
    : directory_(directory), notice_(std::move(notice)) {}

ComputerActionsMenuModel::~ComputerActionsMenuModel() { *alive_ = false; }

std::vector<ComputerMenuItem> ComputerActionsMenuModel::items(const DesktopRemoteComputer& computer) {
  std::vector<ComputerMenuItem> items;
  if (computer.saved) {
    items.push_back({ComputerDirectoryAction::unsave, QStringLiteral("取消保存")});
  } else {
    items.push_back({ComputerDirectoryAction::save, QStringLiteral("保存设备")});
  }
  if (computer.saved || computer.offline)
    items.push_back({ComputerDirectoryAction::remove, QStringLiteral("删除设备")});
  return items;
}

std::optional<ComputerActionConfirmation> ComputerActionsMenuModel::confirmation(const DesktopRemoteComputer& computer,
                                                                                 ComputerDirectoryAction action) {
  const QString name = tileName(computer);
  switch (action) {
    case ComputerDirectoryAction::save:
      return std::nullopt;
    case ComputerDirectoryAction::remove:
      return ComputerActionConfirmation{QStringLiteral("删除「") + name + QStringLiteral("」？"),
                                        QStringLiteral("设备会从列表移除。下次上线时会作为未保存设备出现。"),
                                        QStringLiteral("返回"), QStringLiteral("删除")};
    case ComputerDirectoryAction::unsave:
      return ComputerActionConfirmation{QStringLiteral("取消保存「") + name + QStringLiteral("」？"),
                                        QStringLiteral("设备离线后将从列表隐藏。"), QStringLiteral("返回"),
                                        QStringLiteral("取消保存")};
  }
  return std::nullopt;
}

QString ComputerActionsMenuModel::tooltip(const DesktopRemoteComputer& computer) {
  return QStringLiteral("管理") + QString::fromStdString(computer.name);
}

QString ComputerActionsMenuModel::actionName(ComputerDirectoryAction action) {
  switch (action) {
    case ComputerDirectoryAction::save:
      return QStringLiteral("save");
    case ComputerDirectoryAction::unsave:
      return QStringLiteral("unsave");
    case ComputerDirectoryAction::remove:
      return QStringLiteral("remove");
  }
  return {};
}

std::optional<ComputerDirectoryAction> ComputerActionsMenuModel::actionFromName(const QString& name) {
  for (auto action :
       {ComputerDirectoryAction::save, ComputerDirectoryAction::unsave, ComputerDirectoryAction::remove}) {
    if (actionName(action) == name) return action;
  }
  return std::nullopt;
}

bool ComputerActionsMenuModel::enabled(const DesktopRemoteComputer& computer) const {
  return directory_ && !directory_->pending(computer.id);
}

QVariantMap ComputerActionsMenuModel::look(const DesktopRemoteComputer& computer) const {
  QVariantList entries;
  for (const ComputerMenuItem& item : items(computer)) {
    QVariantMap entry{{QStringLiteral("action"), actionName(item.action)}, {QStringLiteral("label"), item.label}};
    if (auto ask = confirmation(computer, item.action)) {
      entry[QStringLiteral("confirm")] = QVariantMap{{QStringLiteral("title"), ask->title},
                                                     {QStringLiteral("text"), ask->text},
                                                     {QStringLiteral("cancel"), ask->cancel},
                                                     {QStringLiteral("accept"), ask->accept}};
    }
    entries.push_back(entry);
  }
  return {{QStringLiteral("enabled"), enabled(computer)},
          {QStringLiteral("tooltip"), tooltip(computer)},
          {QStringLiteral("items"), entries}};
}

void ComputerActionsMenuModel::apply(const DesktopRemoteComputer& computer, ComputerDirectoryAction action) {
  if (!enabled(computer)) return;
  const auto offered = items(computer);
  if (std::none_of(offered.begin(), offered.end(), [&](const ComputerMenuItem& i) { return i.action == action; })) {
    return;
  }
  detach([](DesktopDeviceDirectory* directory, int64_t id, ComputerDirectoryAction action, Notice notice,
            std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    std::optional<QString> failure;
    try {
      co_await directory->apply(id, action);
    } catch (const DesktopRemoteFailure& f) {
      failure = QString::fromStdString(f.message());
    } catch (...) {
      failure = QString();
    }
    // Told only while the screens that asked are still there.
    if (!failure || !*alive || !notice) co_return;
    notice(failure->isEmpty() ? QString::fromUtf8(kFailed) : *failure);
  }(directory_, computer.id, action, notice_, alive_));
}

}  // namespace velmora
