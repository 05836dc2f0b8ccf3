#include "presentation/workspace/assistant_workspace_model.h"

#include <algorithm>

#include <QQmlEngine>

#include "application/appearance/assistant_appearance.h"
#include "application/prelogin/prelogin_presence_controller.h"
#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_controllers.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/desktop_device_directory.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/sharing/computer_heartbeat.h"
#include "application/thumbnails/thumbnail_cache_setting.h"
#include "application/transfers/transfer_observer.h"
#include "core/async.h"
#include "domain/session/desktop_computer_list.h"
#include "files/move_disposition_preferences.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/pool/shared_pool_page_model.h"
#include "presentation/remote_desktop/desktop_remote_computers_model.h"
#include "presentation/remote_desktop/desktop_remote_preferences_section_model.h"
#include "presentation/remote_desktop/desktop_wake_action.h"
#include "presentation/remote_desktop/host_controlled_panel_model.h"
#include "presentation/remote_desktop/remote_host_stop_action.h"
#include "presentation/transfers/transfer_activity_model.h"

namespace velmora {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

const char* phaseName(DesktopRemotePhase phase) {
  switch (phase) {
    case DesktopRemotePhase::idle:
      return "idle";
    case DesktopRemotePhase::connecting:
      return "connecting";
    case DesktopRemotePhase::connected:
      return "connected";
    case DesktopRemotePhase::reconnecting:
      return "reconnecting";
    case DesktopRemotePhase::closing:
      return "closing";
  }
  return "idle";
}

QString phaseStatusLabel(DesktopRemotePhase phase) {
  switch (phase) {
    case DesktopRemotePhase::idle:
      return {};
    case DesktopRemotePhase::connecting:
      return QStringLiteral("正在连接…");
    case DesktopRemotePhase::connected:
      return QStringLiteral("控制中");
    case DesktopRemotePhase::reconnecting:
      return QStringLiteral("正在重连…");
    case DesktopRemotePhase::closing:
      return QStringLiteral("正在断开…");
  }
  return {};
}

QString phaseButtonLabel(DesktopRemotePhase phase) {
  switch (phase) {
    case DesktopRemotePhase::idle:
      return QStringLiteral("远程桌面");
    case DesktopRemotePhase::connecting:
      return QStringLiteral("取消连接");
    case DesktopRemotePhase::connected:
      return QStringLiteral("断开桌面");
    case DesktopRemotePhase::reconnecting:
      return QStringLiteral("停止重连");
    case DesktopRemotePhase::closing:
      return QStringLiteral("正在断开…");
  }
  return {};
}

// The viewer's running session names the computer being viewed instead of this one.
QString busyText(DesktopRemotePhase phase, const QString& name) {
  switch (phase) {
    case DesktopRemotePhase::idle:
      return {};
    case DesktopRemotePhase::connecting:
      return QStringLiteral("正在连接「") + name + QStringLiteral("」");
    case DesktopRemotePhase::connected:
      return QStringLiteral("正在控制「") + name + QStringLiteral("」");
    case DesktopRemotePhase::reconnecting:
      return QStringLiteral("正在重连「") + name + QStringLiteral("」");
    case DesktopRemotePhase::closing:
      return QStringLiteral("正在断开「") + name + QStringLiteral("」");
  }
  return {};
}

const char* qualityName(RemoteQuality quality) {
  switch (quality) {
    case RemoteQuality::best:
      return "best";
    case RemoteQuality::balanced:
      return "balanced";
    case RemoteQuality::low:
      return "low";
  }
  return "balanced";
}

QString statusOf(const DesktopRemoteComputer& c) {
  if (c.waitingForLogin) return QStringLiteral("waiting");
  if (c.offline) return QStringLiteral("offline");
  return QStringLiteral("online");
}

}  // namespace

