#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QColor>
#include <QMetaObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "application/remote_desktop/desktop_wake_controller.h"
#include "core/broadcast.h"
#include "domain/session/desktop_remote_computer.h"
#include "presentation/remote_desktop/computer_actions_menu_model.h"
#include "presentation/remote_desktop/desktop_preview_image_provider.h"

namespace velmora {

class DesktopDeviceDirectory;
class DesktopPreviewController;
class DesktopViewerSession;
class PeripheralInputSession;

// What the "全部设备" page is built from. Each may be absent; the page then shows less.
struct DesktopRemoteComputersSources {
  // The running viewing session's computer joins the list when the directory lacks it. When it
  // is the viewing controller, the list's refresh and its error's dismissal go through it.
  DesktopViewerSession* viewer = nullptr;
  // The account's list, its error, its refresh and the menus' actions.
  DesktopDeviceDirectory* directory = nullptr;
  // Fires whenever the directory's list, loading or error changed.
  Broadcast<int>* directoryChanges = nullptr;
  DesktopPreviewController* previews = nullptr;
  // Where the page publishes the pictures it shows, for the "desktop-preview" image provider.
  std::shared_ptr<DesktopPreviewImages> images;
  DesktopWakeController* wake = nullptr;
  // The computer whose keyboard and mouse are borrowed joins the list while sharing runs.
  PeripheralInputSession* peripheral = nullptr;
  // Opens one computer's overview.
  std::function<void(const DesktopRemoteComputer& computer)> open;
  // The window's snack bar.
  std::function<void(const QString& text)> notice;
};

// A computer's screen picture without the picture: the state's colours, glyph and badge.
struct DesktopScreenPreviewLook {
  bool windows = false;      // the platform is "windows"
  bool unavailable = false;  // waiting for login, offline, or not ready for remote control
  QString glyph;             // "power" when sleeping, "lock" when unavailable otherwise, else the platform's
  QString badgeText;         // "等待登录", "离线可唤醒" or "在线"
  QColor badgeColor;

  static DesktopScreenPreviewLook of(const DesktopRemoteComputer& computer);
  friend bool operator==(const DesktopScreenPreviewLook&, const DesktopScreenPreviewLook&) = default;
};

// One tile of the grid.
struct DesktopRemoteComputerTile {
  QString key;  // the device id, else the numeric id
  std::int64_t id = 0;
  QString name;  // "电脑助手" for an empty one
  bool saved = false;
  DesktopScreenPreviewLook look;
  QString picture;  // the image address, "" when none is drawn
  bool hasWake = false;
  QVariantMap wake;  // {message, seconds, sending}
  QString wakeMessage;
  QVariantMap menu;  // ComputerActionsMenuModel::look

  friend bool operator==(const DesktopRemoteComputerTile&, const DesktopRemoteComputerTile&) = default;
};

// The grid of the account's other computers: a row per computer, kept by its key so that a
// rebuild from an unchanged list touches no delegate and a changed one moves, inserts or updates
// only what changed; the grid's columns for the width and the text scale; the list's error and
// the empty card. Rebuilds whenever a source notifies. UI thread only.
class DesktopRemoteComputersModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY changed)
  // Counts the rebuilds that changed a tile; bindings that read a tile through an invokable
  // depend on it.
  Q_PROPERTY(int revision READ revision NOTIFY tilesChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QString listError READ listError NOTIFY changed)
  Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY changed)
  Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY gridChanged)
  Q_PROPERTY(qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY gridChanged)
  Q_PROPERTY(int columns READ columns NOTIFY gridChanged)
  Q_PROPERTY(qreal tileWidth READ tileWidth NOTIFY gridChanged)

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,
    IdRole,
    NameRole,
    SavedRole,
    WindowsRole,
    UnavailableRole,
    GlyphRole,
    BadgeTextRole,
    BadgeColorRole,
    PictureRole,
    HasWakeRole,
    WakeRole,
    WakeMessageRole,
    MenuRole,
  };
  // A picture in use: the controller's bytes (held, so that their address names them) and the
  // revision the tile's image address carries.
  struct Held {
    QByteArray bytes;
    std::uint64_t revision = 0;
  };
  static constexpr qreal kSpacing = 16;
  static constexpr qreal kTwoColumnsFrom = 430;

  explicit DesktopRemoteComputersModel(DesktopRemoteComputersSources sources, QObject* parent = nullptr);
  ~DesktopRemoteComputersModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(tiles_.size()); }
  int revision() const { return revision_; }
  bool empty() const { return tiles_.empty(); }
  QString listError() const;
  bool canRefresh() const;
  qreal textScale() const { return textScale_; }
  void setTextScale(qreal scale);
  qreal availableWidth() const { return width_; }
  void setAvailableWidth(qreal width);
  // 2 from 430 units up while 14-unit text stays at most 17 units, else 1.
  int columns() const { return columnsFor(width_, textScale_); }
  qreal tileWidth() const;
  static int columnsFor(qreal width, qreal textScale);

  const std::vector<DesktopRemoteComputerTile>& tiles() const { return tiles_; }
  const std::vector<DesktopRemoteComputer>& computers() const { return computers_; }
  ComputerActionsMenuModel& menus() { return menus_; }

  // The tile's tap.
  Q_INVOKABLE void open(const QString& key);
  // The tile's "唤醒电脑"; ignored unless the button is shown and may be pressed.
  Q_INVOKABLE void wake(const QString& key);
  // A menu choice, after the accepting answer where the menu asks: "save", "unsave", "remove".
  Q_INVOKABLE void act(const QString& key, const QString& action);
  // A computer's menu ({enabled, tooltip, items}) and picture ({present, windows, unavailable,
  // glyph, badgeText, badgeColor, picture}), for the overview of that computer.
  Q_INVOKABLE QVariantMap menu(const QString& key) const;
  Q_INVOKABLE QVariantMap preview(const QString& key) const;
  // "刷新设备": the user's reload; afterwards, when the list has no error and keyboard and mouse
  // sharing is idle, its message goes.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void dismissError();

 signals:
  void changed();
  void gridChanged();
  void tilesChanged();

 private:
  void rebuild();
  DesktopRemoteComputerTile tileOf(const DesktopRemoteComputer& computer, std::map<std::int64_t, Held>* held);
  void replaceTiles(std::vector<DesktopRemoteComputerTile> next, std::vector<DesktopRemoteComputer> computers);
  std::optional<DesktopRemoteComputer> find(const QString& key) const;

 private:
  DesktopRemoteComputersSources s_;
  ComputerActionsMenuModel menus_;
  std::vector<DesktopRemoteComputer> computers_;
  std::vector<DesktopRemoteComputerTile> tiles_;
  std::map<std::int64_t, Held> held_;
  std::uint64_t nextRevision_ = 0;
  QString listError_;
  bool canRefresh_ = false;
  int revision_ = 0;
  qreal textScale_ = 1;
  qreal width_ = 0;
  std::vector<QMetaObject::Connection> connections_;
  Broadcast<int>::Subscription directorySubscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
