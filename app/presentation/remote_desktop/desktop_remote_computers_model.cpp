#include "presentation/remote_desktop/desktop_remote_computers_model.h"

#include <algorithm>
#include <set>
#include <utility>

#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_remote_controllers.h"
#include "application/session/desktop_device_directory.h"
#include "core/async.h"
#include "domain/session/desktop_computer_list.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/desktop_wake_action.h"
#include "presentation/workspace/workspace_navigation.h"

namespace velmora {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QVariantMap previewMap(const DesktopScreenPreviewLook& look, const QString& picture) {
  return {{QStringLiteral("present"), true},
          {QStringLiteral("windows"), look.windows},
          {QStringLiteral("unavailable"), look.unavailable},
          {QStringLiteral("glyph"), look.glyph},
          {QStringLiteral("badgeText"), look.badgeText},
          {QStringLiteral("badgeColor"), look.badgeColor},
          {QStringLiteral("picture"), picture}};
}

}  // namespace

DesktopScreenPreviewLook DesktopScreenPreviewLook::of(const DesktopRemoteComputer& computer) {
  const bool waiting = computer.waitingForLogin;
  const bool sleeping = computer.offline && !waiting;
  DesktopScreenPreviewLook look;
  look.windows = computer.platform == "windows";
  look.unavailable = waiting || sleeping || !computer.remoteReady;
  look.glyph = sleeping           ? QStringLiteral("power")
               : look.unavailable ? QStringLiteral("lock")
                                  : QString::fromLatin1(assistantDeviceIcon(computer.platform));
  look.badgeText = waiting    ? QStringLiteral("等待登录")
                   : sleeping ? QStringLiteral("离线可唤醒")
                              : QStringLiteral("在线");
  look.badgeColor = QColor::fromRgba(waiting ? 0xFFFBBF24 : sleeping ? 0xFFFFFFFF : 0xFFBBF7D0);
  return look;
}

DesktopRemoteComputersModel::DesktopRemoteComputersModel(DesktopRemoteComputersSources sources, QObject* parent)
    : QAbstractListModel(parent), s_(std::move(sources)), menus_(s_.directory, s_.notice) {
  auto rebuildOn = [this](auto* source, auto signal) {
    if (source) connections_.push_back(QObject::connect(source, signal, this, [this] { rebuild(); }));
  };
  rebuildOn(s_.viewer, &DesktopViewerSession::changed);
  rebuildOn(s_.peripheral, &PeripheralInputSession::changed);
  rebuildOn(s_.wake, &DesktopWakeController::changed);
  rebuildOn(s_.previews, &DesktopPreviewController::changed);
  if (s_.directoryChanges) directorySubscription_ = s_.directoryChanges->listen([this](const int&) { rebuild(); });
  rebuild();
}

DesktopRemoteComputersModel::~DesktopRemoteComputersModel() {
  *alive_ = false;
  for (auto& c : connections_) QObject::disconnect(c);
  // Nothing this page showed stays decodable.
  if (s_.images) s_.images->publish({});
}

int DesktopRemoteComputersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(tiles_.size());
}

QHash<int, QByteArray> DesktopRemoteComputersModel::roleNames() const {
  return {{KeyRole, "key"},
          {IdRole, "computerId"},
          {NameRole, "name"},
          {SavedRole, "saved"},
          {WindowsRole, "windows"},
          {UnavailableRole, "unavailable"},
          {GlyphRole, "glyph"},
          {BadgeTextRole, "badgeText"},
          {BadgeColorRole, "badgeColor"},
          {PictureRole, "picture"},
          {HasWakeRole, "hasWake"},
          {WakeRole, "wake"},
          {WakeMessageRole, "wakeMessage"},
          {MenuRole, "menu"}};
}

QVariant DesktopRemoteComputersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const DesktopRemoteComputerTile& t = tiles_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KeyRole:
      return t.key;
    case IdRole:
      return QVariant::fromValue<qlonglong>(t.id);
    case NameRole:
      return t.name;
    case SavedRole:
      return t.saved;
    case WindowsRole:
      return t.look.windows;
    case UnavailableRole:
      return t.look.unavailable;
    case GlyphRole:
      return t.look.glyph;
    case BadgeTextRole:
      return t.look.badgeText;
    case BadgeColorRole:
      return t.look.badgeColor;
    case PictureRole:
      return t.picture;
    case HasWakeRole:
      return t.hasWake;
    case WakeRole:
      return t.wake;
    case WakeMessageRole:
      return t.wakeMessage;
    case MenuRole:
      return t.menu;
    default:
      return {};
  }
}

QString DesktopRemoteComputersModel::listError() const { return listError_; }

bool DesktopRemoteComputersModel::canRefresh() const { return canRefresh_; }