AssistantWorkspaceModel::AssistantWorkspaceModel(WorkspaceSources sources, QObject* parent)
    : QObject(parent),
      s_(std::move(sources)),
      session_(s_.session),
      navigation_([this] { clearPageNotices(); }),
      refresh_(
          s_.clock ? *s_.clock : Clock::instance(),
          [this](bool silent) {
            if (s_.directory) detach(s_.directory->refresh(silent));
          },
          [this] {
            if (permissions_) detach(permissions_->refresh());
          }) {
  // Its first read starts at once.
  if (s_.hostCapabilities) permissions_ = std::make_unique<RemoteHostPermissionsController>(s_.hostCapabilities);
  auto rebuildOn = [this](auto* source, auto signal) {
    if (source) connections_.push_back(QObject::connect(source, signal, this, [this] { rebuild(); }));
  };
  rebuildOn(s_.session, &AssistantSessionController::changed);
  if (s_.session) rebuildOn(&s_.session->heartbeat(), &ComputerHeartbeat::changed);
  rebuildOn(s_.catalog, &CatalogSyncCoordinator::changed);
  rebuildOn(s_.appearance, &AssistantAppearanceController::changed);
  rebuildOn(s_.prelogin, &PreloginPresenceController::changed);
  rebuildOn(s_.viewer, &DesktopViewerSession::changed);
  rebuildOn(s_.peripheral, &PeripheralInputSession::changed);
  rebuildOn(s_.wake, &DesktopWakeController::changed);
  rebuildOn(s_.quality, &DesktopRemoteQualitySetting::changed);
  rebuildOn(s_.downloadFolder, &FolderPreferenceSetting::changed);
  rebuildOn(s_.receiveFolder, &FolderPreferenceSetting::changed);
  rebuildOn(s_.inbox, &DeviceInboxStatus::changed);
  rebuildOn(s_.thumbnails, &ThumbnailCacheClearer::changed);
  rebuildOn(permissions_.get(), &RemoteHostPermissionsController::changed);
  hostSession_ = s_.hostSession;
  rebuildOn(s_.hostSession, &RemoteHostSessionController::changed);
  hostStop_ = new RemoteHostStopAction(s_.hostSession, s_.clock ? *s_.clock : Clock::instance(), this);
  snackTimer_ = (s_.clock ? *s_.clock : Clock::instance()).createTimer([this] {
    snack_.clear();
    emit snackChanged();
  });
  DesktopRemoteComputersSources grid;
  grid.viewer = s_.viewer;
  grid.directory = s_.directory;
  grid.directoryChanges = s_.directoryChanges;
  grid.previews = s_.previews;
  grid.images = s_.previewImages;
  grid.wake = s_.wake;
  grid.peripheral = s_.peripheral;
  grid.open = [this](const DesktopRemoteComputer& computer) {
    navigation_.selectDevice(computer);
    emit navigationChanged();
    emit changed();
  };
  grid.notice = [this](const QString& text) { showSnack(text); };
  computers_ = new DesktopRemoteComputersModel(std::move(grid), this);
  if (s_.remotePreferences) remotePreferences_ = new DesktopRemotePreferencesSectionModel(*s_.remotePreferences, this);
  if (s_.directoryChanges) subscriptions_.push_back(s_.directoryChanges->listen([this](const int&) { rebuild(); }));
  if (s_.transfers) {
    subscriptions_.push_back(s_.transfers->listen([this] { rebuild(); }));
    subscriptions_.push_back(s_.transfers->activeCount().listen([this](const int&) { rebuild(); }));
  }
  if (s_.moveDisposition) moveListener_ = s_.moveDisposition->addListener([this] { rebuild(); });
  TransferActivityModel::Reveal revealTransfer = s_.revealTransfer;
  if (!revealTransfer && s_.reveal) {
    revealTransfer = [reveal = s_.reveal](const TransferObservation& t) { return t.localPath && reveal(*t.localPath); };
  }
  activity_ = new TransferActivityModel(s_.transfers, s_.queue, std::move(revealTransfer), s_.clock, this);
  // The page learns the preferred device; it opens the pool again when that changes.
  connect(this, &AssistantWorkspaceModel::navigationChanged, this, [this] {
    if (poolPage_) poolPage_->setInputs(s_.pool, s_.poolThumbnails, navigation_.preferredFileDevice());
  });
  if (s_.inbox) {
    receiptSubscription_ = s_.inbox->receipts().listen([this](const UploadReceipt& r) { onReceipt(r); });
  }
  devices_ = workspaceDevices(s_.directory ? s_.directory->computers() : std::vector<DesktopRemoteComputer>{},
                              s_.viewer ? s_.viewer->activeComputer() : std::nullopt,
                              s_.peripheral && s_.peripheral->engaged() ? s_.peripheral->target() : std::nullopt);
}

AssistantWorkspaceModel::~AssistantWorkspaceModel() {
  *alive_ = false;
  delete poolPage_.data();
  delete hostPanel_.data();
  for (auto& c : connections_) QObject::disconnect(c);
  if (permissions_) permissions_->dispose();
  if (s_.moveDisposition && moveListener_) s_.moveDisposition->removeListener(moveListener_);
}

