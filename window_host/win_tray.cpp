#include "win_tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>

namespace velmora::host {

WinTray::WinTray() = default;

WinTray::~WinTray() {
  remove();
  callback_ = nullptr;
}

QIcon WinTray::appIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0xFF2563EB));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(40);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, "V");
  painter.end();
  QIcon icon(pixmap);
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  return icon;
}

bool WinTray::available() const {
  if (availability_) return availability_();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void WinTray::rebuildMenu() {
  menu_->clear();
  QAction* open = menu_->addAction(QStringLiteral("打开Velmora助手"));
  menu_->addSeparator();
  QAction* exit = menu_->addAction(QStringLiteral("退出（停止共享）"));
  connect(open, &QAction::triggered, this, [this] { choose(MenuAction::open); });
  connect(exit, &QAction::triggered, this, [this] { choose(MenuAction::exit); });
}

bool WinTray::add() {
  if (icon_) return true;
  menu_ = std::make_unique<QMenu>();
  rebuildMenu();
  // The menu is built anew for every showing.
  connect(menu_.get(), &QMenu::aboutToShow, this, &WinTray::rebuildMenu);
  icon_ = std::make_unique<QSystemTrayIcon>(appIcon());
  icon_->setToolTip(QStringLiteral("Velmora助手"));
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
      choose(MenuAction::open);
    }
  });
  icon_->show();
  return available();
}

void WinTray::remove() {
  if (icon_) icon_->hide();
  icon_.reset();
  menu_.reset();
}

void WinTray::choose(MenuAction action) {
  if (callback_) callback_(action);
}

}  // namespace velmora::host
