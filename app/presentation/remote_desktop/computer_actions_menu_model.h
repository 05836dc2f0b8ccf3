#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QVariantMap>

#include "domain/session/desktop_remote_computer.h"

namespace velmora {

class DesktopDeviceDirectory;

// One entry of a computer's actions menu.
struct ComputerMenuItem {
  ComputerDirectoryAction action = ComputerDirectoryAction::save;
  QString label;

  friend bool operator==(const ComputerMenuItem&, const ComputerMenuItem&) = default;
};

// The question asked before an unsave or a removal; only the accepting answer acts.
struct ComputerActionConfirmation {
  QString title;
  QString text;
  QString cancel;  // "返回"
  QString accept;

  friend bool operator==(const ComputerActionConfirmation&, const ComputerActionConfirmation&) = default;
};

// The "more" menu of one computer: save, unsave or remove it from the account's list through the
// device directory. The menu is disabled while the directory still runs an action on the
// computer's id; a failed action goes to the snack bar with the failure's own text, or a general
// one. Names in the texts are the tile's: "电脑助手" stands in for an empty one.
class ComputerActionsMenuModel {
 public:
  using Notice = std::function<void(const QString& text)>;
  static constexpr const char* kFailed = "设备列表更新失败，请重试";

  ComputerActionsMenuModel(DesktopDeviceDirectory* directory, Notice notice);
  ~ComputerActionsMenuModel();
  ComputerActionsMenuModel(const ComputerActionsMenuModel&) = delete;
  ComputerActionsMenuModel& operator=(const ComputerActionsMenuModel&) = delete;

  // "取消保存" when saved, else "保存设备"; then "删除设备" when saved or offline.
  static std::vector<ComputerMenuItem> items(const DesktopRemoteComputer& computer);
  // None for save, which acts at once.
  static std::optional<ComputerActionConfirmation> confirmation(const DesktopRemoteComputer& computer,
                                                                ComputerDirectoryAction action);
  // "管理" followed directly by the name, as the service gives it ("管理" alone for an empty one).
  static QString tooltip(const DesktopRemoteComputer& computer);
  static QString actionName(ComputerDirectoryAction action);
  static std::optional<ComputerDirectoryAction> actionFromName(const QString& name);

  // A directory is there and no action on the computer's id is running.
  bool enabled(const DesktopRemoteComputer& computer) const;
  // {enabled, tooltip, items: [{action, label, confirm?: {title, text, cancel, accept}}]}
  QVariantMap look(const DesktopRemoteComputer& computer) const;
  // The chosen action, after the accepting answer where one is asked. Ignored while the menu is
  // disabled and for an action the menu does not offer.
  void apply(const DesktopRemoteComputer& computer, ComputerDirectoryAction action);

 private:
  DesktopDeviceDirectory* directory_;
  Notice notice_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
