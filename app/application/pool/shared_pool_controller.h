#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/broadcast.h"
#include "core/clock.h"
#include "data/remote_files/remote_files_api.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/pool/shared_pool_item.h"
#include "domain/remote_files/remote_files.h"
#include "domain/session/realtime_event.h"
#include "files/move_disposition.h"
#include "files/remote_transfer_conflict_policy.h"

namespace velmora {

class CatalogSyncCoordinator;
class RealtimeEventGateway;
class RemoteFilePlatform;
class PoolPreviews;
class SharedExportTarget;
class SharedPoolCopy;
class SharedPoolExport;
enum class SharedExportAction;
enum class SharedExportResult;

// What the pool's actions use beyond the copy; each may be null (its actions then do nothing).
struct SharedPoolActionServices {
  RemoteFilePlatform* platform = nullptr;
  SharedPoolExport* exporter = nullptr;
  PoolPreviews* preview = nullptr;
};

// One lane of the pool page: a device and its shares.
struct SharedPoolGroup {
  RemoteComputerFileDevice device;
  std::vector<SharedPoolItem> items;
  bool local = false;  // this computer's lane
};

// The pool page's state: this computer's shares and those of the user's other online devices,
// the folder walked into, the search text and the texts of the last refresh or listing. Keeps
// itself current while open (a silent refresh every 10 s, and 300 ms after a realtime change
// of shares or a reconnect). At most one refresh runs; of folder listings the latest wins.
// UI thread only; notifies through `changed`.
class SharedPoolController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool grid READ grid NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kPeriodicRefresh{10'000};
  static constexpr std::chrono::milliseconds kDebounce{300};
  static constexpr const char* kSharedChangedEvent = "warehouse_shared_changed";
  static constexpr const char* kLoadFailed = "无法加载共享池，请重试";
  static constexpr const char* kFolderFailed = "无法打开文件夹，请刷新重试";
  // The action line's texts of outcomes the copy does not word itself.
  static constexpr const char* kCancelled = "已取消";
  static constexpr const char* kUnfinished = "操作未完成，请检查权限或重试";
  static constexpr const char* kNoPlayer = "无法打开系统播放器，可从菜单下载文件";
  static constexpr const char* kNoApplication = "本机没有可打开此文件的应用";
  static constexpr const char* kNoDocumentCopy = "无法直接打开此文件，可从菜单下载文件";
  static constexpr const char* kNoImagePreview = "暂不能在此预览此图片，可从菜单下载文件";
  static constexpr const char* kLocalFileGone = "找不到此文件，它可能已被移动或删除";
  static constexpr const char* kDownloadedOpenLocally = "已下载，请使用本机播放器打开";

  // The API client of the signed-in account (none while signed out: a refresh then fails).
  using ApiGetter = std::function<std::shared_ptr<RemoteFilesGateway>()>;
  // This computer as a device record: computer id 0, the signed-in device id, "online" while
  // its last heartbeat succeeded.
  using DeviceGetter = std::function<RemoteComputerFileDevice()>;
  using MoveDispositionGetter = std::function<MoveDisposition()>;

  // The catalogue, the copy and the gateway are shared and outlive the controller; `copy` may be
  // null.
  SharedPoolController(CatalogSyncCoordinator& catalog, SharedPoolCopy* copy, ApiGetter api, DeviceGetter thisDevice,
                       MoveDispositionGetter moveDisposition, RealtimeEventGateway& realtime,
                       Clock& clock = Clock::instance(), SharedFileResolver resolver = SharedFileResolver(),
                       QObject* parent = nullptr);
  ~SharedPoolController() override;
  SharedPoolController(const SharedPoolController&) = delete;
  SharedPoolController& operator=(const SharedPoolController&) = delete;

  // Starts listening and polling the first time; every call starts a refresh with progress.
  void open();
  // Stops listening, polling, the running refresh and listing; keeps what is shown. No notice.
  void close();
  // close(), then forgets everything shown (sharing stopped). No notice.
  void reset();
  // close(), then never notifies again.
  void dispose();

  // Reads the listing again (nothing while closed; a request during a refresh turns into one
  // silent refresh 300 ms after it). A silent refresh leaves `loading` alone.
  QCoro::Task<void> refresh(bool silent = false);

  // The lanes with the search applied, and without.
  std::vector<SharedPoolGroup> groups() const { return makeGroups(true); }
  std::vector<SharedPoolGroup> allGroups() const { return makeGroups(false); }
  // The open folder's entries that pass the search.
  std::vector<SharedPoolItem> children() const;
  // The open folder; none at the device list.
  std::optional<SharedPoolItem> current() const;
  // Online devices that share nothing, as receive-folder targets.
  std::vector<RemoteComputerFileDevice> inboxQuickDevices() const;

  // Breadcrumbs: 0 is the device list, the path's length lists the open folder again.
  QCoro::Task<void> goTo(int depth);
  // Opens a directory item below the current place; a file of this computer with the desktop's
  // handler, another device's through its preview (in the action runner).
  QCoro::Task<void> enter(SharedPoolItem item);