void AssistantWorkspaceModel::rebuild() {
  devices_ = workspaceDevices(s_.directory ? s_.directory->computers() : std::vector<DesktopRemoteComputer>{},
                              s_.viewer ? s_.viewer->activeComputer() : std::nullopt,
                              s_.peripheral && s_.peripheral->engaged() ? s_.peripheral->target() : std::nullopt);
  emit changed();
}

void AssistantWorkspaceModel::start() { refresh_.start(); }

void AssistantWorkspaceModel::setForeground(bool foreground) { refresh_.setForeground(foreground); }

// ---- navigation ----

void AssistantWorkspaceModel::select(const QString& destination) {
  auto d = destinationFromName(destination);
  if (!d) return;
  navigation_.select(*d);
  emit navigationChanged();
  emit changed();
}

void AssistantWorkspaceModel::navigateFromOverview(const QString& destination) {
  auto d = destinationFromName(destination);
  if (!d) return;
  auto computer = overviewComputer();
  navigation_.select(*d, computer ? std::optional<int64_t>(computer->id) : std::nullopt);
  emit navigationChanged();
  emit changed();
}

void AssistantWorkspaceModel::selectDevice(const QString& key) {
  auto computer = findDevice(key);
  if (!computer) return;
  navigation_.selectDevice(*computer);
  emit navigationChanged();
  emit changed();
}

void AssistantWorkspaceModel::openPermissions() {
  navigation_.openPermissions();
  emit navigationChanged();
  emit changed();
}

void AssistantWorkspaceModel::openAccount() {
  navigation_.openAccount();
  emit navigationChanged();
  emit changed();
}

void AssistantWorkspaceModel::setSettingsTab(const QString& tab) {
  auto t = settingsTabFromName(tab);
  if (!t) return;
  navigation_.setSettingsTab(*t);
  emit navigationChanged();
}

bool AssistantWorkspaceModel::handleShortcut(int key, int modifiers, bool autoRepeat) {
  ShortcutKey k;
  k.key = key;
  k.modifiers = static_cast<unsigned>(modifiers);
  k.autoRepeat = autoRepeat;
  if (!navigation_.handleShortcut(k)) return false;
  emit navigationChanged();
  emit changed();
  return true;
}

void AssistantWorkspaceModel::clearPageNotices() {
  if (s_.viewer) s_.viewer->clearMessage();
  if (s_.peripheral) s_.peripheral->clearMessage();
  if (s_.catalog && !s_.catalog->busy()) s_.catalog->clearStatus();
}

std::optional<DesktopRemoteComputer> AssistantWorkspaceModel::findDevice(const QString& key) const {
  for (const auto& c : devices_) {
    if (qs(desktopComputerKey(c)) == key) return c;
  }
  return std::nullopt;
}

// ---- what the screens show ----

QString AssistantWorkspaceModel::title() const {
  switch (navigation_.destination()) {
    case AssistantDestination::overview: {
      auto computer = overviewComputer();
      return computer && !computer->name.empty() ? qs(computer->name) : QStringLiteral("远程设备");
    }
    case AssistantDestination::fileSharing:
      return QStringLiteral("文件共享");
    case AssistantDestination::transfers:
      return QStringLiteral("传输活动");
    case AssistantDestination::remoteControl:
      return QStringLiteral("全部设备");
    case AssistantDestination::hostControlled:
      return QStringLiteral("本机被控");
    case AssistantDestination::settings:
    case AssistantDestination::remotePreferences:
      return QStringLiteral("设置");
  }
  return {};
}

QString AssistantWorkspaceModel::titleIcon() const {
  if (navigation_.destination() != AssistantDestination::overview) return {};
  auto computer = overviewComputer();
  return computer ? QString::fromLatin1(assistantDeviceIcon(computer->platform)) : QString();
}

QVariant AssistantWorkspaceModel::preferredFileDevice() const {
  const auto& device = navigation_.preferredFileDevice();
  return device ? QVariant::fromValue<qlonglong>(*device) : QVariant();
}

QString AssistantWorkspaceModel::nickname() const { return session_ ? session_->state().nickname : QString(); }

bool AssistantWorkspaceModel::online() const { return session_ && session_->heartbeat().online(); }

