#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "application/inbox/receive_folder_settings.h"
#include "application/remote_desktop/remote_host_permissions_controller.h"
#include "application/transfers/transfer_observer.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "domain/session/desktop_remote_computer.h"
#include "presentation/pool/shared_pool_page_model.h"
#include "presentation/remote_desktop/host_controlled_panel_model.h"
#include "presentation/remote_desktop/peripheral_input_look.h"
#include "presentation/remote_desktop/remote_host_frame_model.h"
#include "presentation/workspace/workspace_device_refresh.h"
#include "presentation/workspace/workspace_navigation.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class AssistantAppearanceController;
class AssistantSessionController;
class CatalogSyncCoordinator;
class Clock;
class DesktopDeviceDirectory;
class DesktopPreviewController;
class DesktopPreviewImages;
class DesktopRemoteComputersModel;
class DesktopRemotePreferencesController;
class DesktopRemotePreferencesSectionModel;
class DesktopRemoteQualitySetting;
class DesktopViewerSession;
class DesktopWakeController;
class FolderPreferenceSetting;
class MoveDispositionPreferences;
class PeripheralInputSession;
class PreloginPresenceController;
class RemoteHostSessionController;
class RemoteHostStopAction;
class RemoteTransferQueue;
class SharedPoolActions;
class SharedPoolController;
class SharedPoolImageSource;
class SharedThumbnailController;
class SharedThumbnailImages;
class TransferActivityModel;
class ThumbnailCacheClearer;
class TransferObserver;

// What the signed-in workspace is built from. Everything but the session may be absent; a part
// whose controller is absent shows nothing.
struct WorkspaceSources {
  AssistantSessionController* session = nullptr;
  DesktopDeviceDirectory* directory = nullptr;
  Broadcast<int>* directoryChanges = nullptr;
  CatalogSyncCoordinator* catalog = nullptr;
  TransferObserver* transfers = nullptr;
  RemoteTransferQueue* queue = nullptr;
  AssistantAppearanceController* appearance = nullptr;
  MoveDispositionPreferences* moveDisposition = nullptr;
  PreloginPresenceController* prelogin = nullptr;
  DesktopViewerSession* viewer = nullptr;
  PeripheralInputSession* peripheral = nullptr;
  DesktopWakeController* wake = nullptr;
  // The computers' stored screen pictures, and where the "desktop-preview" image provider reads
  // the ones the pages show.
  DesktopPreviewController* previews = nullptr;
  // The remote-control preferences the settings edit.
  DesktopRemotePreferencesController* remotePreferences = nullptr;
  std::shared_ptr<DesktopPreviewImages> previewImages;
  DesktopRemoteQualitySetting* quality = nullptr;
  FolderPreferenceSetting* downloadFolder = nullptr;
  FolderPreferenceSetting* receiveFolder = nullptr;
  DeviceInboxStatus* inbox = nullptr;
  ThumbnailCacheClearer* thumbnails = nullptr;
  // The file-sharing destination: the pool, its thumbnails, its actions and the images the
  // screens' thumbnail provider reads; without a pool the destination shows nothing.
  SharedPoolController* pool = nullptr;
  SharedThumbnailController* poolThumbnails = nullptr;
  SharedPoolActions* poolActions = nullptr;
  std::shared_ptr<SharedThumbnailImages> poolImages;
  // Other devices' pictures for the page's image viewer; without it their download is offered.
  SharedPoolImageSource* poolImageSource = nullptr;
  // The window host's end of the native channels: the page's drops from and drags out of the
  // window.
  channels::BinaryMessenger* messenger = nullptr;
  // Reads this computer's host capabilities. The workspace keeps their readiness for as long as
  // it lives and reads them again on every return to the foreground; without a reader the host
  // status and the permission section show nothing.
  RemoteHostPermissionsController::Reader hostCapabilities;
  // This computer's one host session (the runtime's): the chip, the approval strip, the
  // sidebar's dot and the host page follow it; without it they show the readiness alone.
  RemoteHostSessionController* hostSession = nullptr;
  // Shows a saved file selected in the file manager.
  std::function<bool(const QString& path)> reveal;
  // Shows a finished download's file (the transfer coordinator's rule); without it the saved
  // path is shown through `reveal`.
  std::function<bool(const TransferObservation& transfer)> revealTransfer;
  Clock* clock = nullptr;
  QString version;
  QString buildTime;
};

