#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace velmora::host {

enum class MenuAction { open = 0, exit = 1 };

// The notification-area icon: tooltip "Velmora助手", a menu with an open and an exit item,
// and a double click or selection that brings the main window back.
class WinTray : public QObject {
  Q_OBJECT
 public:
  WinTray();
  ~WinTray() override;

  // Creates the icon; false when the desktop has no notification area to show it in.
  bool add();
  void remove();
  void setMenuActionCallback(std::function<void(MenuAction)> callback) { callback_ = std::move(callback); }
  // Whether a notification area exists, so that hiding the window leaves the user a way back.
  bool available() const;
  // Replaces the desktop's answer (tests without a notification area).
  void setAvailabilityProbe(std::function<bool()> probe) { availability_ = std::move(probe); }

  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }
  // Runs a menu item as if chosen (the menu's own actions call this).
  void choose(MenuAction action);

  static QIcon appIcon();

 private:
  void rebuildMenu();

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::function<void(MenuAction)> callback_;
  std::function<bool()> availability_;
};

}  // namespace velmora::host