QVariantList AssistantWorkspaceModel::devices() const {
  QVariantList out;
  const QString overview = overviewKey();
  const QString peripheral = peripheralKey();
  const bool onOverview = navigation_.destination() == AssistantDestination::overview;
  for (const auto& c : devices_) {
    const QString key = qs(desktopComputerKey(c));
    QVariantMap row;
    row["key"] = key;
    row["name"] = c.name.empty() ? QStringLiteral("电脑助手") : qs(c.name);
    row["icon"] = QString::fromLatin1(assistantDeviceIcon(c.platform));
    row["status"] = statusOf(c);
    row["statusText"] = c.waitingForLogin ? QStringLiteral("等待登录")
                        : c.offline       ? QStringLiteral("离线可唤醒")
                                          : QStringLiteral("在线");
    row["peripheral"] = !peripheral.isEmpty() && key == peripheral;
    row["selected"] = onOverview && key == overview;
    out.push_back(row);
  }
  return out;
}

QString AssistantWorkspaceModel::overviewKey() const {
  auto computer = overviewComputer();
  return computer ? qs(desktopComputerKey(*computer)) : QString();
}

QString AssistantWorkspaceModel::peripheralKey() const {
  if (!s_.peripheral || !(s_.peripheral->keyboardActive() || s_.peripheral->mouseActive())) return {};
  auto target = s_.peripheral->target();
  return target ? qs(desktopComputerKey(*target)) : QString();
}

int AssistantWorkspaceModel::sharedFolderCount() const {
  return s_.catalog ? static_cast<int>(s_.catalog->folders().size()) : 0;
}

QObject* AssistantWorkspaceModel::transferActivityObject() const { return activity_; }

QObject* AssistantWorkspaceModel::openSharedPool() {
  if (!s_.pool) return nullptr;
  // The page being replaced still binds to its model until it is destroyed itself, later: the
  // model stops following the pool now and goes with its page.
  if (poolPage_) poolPage_->remove();
  poolPage_ = new SharedPoolPageModel(s_.pool, s_.poolThumbnails, s_.poolActions, navigation_.preferredFileDevice(),
                                      this, s_.poolImages, s_.messenger);
  poolPage_->setImageSource(s_.poolImageSource);
  return poolPage_;
}

void AssistantWorkspaceModel::closeSharedPool(QObject* page) {
  auto* model = qobject_cast<SharedPoolPageModel*>(page);
  if (!model || model->parent() != this) return;
  model->remove();
  model->deleteLater();
  if (model == poolPage_) poolPage_ = nullptr;
}

int AssistantWorkspaceModel::activeTransferCount() const {
  return s_.transfers ? s_.transfers->activeCount().value() : 0;
}

bool AssistantWorkspaceModel::canRefreshDevices() const { return s_.directory && !s_.directory->loading(); }

QVariantMap AssistantWorkspaceModel::overview() const {
  QVariantMap o;
  auto computer = overviewComputer();
  o["present"] = computer.has_value();
  // The notice: the list's error first, then the viewer's, then keyboard and mouse sharing's.
  QString notice;
  if (s_.directory && s_.directory->error()) notice = qs(*s_.directory->error());
  if (notice.isEmpty() && computer && s_.viewer) notice = s_.viewer->messageFor(*computer).value_or(QString());
  if (notice.isEmpty() && computer && s_.peripheral) notice = s_.peripheral->messageFor(*computer).value_or(QString());
  o["notice"] = notice;
  o["hasQuality"] = s_.quality != nullptr;
  o["quality"] = s_.quality ? QString::fromLatin1(qualityName(s_.quality->quality())) : QString();
  o["qualityEditable"] = s_.quality && !s_.quality->saving();
  o["canRefresh"] = canRefreshDevices();
  if (!computer) {
    o["peripheralText"] = QStringLiteral("外设调用不可用");
    return o;
  }
  const std::string key = desktopComputerKey(*computer);
  std::optional<DesktopRemoteComputer> active = s_.viewer ? s_.viewer->activeComputer() : std::nullopt;
  const DesktopRemotePhase sessionPhase = s_.viewer && active ? s_.viewer->phase() : DesktopRemotePhase::idle;
  const bool connected = active && desktopComputerKey(*active) == key;
  const DesktopRemotePhase phase = connected ? sessionPhase : DesktopRemotePhase::idle;
  const bool peripheralEngaged = s_.peripheral && s_.peripheral->engaged();
  const bool canConnect = s_.viewer && !active && !peripheralEngaged && !computer->waitingForLogin &&
                          s_.viewer->canConnectDesktop(*computer);
  o["key"] = qs(key);
  o["name"] = qs(computer->name);
  o["icon"] = QString::fromLatin1(assistantDeviceIcon(computer->platform));
  o["saved"] = computer->saved;
  o["offline"] = computer->offline;
  o["waitingForLogin"] = computer->waitingForLogin;
  o["connected"] = connected;
  o["phase"] = QString::fromLatin1(phaseName(phase));
  o["statusLabel"] = phaseStatusLabel(phase);
  o["buttonLabel"] = connected ? phaseButtonLabel(phase) : QStringLiteral("远程桌面");
  o["showAction"] = connected || (!computer->waitingForLogin && !computer->offline);
  o["actionEnabled"] = connected ? sessionPhase != DesktopRemotePhase::closing : canConnect;
  o["canConnect"] = canConnect;
  o["busyText"] = active && !connected ? busyText(sessionPhase, qs(active->name)) : QString();
  o["showPeripheral"] = !computer->offline && !computer->waitingForLogin;
  o["peripheralText"] = QString();
  if (s_.peripheral) o["peripheral"] = peripheralLook(*computer).toVariantMap();
  // An offline computer the service can wake: its button and the last answer under it.
  if (s_.wake && desktopWakeEligible(*computer)) {
    const DesktopWakeState wake = s_.wake->state(computer->id);
    o["wake"] = desktopWakeStateMap(wake);
    o["wakeMessage"] = wake.message;
  }
  return o;
}