// The signed-in workspace for the screens: the navigation state, the computer list, the sidebar,
// the overview and the settings, rebuilt from the controllers on every change; and the received
// file notices, one at a time. Made when the session is signed in, gone at sign-out.
class AssistantWorkspaceModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString destination READ destination NOTIFY navigationChanged)
  Q_PROPERTY(QString settingsTab READ settingsTab NOTIFY navigationChanged)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString titleIcon READ titleIcon NOTIFY changed)
  Q_PROPERTY(QVariant preferredFileDevice READ preferredFileDevice NOTIFY navigationChanged)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(bool online READ online NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(QString overviewKey READ overviewKey NOTIFY changed)
  Q_PROPERTY(QString peripheralKey READ peripheralKey NOTIFY changed)
  Q_PROPERTY(int sharedFolderCount READ sharedFolderCount NOTIFY changed)
  Q_PROPERTY(int activeTransferCount READ activeTransferCount NOTIFY changed)
  Q_PROPERTY(bool canRefreshDevices READ canRefreshDevices NOTIFY changed)
  Q_PROPERTY(QVariantMap overview READ overview NOTIFY changed)
  Q_PROPERTY(QVariantList sharedFolders READ sharedFolders NOTIFY changed)
  Q_PROPERTY(bool canAddFolder READ canAddFolder NOTIFY changed)
  Q_PROPERTY(QVariantList transferSummary READ transferSummary NOTIFY changed)
  Q_PROPERTY(QVariantMap settings READ settings NOTIFY changed)
  Q_PROPERTY(QString receiptNotice READ receiptNotice NOTIFY receiptsChanged)
  Q_PROPERTY(QVariantMap hostStatus READ hostStatus NOTIFY changed)
  Q_PROPERTY(QVariantMap hostStrip READ hostStrip NOTIFY changed)
  Q_PROPERTY(QString hostSessionDot READ hostSessionDot NOTIFY changed)
  Q_PROPERTY(QObject* hostStopAction READ hostStopActionObject CONSTANT)
  Q_PROPERTY(QObject* computers READ computersObject CONSTANT)
  Q_PROPERTY(QObject* remotePreferences READ remotePreferencesObject CONSTANT)
  Q_PROPERTY(QObject* previewCache READ previewCacheObject CONSTANT)
  Q_PROPERTY(QString snack READ snack NOTIFY snackChanged)
  Q_PROPERTY(QVariantMap permissions READ permissions NOTIFY changed)
  Q_PROPERTY(QObject* transferActivity READ transferActivityObject CONSTANT)
  Q_PROPERTY(bool hasSharedPool READ hasSharedPool CONSTANT)

 public:
  explicit AssistantWorkspaceModel(WorkspaceSources sources, QObject* parent = nullptr);
  ~AssistantWorkspaceModel() override;

  QString destination() const { return destinationName(navigation_.destination()); }
  QString settingsTab() const { return settingsTabName(navigation_.settingsTab()); }
  QString title() const;
  QString titleIcon() const;
  QVariant preferredFileDevice() const;
  QString nickname() const;
  bool online() const;
  QVariantList devices() const;
  QString overviewKey() const;
  QString peripheralKey() const;
  int sharedFolderCount() const;
  int activeTransferCount() const;
  bool canRefreshDevices() const;
  QVariantMap overview() const;
  QVariantList sharedFolders() const;
  bool canAddFolder() const;
  QVariantList transferSummary() const;
  QVariantMap settings() const;
  QString receiptNotice() const;
  // The page frame's host part: the chip and the approval strip above every page but the host
  // page.
  RemoteHostFrameModel hostFrame() const;
  // {present, label, ready (green), opensHostPage}
  QVariantMap hostStatus() const { return hostFrame().chip(); }
  // {visible, detail, green, approval, stopLabel}
  QVariantMap hostStrip() const { return hostFrame().strip(); }
  // The sidebar's "本机被控" dot: "待审批", "被控中" or none.
  QString hostSessionDot() const;
  // The strip's disconnect, with its snack bar while the frame is shown.
  RemoteHostStopAction& hostStopAction() const { return *hostStop_; }
  QObject* hostStopActionObject() const;
  // The "全部设备" grid, also the overview's picture: one for the workspace's life.
  DesktopRemoteComputersModel& computers() const { return *computers_; }
  QObject* computersObject() const;
  // The settings' remote-control preferences section and the preview cache card; none without
  // their controllers.
  QObject* remotePreferencesObject() const;
  QObject* previewCacheObject() const;
  // The window's snack bar: a short message at the bottom for 4 seconds, then none.
  static constexpr std::chrono::milliseconds kSnackTime{4000};
  const QString& snack() const { return snack_; }
  void showSnack(const QString& text);
  // The permission section: {present, identityWaiting, readFailed, failureText, statusText}.
  QVariantMap permissions() const;
  // The "传输活动" destination.
  TransferActivityModel& transferActivity() const { return *activity_; }
  QObject* transferActivityObject() const;
  // The file-sharing page's model, made when the page appears and gone with it (at most one).
  bool hasSharedPool() const { return s_.pool != nullptr; }
  Q_INVOKABLE QObject* openSharedPool();
  Q_INVOKABLE void closeSharedPool(QObject* page);
  SharedPoolPageModel* sharedPoolPage() const { return poolPage_; }
  // The host page's model, made when the page appears and gone with it (at most one).
  Q_INVOKABLE QObject* openHostPanel();
  Q_INVOKABLE void closeHostPanel(QObject* page);
  HostControlledPanelModel* hostPanel() const { return hostPanel_; }

  const WorkspaceNavigation& navigation() const { return navigation_; }
  const std::vector<DesktopRemoteComputer>& deviceList() const { return devices_; }
  std::optional<DesktopRemoteComputer> overviewComputer() const { return navigation_.overviewComputer(devices_); }

  // The first frame is up: the first load of the computer list and the periodic refresh.
  Q_INVOKABLE void start();
  // Foreground: the window is shown and not minimised.
  Q_INVOKABLE void setForeground(bool foreground);

  // Navigation, as the sidebar, the shortcuts and the pages call it.
  Q_INVOKABLE void select(const QString& destination);
  // From an overview: the overview computer becomes the shared pool page's device.
  Q_INVOKABLE void navigateFromOverview(const QString& destination);
  Q_INVOKABLE void selectDevice(const QString& key);
  Q_INVOKABLE void openPermissions();
  Q_INVOKABLE void openAccount();
  Q_INVOKABLE void setSettingsTab(const QString& tab);
  // A key event that reached the page area: true when it was a shortcut and was consumed.
  Q_INVOKABLE bool handleShortcut(int key, int modifiers, bool autoRepeat);

  // The user's actions.
  Q_INVOKABLE void refreshDevices();
  Q_INVOKABLE void dismissNotice();
  Q_INVOKABLE void connectOverview();
  Q_INVOKABLE void stopViewer();
  // A pad of the overview computer's keyboard and mouse block: "keyboard", "mouse" or "mapping".
  Q_INVOKABLE void pressPeripheral(const QString& pad);
  // The wake button of an offline overview computer.
  Q_INVOKABLE void wakeOverview();
  Q_INVOKABLE void setQuality(const QString& quality);
  Q_INVOKABLE void addFolder();
  Q_INVOKABLE void openFolder(int index);
  Q_INVOKABLE void cancelTransfer(const QString& id);
  Q_INVOKABLE void selectTheme(const QString& mode);
  Q_INVOKABLE void selectMoveDisposition(const QString& disposition);
  Q_INVOKABLE void chooseFolder(const QString& which);
  Q_INVOKABLE void resetFolder(const QString& which);
  Q_INVOKABLE void clearThumbnails();
  Q_INVOKABLE void setCloudRelay(bool enabled);
  Q_INVOKABLE void setPrelogin(bool enabled);
  Q_INVOKABLE void retryPrelogin();
  // After the user confirmed: signs out.
  Q_INVOKABLE void logout();
  Q_INVOKABLE void dismissReceipt();
  Q_INVOKABLE void revealReceipt();
  // The frame's host status chip was pressed.
  Q_INVOKABLE void pressHostStatus();
  // The approval strip's "允许", "拒绝" and "断开" / "重试断开".
  Q_INVOKABLE void approveHost();
  Q_INVOKABLE void denyHost();
  Q_INVOKABLE void stopHost();
  // "检查" and "重试" of the permission section.
  Q_INVOKABLE void checkPermissions();

  bool refreshTimerRunning() const { return refresh_.timerRunning(); }
  RemoteHostPermissionsController* permissionsController() const { return permissions_.get(); }

 signals:
  void changed();
  void navigationChanged();
  void receiptsChanged();
  void snackChanged();

 private:
  PeripheralInputLook peripheralLook(const DesktopRemoteComputer& computer) const;
  void rebuild();
  void clearPageNotices();
  void onReceipt(const UploadReceipt& receipt);
  std::optional<DesktopRemoteComputer> findDevice(const QString& key) const;
  FolderPreferenceSetting* folder(const QString& which) const;
  // This computer's host key matches the service's copy.
  bool identitySynced() const;

  WorkspaceSources s_;
  QPointer<AssistantSessionController> session_;
  std::unique_ptr<RemoteHostPermissionsController> permissions_;
  WorkspaceNavigation navigation_;
  WorkspaceDeviceRefresh refresh_;
  std::vector<DesktopRemoteComputer> devices_;
  std::deque<UploadReceipt> receipts_;
  std::vector<Broadcast<int>::Subscription> subscriptions_;
  Broadcast<UploadReceipt>::Subscription receiptSubscription_;
  std::vector<QMetaObject::Connection> connections_;
  uint64_t moveListener_ = 0;
  TransferActivityModel* activity_ = nullptr;     // a child
  QPointer<SharedPoolPageModel> poolPage_;        // a child while the page is shown
  QPointer<HostControlledPanelModel> hostPanel_;  // a child while the page is shown
  QPointer<RemoteHostSessionController> hostSession_;
  RemoteHostStopAction* hostStop_ = nullptr;                           // a child
  DesktopRemoteComputersModel* computers_ = nullptr;                   // a child
  DesktopRemotePreferencesSectionModel* remotePreferences_ = nullptr;  // a child
  QString snack_;
  std::unique_ptr<ClockTimer> snackTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
