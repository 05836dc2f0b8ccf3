#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/remote_files/incoming_archive_pull.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/remote_files/incoming_upload_receipt_store.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/lan/lan_ticket.h"
#include "domain/remote_files/remote_files.h"
#include "domain/sharing/shared_folder.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class DeviceInbox;
class HttpRequest;
class HttpResponse;
class TransferApi;

// The service's calls about this computer's upload tasks.
class IncomingUploadTasks {
 public:
  virtual ~IncomingUploadTasks() = default;
  // False when the task may not be claimed (already claimed, gone, another computer's).
  virtual QCoro::Task<bool> claim(std::int64_t taskId) = 0;
  virtual QCoro::Task<void> complete(std::int64_t taskId, std::int64_t size, QString sha256,
                                     std::optional<QString> storedName) = 0;
  virtual QCoro::Task<void> fail(std::int64_t taskId, QString message) = 0;
  virtual QCoro::Task<void> cancel(std::int64_t taskId) = 0;
};

// The same calls through the REST client.
class TransferApiUploadTasks : public IncomingUploadTasks {
 public:
  explicit TransferApiUploadTasks(TransferApi& api) : api_(api) {}
  QCoro::Task<bool> claim(std::int64_t taskId) override;
  QCoro::Task<void> complete(std::int64_t taskId, std::int64_t size, QString sha256,
                             std::optional<QString> storedName) override;
  QCoro::Task<void> fail(std::int64_t taskId, QString message) override;
  QCoro::Task<void> cancel(std::int64_t taskId) override;

 private:
  TransferApi& api_;
};

// What a received body came to.
struct LanUploadReceived {
  std::int64_t bytes = 0;
  std::string digest;
};

// Stores a request body into an open partial file through a background worker that hashes
// what it writes, in blocks of at most 2 MiB, one in flight. Fails with "上传文件超过声明大小"
// at the block that crosses the size, "上传文件大小不一致" when the body ends short.
QCoro::Task<LanUploadReceived> receiveLanUpload(HttpRequest& request, HttpResponse& response, int partialFd,
                                                std::int64_t expectedSize,
                                                std::shared_ptr<RemoteFileCancellation> cancellation,
                                                std::function<void(std::int64_t)> progress);

// Receives everything other devices push to this computer over the LAN: single files to
// "/uploads" and folder archives to "/archive-upload", into a share or the receive folder, with
// the conflict rules, size and digest checks, and completion reports kept as receipts while the
// service cannot be reached.
class IncomingUploadCoordinator {
 public:
  struct Collaborators {
    IncomingUploadTasks* api = nullptr;
    std::function<std::vector<SharedFolder>()> folders;
    DeviceInbox* inbox = nullptr;
    TransferObserver* observer = nullptr;
    std::function<void(InboxItem)> onInboxArrival;
    std::function<void(const SharedFolder&)> onShareWritten;
    SharedPreferencesIncomingUploadReceiptStore* receiptStore = nullptr;
    std::function<QString()> scopeKey;  // empty while nobody is signed in
    SharedFileResolver resolver;
    Clock* clock = nullptr;
  };

  static constexpr int kMaxRenames = 100;
  static constexpr std::size_t kMaxPulls = 2;

  explicit IncomingUploadCoordinator(Collaborators collaborators);
  ~IncomingUploadCoordinator();

  // "/uploads": always ends the reply itself.
  QCoro::Task<void> handle(HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims);
  // "/archive-upload", as admitted by the archive server.
  QCoro::Task<void> handleArchive(HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket,
                                  std::optional<SharedFolder> share, std::shared_ptr<RemoteFileCancellation> token);

  // Receipts of the current account into memory (one load for concurrent callers).
  QCoro::Task<void> initialize();
  // Sends every waiting receipt once.
  QCoro::Task<void> reconcile();

  // Pull tasks: this computer fetches what another device offers into a share or the receive
  // folder, checks it, commits it and reports the task. At most two run at once; a task that
  // does not fit is left to a later poll. Both end when the pull ended; failures are reported
  // to the service and the transfer record, not to the caller.
  QCoro::Task<void> pull(ShareUploadIntent task, PullDownload download, PullStatus status);
  QCoro::Task<void> pullArchive(ShareUploadIntent task, RemoteArchiveTransfers& archives, PullStatus status);
  void cancelPull(std::int64_t taskId);
  void cancelPulls();
  // The running pulls into the share with this local id.
  void cancelPullFolder(const QString& localId);
  std::size_t runningPulls() const { return pulls_.size(); }

  const std::map<std::int64_t, IncomingUploadReceipt>& receipts() const { return receipts_; }
  std::vector<std::int64_t> receiptOrder() const { return receiptOrder_; }
  std::size_t activeUploads() const { return active_.size(); }
  std::size_t reservedTargets() const { return reserved_.size(); }