void AssistantWorkspaceModel::wakeOverview() {
  auto computer = overviewComputer();
  if (!computer || !s_.wake || !desktopWakeEligible(*computer)) return;
  if (!DesktopWakeActionLook::of(s_.wake->state(computer->id)).enabled) return;
  detach(s_.wake->wake(*computer));
}

PeripheralInputLook AssistantWorkspaceModel::peripheralLook(const DesktopRemoteComputer& computer) const {
  const bool viewing = s_.viewer && s_.viewer->activeComputer().has_value();
  return PeripheralInputLook::of(computer, s_.peripheral->snapshot(computer), viewing);
}

void AssistantWorkspaceModel::pressPeripheral(const QString& pad) {
  auto computer = overviewComputer();
  if (!computer || !s_.peripheral) return;
  // A press the pad could not take when it was drawn (the state moved on since) does nothing.
  const PeripheralInputLook look = peripheralLook(*computer);
  if (pad == QLatin1String("keyboard") && look.keyboardEnabled) {
    s_.peripheral->pressKeyboard(*computer, !look.keyboardSelected);
  } else if (pad == QLatin1String("mouse") && look.mouseEnabled) {
    s_.peripheral->pressMouse(*computer, !look.mouseSelected);
  } else if (pad == QLatin1String("mapping") && look.showMapping && look.mappingEnabled) {
    s_.peripheral->pressModifierMapping(!look.mappingSelected);
  }
}

QVariantList AssistantWorkspaceModel::sharedFolders() const {
  QVariantList out;
  if (!s_.catalog) return out;
  for (const auto& share : s_.catalog->folders()) {
    QVariantMap tile;
    tile["name"] = share.name;
    tile["enabled"] = !share.path.isEmpty();
    tile["isFile"] = share.isFile();
    out.push_back(tile);
  }
  return out;
}

bool AssistantWorkspaceModel::canAddFolder() const { return s_.catalog && !s_.catalog->busy(); }

QVariantList AssistantWorkspaceModel::transferSummary() const {
  QVariantList out;
  if (!s_.transfers) return out;
  const auto active = s_.transfers->active();
  for (size_t i = 0; i < active.size() && i < 2; ++i) {
    const auto& t = active[i];
    QVariantMap row;
    row["id"] = t.id;
    row["name"] = t.fileName;
    row["finished"] = false;
    row["progress"] =
        t.totalBytes > 0 ? static_cast<double>(t.transferredBytes) / static_cast<double>(t.totalBytes) : 0.0;
    row["detail"] = qs(transferBytes(t.transferredBytes)) + QStringLiteral(" / ") + qs(transferBytes(t.totalBytes));
    out.push_back(row);
  }
  const auto& completed = s_.transfers->completed();
  // Oldest first: the newest ready one is the last.
  auto ready = std::find_if(completed.rbegin(), completed.rend(),
                            [](const TransferObservation& t) { return t.phase == TransferPhase::ready; });
  if (ready != completed.rend()) {
    QVariantMap row;
    row["id"] = ready->id;
    row["name"] = ready->fileName;
    row["finished"] = true;
    row["progress"] = 1.0;
    row["detail"] = QStringLiteral("已完成 · ") + qs(transferBytes(ready->totalBytes));
    out.push_back(row);
  }
  return out;
}

