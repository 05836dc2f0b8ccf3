#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <qcoro/qcorotask.h>

#include "data/transfers/assistant_api_transfers.h"
#include "domain/remote_files/remote_files.h"
#include "domain/transfers/transfer_records.h"
#include "files/remote_file_cancellation.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {

using RemoteFileToken = std::shared_ptr<RemoteFileCancellation>;

// Sends a request whose cancellation handle is set and that a fired `cancel` aborts:
// RemoteFileCancelled when it fired, else the HTTP failure as `mapFailure` turns it into an
// exception.
QCoro::Task<AssistantHttpResponse> sendCancellable(
    AssistantHttpClient& client, AssistantHttpRequest request, RemoteFileToken cancel,
    std::function<std::exception_ptr(const AssistantHttpFailure&)> mapFailure);

// User-facing texts of the failures of the remote-files calls.
namespace remote_files_text {
inline constexpr const char* kFileTooLarge = "当前服务器限制此文件大小，旧版服务器的局域网上传上限为 512 MB";
inline constexpr const char* kPeerUnavailable = "目标电脑的传输不可用，请确认对方在线";
inline constexpr const char* kUnreachable = "无法访问远程电脑，请检查网络后重试";
}  // namespace remote_files_text

// The service's remote-files endpoints: other devices and their shares, directory listings, LAN
// tickets, relay requests, peer-to-peer session records and upload tasks.
//
// Failures: RemoteFileCancelled when the call's cancellation fired (before sending nothing goes
// out); RemoteFilesFailure or RemoteApiFailure (with the HTTP status) for every HTTP failure;
// RemoteFilesReplyError for a reply of the wrong shape. Calls taking a token and cleanup calls
// carry an abort handle of their own, so the end of the session does not abort them; cleanup
// calls give up 5 s after the request went out.
class RemoteFilesGateway {
 public:
  virtual ~RemoteFilesGateway() = default;

  virtual QCoro::Task<std::vector<SharedDeviceFiles>> sharedItems(RemoteFileToken cancel) = 0;
  virtual QCoro::Task<std::vector<RemoteComputerFileEntry>> files(std::int64_t computerId, std::int64_t folderId,
                                                                  QString parentPath, RemoteFileToken cancel) = 0;
  virtual QCoro::Task<QString> ticket(RemoteComputerFileEntry entry, RemoteFileToken cancel) = 0;
  virtual QCoro::Task<QString> archiveReadTicket(std::int64_t computerId, std::int64_t folderId, QString relativePath,
                                                 RemoteFileToken cancel) = 0;
  virtual QCoro::Task<RemoteFileRequest> requestFile(RemoteComputerFileEntry entry) = 0;
  virtual QCoro::Task<RemoteFileRequest> fileRequest(std::int64_t id, RemoteFileToken cancel) = 0;
  virtual QCoro::Task<void> cancelFileRequest(std::int64_t id) = 0;

  virtual QCoro::Task<ComputerP2PSession> createP2PSession(RemoteComputerFileEntry entry, QString offerSdp) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PArchive(std::int64_t computerId, std::int64_t folderId,
                                                           QString relativePath, QString offerSdp) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PThumbnail(std::int64_t computerId, std::int64_t folderId,
                                                             QString directoryPath, QString offerSdp) = 0;
  virtual QCoro::Task<ComputerP2PSession> createP2PRange(RemoteComputerFileEntry entry, QString offerSdp,
                                                         RemoteFileToken cancel) = 0;
  virtual QCoro::Task<ComputerP2PSession> p2pSession(std::int64_t id, RemoteFileToken cancel) = 0;
  // The list goes out as it is handed in (role "mobile").
  virtual QCoro::Task<void> sendP2PCandidates(std::int64_t id, QStringList candidates, RemoteFileToken cancel) = 0;
  virtual QCoro::Task<void> finishP2PSession(std::int64_t id, QString status, QString errorMessage) = 0;
  // Failures of the ICE read pass through unmapped.
  virtual QCoro::Task<IceConfiguration> iceConfiguration(RemoteFileToken cancel) = 0;

  virtual QCoro::Task<RemoteUploadSlot> createUpload(std::int64_t computerId, QString destinationPath, QString fileName,
                                                     std::int64_t size, std::int64_t folderId, QString mimeType,
                                                     RemoteTransferConflictPolicy policy) = 0;
  virtual QCoro::Task<ShareUploadIntent> startShareUpload(QString mimeType, QString fileName,
                                                          RemoteTransferConflictPolicy policy, std::int64_t size,
                                                          ShareCopyTarget target, bool directory = false,
                                                          std::optional<std::int64_t> sourceFolder = std::nullopt) = 0;
  virtual QCoro::Task<ShareUploadIntent> startArchive(ShareCopyTarget target, QString fileName, std::int64_t size,
                                                      RemoteTransferConflictPolicy policy,
                                                      std::optional<std::int64_t> sourceFolder = std::nullopt) = 0;
  virtual QCoro::Task<ShareUploadIntent> startInboxUpload(bool archive, RemoteComputerFileDevice device, QString sha256,
                                                          QString fileName, RemoteTransferConflictPolicy policy,
                                                          std::int64_t size, QString mime = {},
                                                          std::optional<std::int64_t> sourceFolder = std::nullopt) = 0;
  virtual QCoro::Task<ShareUploadIntent> uploadStatus(std::int64_t id, RemoteFileToken cancel) = 0;
  virtual QCoro::Task<std::vector<ShareUploadIntent>> pendingShareUploads(QString deviceId, RemoteFileToken cancel) = 0;
  virtual QCoro::Task<void> cancelUpload(std::int64_t id) = 0;
  virtual QCoro::Task<void> failUpload(std::int64_t id, QString errorMessage) = 0;
};