 private:
  struct Receive;
  struct Pull {
    std::shared_ptr<RemoteFileCancellation> cancel;
    QString folder;  // the task's share local id, empty for the receive folder
  };
  QString createDirectory(const std::filesystem::path& folder, const std::string& name,
                          RemoteTransferConflictPolicy policy);
  std::optional<SharedFolder> findFolder(const QString& localId) const;
  QCoro::Task<std::optional<QString>> targetRoot(bool inbox, const std::optional<SharedFolder>& share);
  bool retainsRoot(const QString& scope, const QString& root, const std::optional<SharedFolder>& share);
  std::optional<std::filesystem::path> resolveTarget(const QString& root, const LanUploadTicketClaims& claims) const;
  std::optional<std::filesystem::path> resolveConflictTarget(const QString& root, const std::filesystem::path& target,
                                                             const LanUploadTicketClaims& claims);
  bool reserve(const std::filesystem::path& file, bool allowExisting = false);
  static std::string targetKey(const std::filesystem::path& file);
  void commit(const std::filesystem::path& partial, const std::filesystem::path& target, const std::string& policy);
  void committed(const QString& scope, const std::optional<SharedFolder>& share, const QString& path,
                 const QString& sender, const std::shared_ptr<RemoteFileCancellation>& cancel,
                 const std::optional<QString>& inboxRoot, SharedEntryKind kind = SharedEntryKind::file);
  QCoro::Task<bool> completeOrQueue(QString scope, std::int64_t taskId, std::int64_t size, QString digest,
                                    std::optional<QString> storedName);
  QCoro::Task<void> fail(HttpResponse& response, QString transferId, std::int64_t taskId, QString message);
  // A pushed upload as steps: its place checked, its bytes received, checked and committed, then
  // acknowledged; a refusal or a failure is answered in handle.
  struct Upload;
  struct UploadPlace {
    QString root;
    std::filesystem::path target;
  };
  void startObserving(HttpRequest& request, HttpResponse& response, const Upload& upload);
  QCoro::Task<UploadPlace> placeUpload(Upload& upload);
  QCoro::Task<void> receiveUpload(HttpRequest& request, HttpResponse& response, Upload& upload);
  QCoro::Task<void> acknowledgeUpload(HttpResponse& response, const Upload& upload, const UploadPlace& place,
                                      const LanUploadReceived& received);
  QCoro::Task<void> refuse(HttpResponse& response, const Upload& upload, QString message, bool failsTask,
                           std::optional<std::pair<QByteArray, QByteArray>> header);
  QCoro::Task<void> failUpload(HttpResponse& response, const Upload& upload, std::exception_ptr failure);
  QCoro::Task<bool> confirmArchive(QString scope, std::int64_t taskId, std::int64_t bytes, QString digest, QString name,
                                   QString sender, std::shared_ptr<RemoteFileCancellation> token,
                                   std::optional<QString> inboxRoot);
  QCoro::Task<void> receiveArchive(HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket, QString root,
                                   std::optional<SharedFolder> share, std::shared_ptr<RemoteFileCancellation> token);
  // A pushed archive as steps: claimed and its bytes unpacked into staging, committed, then
  // acknowledged; a failure is answered in receiveArchive, the staging cleaned on every road.
  struct ArchiveUpload;
  QCoro::Task<void> takeArchive(HttpRequest& request, HttpResponse& response, ArchiveUpload& upload);
  QCoro::Task<ArchiveSummary> receiveArchiveBytes(HttpRequest& request, HttpResponse& response, ArchiveUpload& upload);
  QCoro::Task<void> acknowledgeArchive(HttpResponse& response, const ArchiveUpload& upload,
                                       const ArchiveSummary& summary, const std::filesystem::path& finalPath);
  QCoro::Task<void> failArchive(HttpResponse& response, ArchiveUpload& upload, std::exception_ptr failure);
  QCoro::Task<void> cleanArchive(ArchiveUpload& upload);
  // A pull as steps: its place checked and its task claimed, then a file fetched, checked,
  // committed and acknowledged, or a folder made; a failure is reported in pull.
  struct PullRun;
  QCoro::Task<void> runPull(PullRun& run, const PullDownload& download, const PullStatus& status);
  QCoro::Task<void> pullFile(PullRun& run, const PullDownload& download, const PullStatus& status);
  QCoro::Task<void> pullFolder(PullRun& run);
  QCoro::Task<void> pause(std::chrono::milliseconds duration);
  void putReceipt(IncomingUploadReceipt receipt);
  void trimReceipts();
  void saveReceipts(const QString& scope);
  QString scope() const { return c_.scopeKey ? c_.scopeKey() : QString(); }

  Collaborators c_;
  Clock& clock_;
  std::map<std::int64_t, IncomingUploadReceipt> receipts_;
  std::vector<std::int64_t> receiptOrder_;  // insertion order of `receipts_`
  std::set<std::pair<QString, std::int64_t>> active_;
  std::set<std::string> reserved_;
  std::map<std::int64_t, Pull> pulls_;
  std::optional<QString> loadedScope_;
  std::optional<Completer<>> loading_;
  bool reconciling_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