namespace {

QVariantMap folderMap(FolderPreferenceSetting* folder, const QString& extraError) {
  QVariantMap f;
  f["present"] = folder != nullptr;
  if (!folder) return f;
  const QString path = folder->shownPath();
  f["path"] = path.isEmpty() ? QStringLiteral("正在读取系统下载目录") : path;
  f["custom"] = folder->isCustom();
  f["busy"] = folder->busy();
  const QString own = folder->lastError();
  f["error"] = own.isEmpty() ? extraError : own;
  return f;
}

}  // namespace

QVariantMap AssistantWorkspaceModel::settings() const {
  QVariantMap m;
  m["version"] = s_.version;
  m["buildTime"] = s_.buildTime;
  m["deviceName"] = session_ ? session_->state().deviceName : QString();
  m["busy"] = session_ && session_->state().busy;
  m["cloudRelay"] = session_ && session_->state().cloudRelay;
  m["hasAppearance"] = s_.appearance != nullptr;
  m["themeMode"] = s_.appearance ? s_.appearance->modeName() : QString();
  m["themeSaving"] = s_.appearance && s_.appearance->saving();
  m["themeSaveFailed"] = s_.appearance && s_.appearance->saveFailed();
  m["hasMoveDisposition"] = s_.moveDisposition != nullptr;
  if (s_.moveDisposition) {
    m["moveDisposition"] =
        QString::fromLatin1(s_.moveDisposition->disposition() == MoveDisposition::trash ? "trash" : "permanent");
    m["moveSaving"] = s_.moveDisposition->saving();
    m["moveSaveFailed"] = s_.moveDisposition->saveFailed();
  }
  m["download"] = folderMap(s_.downloadFolder, {});
  QString inboxError;
  if (s_.inbox) {
    switch (s_.inbox->availability()) {
      case InboxAvailability::overlap:
        inboxError = QStringLiteral("接收目录与共享目录重叠，已暂停接收。请选择其他目录。");
        break;
      case InboxAvailability::inaccessible:
        inboxError = QStringLiteral("接收目录不存在或不可访问。请选择其他目录。");
        break;
      case InboxAvailability::checking:
      case InboxAvailability::available:
        break;
    }
  }
  m["receive"] = folderMap(s_.receiveFolder, inboxError);
  m["hasThumbnails"] = s_.thumbnails != nullptr;
  m["thumbnailsClearing"] = s_.thumbnails && s_.thumbnails->clearing();
  m["thumbnailMessage"] = s_.thumbnails ? s_.thumbnails->statusMessage() : QString();
  m["hasPrelogin"] = s_.prelogin != nullptr;
  if (s_.prelogin) {
    const PreloginPresenceState state = s_.prelogin->state();
    const bool busy = m["busy"].toBool() || s_.prelogin->running();
    QString message;
    if (s_.prelogin->errorMessage())
      message = *s_.prelogin->errorMessage();
    else if (state == PreloginPresenceState::unavailable && !busy)
      message = QStringLiteral("登录前在线服务不可用。");
    else if (state == PreloginPresenceState::unconfirmed)
      message = QStringLiteral("未能确认是否启用。请关闭开关后重试。");
    m["prelogin"] = QVariantMap{
        {"on", state == PreloginPresenceState::enabled || state == PreloginPresenceState::unconfirmed},
        {"busy", busy},
        {"canChange", !busy && state != PreloginPresenceState::unavailable},
        {"message", message},
        {"retry", !busy && state == PreloginPresenceState::unavailable},
    };
  }
  return m;
}

QString AssistantWorkspaceModel::receiptNotice() const {
  if (receipts_.empty()) return {};
  const auto& r = receipts_.front();
  const QString sender = r.senderName.trimmed().isEmpty() ? QStringLiteral("另一台电脑") : r.senderName;
  return QStringLiteral("已将来自 ") + sender + QStringLiteral(" 的「") + r.fileName +
         QStringLiteral("」保存到默认接收目录");
}

bool AssistantWorkspaceModel::identitySynced() const { return session_ && session_->heartbeat().remoteRegistered(); }

RemoteHostFrameModel AssistantWorkspaceModel::hostFrame() const {
  return RemoteHostFrameModel::of(hostSession_ ? hostSession_->session() : std::nullopt, online(),
                                  remoteHostReadiness(permissions_.get(), identitySynced()),
                                  navigation_.destination() == AssistantDestination::hostControlled);
}