  // The pool's actions. Those run through `action` end as the `message` line, never as an error.
  void setActionServices(SharedPoolActionServices services) { services_ = services; }
  QCoro::Task<void> action(std::function<QCoro::Task<QString>()> operation);
  QCoro::Task<void> save(SharedPoolItem item, bool saveAs = false);
  QCoro::Task<void> downloadAndOpen(SharedPoolItem item);
  QCoro::Task<bool> playRemote(SharedPoolItem item);
  QCoro::Task<void> revealLocal(SharedPoolItem item);
  QCoro::Task<void> copyTo(SharedPoolItem item, ShareCopyTarget target);
  QCoro::Task<void> copyToInbox(SharedPoolItem item, DeviceInboxTarget target);
  QCoro::Task<void> applyPaths(QStringList paths, std::optional<ShareCopyTarget> target = std::nullopt);
  QCoro::Task<void> addPaths(QStringList paths);
  QCoro::Task<void> pathsToInbox(QStringList paths, DeviceInboxTarget target);
  QCoro::Task<void> unshare(SharedFolder share);
  QCoro::Task<SharedExportResult> exportItem(SharedPoolItem item, SharedExportTarget target, RemoteFileToken cancel,
                                             MoveDisposition disposition, QString name, SharedExportAction action);

  void search(const QString& text);
  void setGrid(bool grid);
  void setPolicy(RemoteTransferConflictPolicy policy);

  SharedMediaKind mediaKind(const SharedPoolItem& item) const;
  // The other devices' images to page through from this item; the item alone when it is not
  // among them.
  std::vector<SharedPoolItem> adjacentImages(const SharedPoolItem& item) const;

  const std::vector<SharedDeviceFiles>& devices() const { return devices_; }
  const std::vector<SharedPoolItem>& path() const { return path_; }
  bool loading() const { return loading_; }
  QString query() const { return query_; }
  QString message() const { return message_; }
  const std::optional<QString>& error() const { return error_; }
  bool grid() const { return grid_; }
  RemoteTransferConflictPolicy policy() const { return policy_; }
  bool opened() const { return opened_; }
  // A refresh, or a folder listing, is under way.
  bool refreshing() const { return refreshCancel_ != nullptr; }
  bool listing() const { return folderCancel_ != nullptr; }
  // Raised by every close, so that actions still running know they no longer own `message`.
  int generation() const { return generation_; }
  MoveDisposition moveDisposition() const;
  CatalogSyncCoordinator& catalog() const { return catalog_; }
  SharedPoolCopy* copy() const { return copy_; }
  std::shared_ptr<RemoteFilesGateway> api() const { return api_ ? api_() : nullptr; }

  // One level of a folder of this computer's share, links never followed: folders first, then by
  // lower-cased name. Links, other special files and names no transfer may create are left out.
  // Throws RemoteFilesFailure when the share or the folder cannot be reached without links,
  // RemoteFileCancelled when `cancel` fires.
  static std::vector<RemoteComputerFileEntry> listLocalFolder(const SharedFileResolver& resolver,
                                                              const SharedPoolItem& folder,
                                                              const RemoteFileCancellation& cancel);

 signals:
  void changed();

 private:
  void notify();
  void schedule();
  void localChanged();
  bool hasRoot(const SharedPoolItem& item) const;
  bool matches(const SharedPoolItem& item) const;
  std::vector<SharedPoolGroup> makeGroups(bool filter) const;
  QCoro::Task<void> readFolder(bool clear);
  QCoro::Task<std::vector<RemoteComputerFileEntry>> readLocal(SharedPoolItem folder, RemoteFileToken cancel);
  QCoro::Task<void> openLocal(SharedPoolItem item);
  QCoro::Task<QString> openRemote(SharedPoolItem item);
  QCoro::Task<QString> saveText(SharedPoolItem item, bool saveAs);
  QCoro::Task<QString> downloadAndOpenText(SharedPoolItem item);

  CatalogSyncCoordinator& catalog_;
  SharedPoolCopy* copy_;
  ApiGetter api_;
  DeviceGetter thisDevice_;
  MoveDispositionGetter moveDisposition_;
  RealtimeEventGateway& realtime_;
  Clock& clock_;
  SharedFileResolver resolver_;
  SharedPoolActionServices services_;

  std::vector<SharedDeviceFiles> devices_;
  std::vector<SharedPoolItem> path_;
  std::vector<SharedPoolItem> entries_;  // the open folder's, unfiltered
  Broadcast<RealtimeEvent>::Subscription eventSubscription_;
  Broadcast<RealtimeConnectionState>::Subscription connectionSubscription_;
  QMetaObject::Connection catalogConnection_;
  std::unique_ptr<ClockTimer> refreshTimer_;
  std::unique_ptr<ClockTimer> debounceTimer_;
  RemoteFileToken refreshCancel_;
  RemoteFileToken folderCancel_;
  int generation_ = 0;
  bool refreshPending_ = false;
  bool opened_ = false;
  bool disposed_ = false;
  bool loading_ = false;
  QString query_;
  QString message_;
  std::optional<QString> error_;
  bool grid_ = true;
  RemoteTransferConflictPolicy policy_ = RemoteTransferConflictPolicy::rename;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
