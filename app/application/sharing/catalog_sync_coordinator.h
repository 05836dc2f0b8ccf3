#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "data/sharing/local_folder_catalog.h"
#include "domain/session/assistant_scope.h"
#include "domain/sharing/computer_manifest.h"
#include "domain/sharing/folder_gateway.h"
#include "domain/sharing/shared_folder.h"
#include "platform/file_manager.h"
#include "sync/sharing/computer_manifest_scanner.h"
#include "sync/sharing/computer_manifest_sync_coordinator.h"

namespace velmora {

class Clock;
class ClockTimer;

enum class AssistantNoticeLevel { info, success, warning, error };
enum class FolderSyncOutcome { ready, unchanged, cancelled, failed };

// An item committed into the receive folder under an account.
struct InboxItem {
  QString account;  // scope key
  SharedEntryKind kind = SharedEntryKind::file;
  QString path;
  QString root;
};

// Shows a share in the file manager (the folder, or the file selected in its folder).
using FileRevealer = std::function<bool(const QString& path, bool selectFile)>;

// The shares of the signed-in account and every change to them: adding, re-authorising,
// withdrawing, opening, and publishing one share at a time to the service.
class CatalogSyncCoordinator : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kStatusTimeout{6000};
  static constexpr std::chrono::milliseconds kResyncDelay{350};

  struct Collaborators {
    FolderGateway* folders = nullptr;
    std::function<QCoro::Task<void>()> heartbeat;
    ComputerManifestSyncGateway* manifests = nullptr;
    std::function<void(QString localId)> cancelFolderTransfers;
    // Absent: every share may be published.
    std::function<bool(const SharedFolder&)> permitsPublicShare;
    FolderCatalog* catalog = nullptr;
    // Whether the device inbox still takes this arrival; absent: it takes none.
    std::function<bool(const InboxItem&)> acceptsArrival;
    FileRevealer reveal = [](const QString& path, bool selectFile) {
      return platform::revealInFileManager(path.toStdString(), selectFile);
    };
    SharedFileResolver resolver;
    Clock* clock = nullptr;
  };

  explicit CatalogSyncCoordinator(Collaborators collaborators, QObject* parent = nullptr);
  ~CatalogSyncCoordinator() override;

  QCoro::Task<void> initialize(AssistantScope scope);
  QCoro::Task<void> stop();
  void dispose();

  std::vector<SharedFolder> folders() const;
  std::optional<SharedFolder> folderById(const QString& localId) const;
  bool busy() const { return busy_; }
  QString statusMessage() const { return statusMessage_; }
  std::optional<QString> syncingFolderId() const { return syncingFolderId_; }
  bool open() const { return scope_.has_value(); }

  QCoro::Task<void> addFolder();
  QCoro::Task<void> addFile();
  QCoro::Task<void> addPaths(QStringList paths);
  QCoro::Task<void> reauthorize(SharedFolder share);
  QCoro::Task<void> addInboxItem(InboxItem item);
  QCoro::Task<void> removeFolder(SharedFolder share, bool moved = false);
  QCoro::Task<void> entryMoved(SharedFolder share, QString relativePath);
  QCoro::Task<void> openFolder(SharedFolder share);
  void clearStatus();

  QCoro::Task<FolderSyncOutcome> syncFolder(SharedFolder share, bool refreshPresence = true);
  void cancelSync();
  void syncAfterUpload(const SharedFolder& share);

 signals:
  void changed();

 private:
  using Record = std::shared_ptr<const SharedFolder>;
  using PickStep = std::function<QCoro::Task<std::optional<SharedFolder>>(AssistantScope)>;
  struct Publication {
    FolderSyncOutcome outcome = FolderSyncOutcome::failed;
  };

  bool moved(int epoch) const { return !scope_ || epoch != epoch_; }
  void notify();
  void setStatus(const QString& text, AssistantNoticeLevel level);
  void cancelStatusTimer();
  QCoro::Task<void> runAdd(PickStep pick, bool inbox);
  QCoro::Task<std::optional<SharedFolder>> inboxPick(AssistantScope scope, InboxItem item);
  QCoro::Task<FolderSyncOutcome> publish(SharedFolder share, bool refreshPresence, int epoch);
  QCoro::Task<void> saveList(AssistantScope scope);
  QCoro::Task<void> runResync();
  QCoro::Task<void> delay(std::chrono::milliseconds wait);
  void replace(const SharedFolder& record);
  Record listed(const QString& localId) const;
  bool overlapsAnother(const SharedFolder& share) const;

  Collaborators c_;
  Clock& clock_;
  ComputerManifestScanner scanner_;
  ComputerManifestSyncCoordinator manifestSync_;
  std::vector<Record> folders_;
  std::optional<AssistantScope> scope_;
  int epoch_ = 0;
  bool busy_ = false;
  bool disposed_ = false;
  QString statusMessage_;
  std::unique_ptr<ClockTimer> statusTimer_;
  std::optional<QString> syncingFolderId_;
  bool cancelRequested_ = false;
  std::optional<Completer<>> runningSync_;
  std::vector<std::pair<QString, QString>> pendingResyncs_;  // local id, path
  std::unique_ptr<ClockTimer> resyncTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