void DesktopRemoteComputersModel::setTextScale(qreal scale) {
  if (scale == textScale_) return;
  textScale_ = scale;
  emit gridChanged();
}

void DesktopRemoteComputersModel::setAvailableWidth(qreal width) {
  if (width == width_) return;
  width_ = width;
  emit gridChanged();
}

int DesktopRemoteComputersModel::columnsFor(qreal width, qreal textScale) {
  // A hair of slack: 17/14 as a scale turns 14 into 17 and not into 17.000000000000004.
  return width >= kTwoColumnsFrom && 14 * textScale <= 17 + 1e-9 ? 2 : 1;
}

qreal DesktopRemoteComputersModel::tileWidth() const {
  const int n = columns();
  return std::max<qreal>(0, (width_ - (n - 1) * kSpacing) / n);
}

DesktopRemoteComputerTile DesktopRemoteComputersModel::tileOf(const DesktopRemoteComputer& computer,
                                                              std::map<std::int64_t, Held>* held) {
  DesktopRemoteComputerTile t;
  t.key = qs(desktopComputerKey(computer));
  t.id = computer.id;
  t.name = computer.name.empty() ? QStringLiteral("电脑助手") : qs(computer.name);
  t.saved = computer.saved;
  t.look = DesktopScreenPreviewLook::of(computer);
  // Pictures of unavailable computers are not drawn, and no address is made for them.
  if (!t.look.unavailable && s_.previews && s_.images) {
    if (std::optional<QByteArray> bytes = s_.previews->pictureFor(computer.id)) {
      const auto before = held_.find(computer.id);
      const bool same = before != held_.end() && before->second.bytes.constData() == bytes->constData() &&
                        before->second.bytes.size() == bytes->size();
      const std::uint64_t revision = same ? before->second.revision : ++nextRevision_;
      (*held)[computer.id] = Held{std::move(*bytes), revision};
      t.picture = DesktopPreviewImages::source(computer.id, revision);
    }
  }
  if (s_.wake) {
    const DesktopWakeState state = s_.wake->state(computer.id);
    t.hasWake = desktopWakeEligible(computer);
    if (t.hasWake) t.wake = desktopWakeStateMap(state);
    t.wakeMessage = state.message;
  }
  t.menu = menus_.look(computer);
  return t;
}

void DesktopRemoteComputersModel::rebuild() {
  std::vector<DesktopRemoteComputer> list =
      workspaceDevices(s_.directory ? s_.directory->computers() : std::vector<DesktopRemoteComputer>{},
                       s_.viewer ? s_.viewer->activeComputer() : std::nullopt,
                       s_.peripheral && s_.peripheral->engaged() ? s_.peripheral->target() : std::nullopt);
  std::map<std::int64_t, Held> held;
  std::vector<DesktopRemoteComputerTile> next;
  next.reserve(list.size());
  for (const DesktopRemoteComputer& computer : list) next.push_back(tileOf(computer, &held));
  // Publish only when the pictures changed: the decoders read under the same lock.
  bool picturesChanged = held.size() != held_.size();
  for (auto a = held.begin(), b = held_.begin(); !picturesChanged && a != held.end(); ++a, ++b) {
    picturesChanged = a->first != b->first || a->second.revision != b->second.revision;
  }
  held_ = std::move(held);
  if (picturesChanged && s_.images) {
    std::map<std::int64_t, DesktopPreviewImages::Picture> published;
    for (const auto& [id, h] : held_) published[id] = {h.revision, h.bytes};
    s_.images->publish(std::move(published));
  }

  const int countBefore = count();
  const QString errorBefore = listError_;
  const bool refreshBefore = canRefresh_;
  listError_ = s_.directory && s_.directory->error() ? qs(*s_.directory->error()) : QString();
  canRefresh_ = s_.directory && !s_.directory->loading();
  replaceTiles(std::move(next), std::move(list));
  if (count() != countBefore || listError_ != errorBefore || canRefresh_ != refreshBefore) emit changed();
}