// The gateway over the session's shared HTTP client (AssistantApi::httpClient). It holds only
// that client: make a fresh one whenever needed and drop it at any time.
class RemoteFilesApi final : public RemoteFilesGateway {
 public:
  static constexpr std::chrono::milliseconds kCleanupReceiveTimeout{5000};

  explicit RemoteFilesApi(std::shared_ptr<AssistantHttpClient> client) : client_(std::move(client)) {}

  QCoro::Task<std::vector<SharedDeviceFiles>> sharedItems(RemoteFileToken cancel) override;
  QCoro::Task<std::vector<RemoteComputerFileEntry>> files(std::int64_t computerId, std::int64_t folderId,
                                                          QString parentPath, RemoteFileToken cancel) override;
  QCoro::Task<QString> ticket(RemoteComputerFileEntry entry, RemoteFileToken cancel) override;
  QCoro::Task<QString> archiveReadTicket(std::int64_t computerId, std::int64_t folderId, QString relativePath,
                                         RemoteFileToken cancel) override;
  QCoro::Task<RemoteFileRequest> requestFile(RemoteComputerFileEntry entry) override;
  QCoro::Task<RemoteFileRequest> fileRequest(std::int64_t id, RemoteFileToken cancel) override;
  QCoro::Task<void> cancelFileRequest(std::int64_t id) override;

  QCoro::Task<ComputerP2PSession> createP2PSession(RemoteComputerFileEntry entry, QString offerSdp) override;
  QCoro::Task<ComputerP2PSession> createP2PArchive(std::int64_t computerId, std::int64_t folderId, QString relativePath,
                                                   QString offerSdp) override;
  QCoro::Task<ComputerP2PSession> createP2PThumbnail(std::int64_t computerId, std::int64_t folderId,
                                                     QString directoryPath, QString offerSdp) override;
  QCoro::Task<ComputerP2PSession> createP2PRange(RemoteComputerFileEntry entry, QString offerSdp,
                                                 RemoteFileToken cancel) override;
  QCoro::Task<ComputerP2PSession> p2pSession(std::int64_t id, RemoteFileToken cancel) override;
  QCoro::Task<void> sendP2PCandidates(std::int64_t id, QStringList candidates, RemoteFileToken cancel) override;
  QCoro::Task<void> finishP2PSession(std::int64_t id, QString status, QString errorMessage) override;
  QCoro::Task<IceConfiguration> iceConfiguration(RemoteFileToken cancel) override;

  QCoro::Task<RemoteUploadSlot> createUpload(std::int64_t computerId, QString destinationPath, QString fileName,
                                             std::int64_t size, std::int64_t folderId, QString mimeType,
                                             RemoteTransferConflictPolicy policy) override;
  QCoro::Task<ShareUploadIntent> startShareUpload(QString mimeType, QString fileName,
                                                  RemoteTransferConflictPolicy policy, std::int64_t size,
                                                  ShareCopyTarget target, bool directory = false,
                                                  std::optional<std::int64_t> sourceFolder = std::nullopt) override;
  QCoro::Task<ShareUploadIntent> startArchive(ShareCopyTarget target, QString fileName, std::int64_t size,
                                              RemoteTransferConflictPolicy policy,
                                              std::optional<std::int64_t> sourceFolder = std::nullopt) override;
  QCoro::Task<ShareUploadIntent> startInboxUpload(bool archive, RemoteComputerFileDevice device, QString sha256,
                                                  QString fileName, RemoteTransferConflictPolicy policy,
                                                  std::int64_t size, QString mime = {},
                                                  std::optional<std::int64_t> sourceFolder = std::nullopt) override;
  QCoro::Task<ShareUploadIntent> uploadStatus(std::int64_t id, RemoteFileToken cancel) override;
  QCoro::Task<std::vector<ShareUploadIntent>> pendingShareUploads(QString deviceId, RemoteFileToken cancel) override;
  QCoro::Task<void> cancelUpload(std::int64_t id) override;
  QCoro::Task<void> failUpload(std::int64_t id, QString errorMessage) override;

 private:
  struct Call {
    RemoteFileToken cancel;
    bool cleanup = false;
    std::optional<nlohmann::ordered_json> body;
    QUrlQuery query;
  };
  // The reply's data object (empty when missing or null).
  QCoro::Task<nlohmann::ordered_json> call(QByteArray method, QString path, Call options);
  QCoro::Task<ComputerP2PSession> createSession(nlohmann::ordered_json body, RemoteFileToken cancel);

  std::shared_ptr<AssistantHttpClient> client_;
};

// The failure a remote-files call gives for an HTTP failure of the client: the upload and
// offline texts by method, path, status and the service's message, else the generic text.
std::exception_ptr remoteFilesFailureOf(const QByteArray& method, const QString& path,
                                        const AssistantHttpFailure& failure);

}  // namespace velmora