QString AssistantWorkspaceModel::hostSessionDot() const {
  if (!hostSession_ || !hostSession_->session()) return {};
  switch (hostSession_->session()->status) {
    case RemoteHostSessionStatus::awaitingApproval:
      return QStringLiteral("待审批");
    case RemoteHostSessionStatus::active:
      return QStringLiteral("被控中");
    default:
      return {};
  }
}

QObject* AssistantWorkspaceModel::hostStopActionObject() const { return hostStop_; }
QObject* AssistantWorkspaceModel::computersObject() const { return computers_; }
QObject* AssistantWorkspaceModel::remotePreferencesObject() const { return remotePreferences_; }
QObject* AssistantWorkspaceModel::previewCacheObject() const { return s_.previews; }

void AssistantWorkspaceModel::showSnack(const QString& text) {
  snack_ = text;
  snackTimer_->start(kSnackTime, false);
  emit snackChanged();
}

QObject* AssistantWorkspaceModel::openHostPanel() {
  // A page being replaced may still bind to its model in this turn.
  if (hostPanel_) hostPanel_->deleteLater();
  HostControlledPanelModel::Inputs in;
  in.session = s_.hostSession;
  in.permissions = permissions_.get();
  in.online = [this] { return online(); };
  in.identitySynced = [this] { return identitySynced(); };
  in.deviceName = [this] { return session_ ? session_->state().deviceName : QString(); };
  in.clock = s_.clock;
  auto* page = new HostControlledPanelModel(std::move(in), this);
  // Online and the device name come with the workspace's own changes.
  connect(this, &AssistantWorkspaceModel::changed, page, &HostControlledPanelModel::changed);
  QQmlEngine::setObjectOwnership(page, QQmlEngine::CppOwnership);
  hostPanel_ = page;
  return page;
}

void AssistantWorkspaceModel::closeHostPanel(QObject* page) {
  if (!page || page != hostPanel_.data()) return;
  hostPanel_ = nullptr;
  // Bindings of the page that is going may still read it in this turn.
  page->deleteLater();
}

QVariantMap AssistantWorkspaceModel::permissions() const {
  QVariantMap m;
  m["present"] = permissions_ != nullptr;
  if (!permissions_) return m;
  m["identityWaiting"] = !identitySynced();
  m["readFailed"] = permissions_->readFailed();
  m["failureText"] = permissions_->message().value_or(QStringLiteral("权限检查失败"));
  const auto& c = permissions_->capabilities();
  QString status;
  if (!c) {
    status = QStringLiteral("正在检查远控组件");
  } else if (!c->hostAvailable) {
    status = QStringLiteral("未找到远控组件");
  } else if (c->failureCode == std::optional<std::string>("host_not_ready")) {
    status = QStringLiteral("正在等待远控组件启动");
  } else if (c->screenCapture && c->accessibility) {
    status = QStringLiteral("屏幕采集和设备控制可用");
  } else {
    status = QStringLiteral("当前桌面暂不可远控，请确认电脑已登录并解锁");
  }
  m["statusText"] = status;
  return m;
}

// ---- actions ----

void AssistantWorkspaceModel::pressHostStatus() {
  // With no host session asking for the user, the chip leads to the permissions.
  if (hostFrame().chipOpensHostPage)
    select(QStringLiteral("hostControlled"));
  else
    openPermissions();
}

void AssistantWorkspaceModel::approveHost() {
  if (hostSession_) detach(hostSession_->approve());
}

void AssistantWorkspaceModel::denyHost() {
  if (hostSession_) hostSession_->deny();
}

void AssistantWorkspaceModel::stopHost() { hostStop_->stop(); }

void AssistantWorkspaceModel::checkPermissions() {
  if (permissions_) detach(permissions_->refresh());
}

void AssistantWorkspaceModel::refreshDevices() {
  if (!s_.directory || s_.directory->loading()) return;
  auto alive = alive_;
  detach([](AssistantWorkspaceModel* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    co_await self->s_.directory->refresh(false);
    if (!*alive) co_return;
    const bool idle = !self->s_.peripheral || !self->s_.peripheral->engaged();
    if (!self->s_.directory->error() && idle && self->s_.peripheral) self->s_.peripheral->clearMessage();
  }(this, alive));
}