void DesktopRemoteComputersModel::replaceTiles(std::vector<DesktopRemoteComputerTile> next,
                                               std::vector<DesktopRemoteComputer> computers) {
  computers_ = std::move(computers);
  bool touched = false;
  std::set<QString> keys;
  for (const auto& t : next) keys.insert(t.key);
  for (int i = count() - 1; i >= 0; --i) {
    if (keys.count(tiles_[static_cast<std::size_t>(i)].key)) continue;
    touched = true;
    beginRemoveRows(QModelIndex(), i, i);
    tiles_.erase(tiles_.begin() + i);
    endRemoveRows();
  }
  for (int i = 0; i < static_cast<int>(next.size()); ++i) {
    DesktopRemoteComputerTile& wanted = next[static_cast<std::size_t>(i)];
    if (i >= count() || tiles_[static_cast<std::size_t>(i)].key != wanted.key) {
      const auto at = std::find_if(tiles_.begin() + std::min(i, count()), tiles_.end(),
                                   [&](const DesktopRemoteComputerTile& t) { return t.key == wanted.key; });
      if (at == tiles_.end()) {
        touched = true;
        beginInsertRows(QModelIndex(), i, i);
        tiles_.insert(tiles_.begin() + i, std::move(wanted));
        endInsertRows();
        continue;
      }
      const int from = static_cast<int>(at - tiles_.begin());
      touched = true;
      beginMoveRows(QModelIndex(), from, from, QModelIndex(), i);
      DesktopRemoteComputerTile moved = std::move(*at);
      tiles_.erase(at);
      tiles_.insert(tiles_.begin() + i, std::move(moved));
      endMoveRows();
    }
    DesktopRemoteComputerTile& shown = tiles_[static_cast<std::size_t>(i)];
    if (shown == wanted) continue;
    QList<int> roles;
    auto differs = [&roles](bool changed, int role) {
      if (changed) roles.push_back(role);
    };
    differs(shown.id != wanted.id, IdRole);
    differs(shown.name != wanted.name, NameRole);
    differs(shown.saved != wanted.saved, SavedRole);
    differs(shown.look.windows != wanted.look.windows, WindowsRole);
    differs(shown.look.unavailable != wanted.look.unavailable, UnavailableRole);
    differs(shown.look.glyph != wanted.look.glyph, GlyphRole);
    differs(shown.look.badgeText != wanted.look.badgeText, BadgeTextRole);
    differs(shown.look.badgeColor != wanted.look.badgeColor, BadgeColorRole);
    differs(shown.picture != wanted.picture, PictureRole);
    differs(shown.hasWake != wanted.hasWake, HasWakeRole);
    differs(shown.wake != wanted.wake, WakeRole);
    differs(shown.wakeMessage != wanted.wakeMessage, WakeMessageRole);
    differs(shown.menu != wanted.menu, MenuRole);
    touched = true;
    shown = std::move(wanted);
    const QModelIndex changed = index(i);
    emit dataChanged(changed, changed, roles);
  }
  if (touched) {
    ++revision_;
    emit tilesChanged();
  }
}

std::optional<DesktopRemoteComputer> DesktopRemoteComputersModel::find(const QString& key) const {
  for (const DesktopRemoteComputer& computer : computers_) {
    if (qs(desktopComputerKey(computer)) == key) return computer;
  }
  return std::nullopt;
}

void DesktopRemoteComputersModel::open(const QString& key) {
  auto computer = find(key);
  if (computer && s_.open) s_.open(*computer);
}

void DesktopRemoteComputersModel::wake(const QString& key) {
  auto computer = find(key);
  if (!computer || !s_.wake || !desktopWakeEligible(*computer)) return;
  if (!DesktopWakeActionLook::of(s_.wake->state(computer->id)).enabled) return;
  detach(s_.wake->wake(*computer));
}

void DesktopRemoteComputersModel::act(const QString& key, const QString& action) {
  auto computer = find(key);
  auto chosen = ComputerActionsMenuModel::actionFromName(action);
  if (computer && chosen) menus_.apply(*computer, *chosen);
}

QVariantMap DesktopRemoteComputersModel::menu(const QString& key) const {
  auto computer = find(key);
  return computer ? menus_.look(*computer) : QVariantMap{};
}

QVariantMap DesktopRemoteComputersModel::preview(const QString& key) const {
  for (const DesktopRemoteComputerTile& t : tiles_) {
    if (t.key == key) return previewMap(t.look, t.picture);
  }
  return {{QStringLiteral("present"), false}};
}

void DesktopRemoteComputersModel::refresh() {
  if (!canRefresh()) return;
  auto* controller = dynamic_cast<DesktopRemoteController*>(s_.viewer);
  detach([](DesktopRemoteController* controller, DesktopDeviceDirectory* directory, PeripheralInputSession* peripheral,
            std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    if (controller) {
      co_await controller->refresh(false);
    } else {
      co_await directory->refresh(false);
    }
    if (!*alive) co_return;
    if (peripheral && !directory->error() && !peripheral->engaged()) peripheral->clearMessage();
  }(controller, s_.directory, s_.peripheral, alive_));
}

void DesktopRemoteComputersModel::dismissError() {
  if (auto* controller = dynamic_cast<DesktopRemoteController*>(s_.viewer)) {
    controller->clearListError();
  } else if (s_.directory) {
    s_.directory->clearError();
  }
  rebuild();
}

}  // namespace velmora