void AssistantWorkspaceModel::dismissNotice() {
  auto computer = overviewComputer();
  if (s_.directory && s_.directory->error()) {
    // The list owns its error; a later refresh clears it, the user's dismissal too.
    s_.directory->clearError();
  } else if (computer && s_.viewer && s_.viewer->messageFor(*computer)) {
    s_.viewer->clearMessage();
  } else if (s_.peripheral) {
    s_.peripheral->clearMessage();
  }
  rebuild();
}

void AssistantWorkspaceModel::connectOverview() {
  auto o = overview();
  auto computer = overviewComputer();
  if (!computer || !o.value("canConnect").toBool()) return;
  if (s_.peripheral) s_.peripheral->clearMessage();
  s_.viewer->connect(*computer);
}

void AssistantWorkspaceModel::stopViewer() {
  if (s_.viewer) s_.viewer->stop();
}

void AssistantWorkspaceModel::setQuality(const QString& quality) {
  if (!s_.quality || s_.quality->saving()) return;
  for (RemoteQuality q : {RemoteQuality::best, RemoteQuality::balanced, RemoteQuality::low}) {
    if (quality == QLatin1String(qualityName(q))) s_.quality->saveQuality(q);
  }
}

void AssistantWorkspaceModel::addFolder() {
  if (canAddFolder()) detach(s_.catalog->addFolder());
}

void AssistantWorkspaceModel::openFolder(int index) {
  if (!s_.catalog) return;
  auto folders = s_.catalog->folders();
  if (index < 0 || static_cast<size_t>(index) >= folders.size() || folders[static_cast<size_t>(index)].path.isEmpty()) {
    return;
  }
  detach(s_.catalog->openFolder(folders[static_cast<size_t>(index)]));
}

void AssistantWorkspaceModel::cancelTransfer(const QString& id) {
  if (s_.transfers) s_.transfers->requestCancel(id);
}

void AssistantWorkspaceModel::selectTheme(const QString& mode) {
  if (s_.appearance && !s_.appearance->saving()) s_.appearance->selectMode(mode);
}

void AssistantWorkspaceModel::selectMoveDisposition(const QString& disposition) {
  if (!s_.moveDisposition || s_.moveDisposition->saving()) return;
  s_.moveDisposition->select(disposition == QLatin1String("permanent") ? MoveDisposition::permanent
                                                                       : MoveDisposition::trash);
}

FolderPreferenceSetting* AssistantWorkspaceModel::folder(const QString& which) const {
  if (which == QLatin1String("download")) return s_.downloadFolder;
  if (which == QLatin1String("receive")) return s_.receiveFolder;
  return nullptr;
}

void AssistantWorkspaceModel::chooseFolder(const QString& which) {
  if (auto* f = folder(which); f && !f->busy()) f->chooseFolder();
}

void AssistantWorkspaceModel::resetFolder(const QString& which) {
  if (auto* f = folder(which); f && !f->busy() && f->isCustom()) f->resetFolder();
}

void AssistantWorkspaceModel::clearThumbnails() {
  if (s_.thumbnails && !s_.thumbnails->clearing()) s_.thumbnails->clear();
}

void AssistantWorkspaceModel::setCloudRelay(bool enabled) {
  if (session_ && !session_->state().busy) detach(session_->setCloudRelay(enabled));
}

void AssistantWorkspaceModel::setPrelogin(bool enabled) {
  const QVariantMap prelogin = settings().value("prelogin").toMap();
  if (s_.prelogin && prelogin.value("canChange").toBool()) detach(s_.prelogin->setEnabled(enabled));
}

void AssistantWorkspaceModel::retryPrelogin() {
  if (s_.prelogin && !s_.prelogin->running()) detach(s_.prelogin->refresh());
}

void AssistantWorkspaceModel::logout() {
  if (session_ && session_->loggedIn()) detach(session_->logout());
}

void AssistantWorkspaceModel::onReceipt(const UploadReceipt& receipt) {
  // Receipts that arrive while signing out are dropped.
  if (!session_ || !session_->loggedIn()) return;
  receipts_.push_back(receipt);
  if (receipts_.size() == 1) emit receiptsChanged();
}

void AssistantWorkspaceModel::dismissReceipt() {
  if (receipts_.empty()) return;
  receipts_.pop_front();
  emit receiptsChanged();
}

void AssistantWorkspaceModel::revealReceipt() {
  if (receipts_.empty() || !s_.reveal) return;
  s_.reveal(receipts_.front().savedPath);
}

}  // namespace velmora
