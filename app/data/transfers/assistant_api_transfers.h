#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "data/service/assistant_api.h"
#include "domain/transfers/served_file_request.h"
#include "domain/transfers/transfer_records.h"

namespace velmora {

class Clock;
class VerifiedUploadStream;

// The ICE configuration handed to peer connections.
struct IceConfiguration {
  nlohmann::ordered_json iceServers;  // the service's list, unchanged
  QString iceTransportPolicy;         // "relay" or "all"
  QString sdpSemantics = "unified-plan";
};

// GET /rtc/ice-servers on `client`: "relay" only for a boolean true "force_relay".
QCoro::Task<IceConfiguration> readIceConfiguration(std::shared_ptr<AssistantHttpClient> client,
                                                   AssistantCancellationPtr cancellation = nullptr);

// The service calls of peer-to-peer sessions, ICE configuration, this computer's upload tasks and
// remote sessions as host. Each call uses the API client's current HTTP client.
class TransferApi {
 public:
  explicit TransferApi(AssistantHttpClientProvider client, Clock* clock = nullptr);

  QCoro::Task<std::vector<ComputerP2PSession>> pendingP2PSessions(QString deviceId);
  QCoro::Task<ComputerP2PSession> getP2PSession(std::int64_t sessionId);
  QCoro::Task<void> answerP2PSession(std::int64_t sessionId, QString answerSdp);
  QCoro::Task<void> updateP2PCandidates(std::int64_t sessionId, QStringList candidates);
  QCoro::Task<void> updateP2PStatus(std::int64_t sessionId, QString status, QString errorMessage);
  QCoro::Task<IceConfiguration> iceConfiguration();

  QCoro::Task<void> completeComputerUploadTask(std::int64_t taskId, std::int64_t fileSize, QString sha256,
                                               std::optional<QString> storedName);
  QCoro::Task<void> failComputerUploadTask(std::int64_t taskId, QString errorMessage);
  // False when the service answers 403, 404 or 409.
  QCoro::Task<bool> claimComputerArchiveUpload(std::int64_t taskId);
  QCoro::Task<void> cancelComputerArchiveUpload(std::int64_t taskId);

  // The native RTC sessions waiting for this device; an id that is no number fails the list.
  QCoro::Task<std::vector<RemoteHostSession>> pendingRemoteSessions(QString deviceId);
  // "closed" when the service no longer knows the session (404).
  QCoro::Task<QString> remoteHostSessionStatus(std::int64_t sessionId);
  // Posts nothing for a session without a service id.
  QCoro::Task<void> updateRemoteSessionStatus(RemoteHostSession session, QString status, QString failureCode = {});
  // The host's signed challenge; fails for a session without a service id.
  QCoro::Task<void> registerNativeRtcHost(RemoteHostSession session, RemoteHostChallengeProof proof);

 private:
  AssistantHttpClientProvider client_;
  Clock* clock_;
};

// The relayed file requests of this device.
class FileRequestApi {
 public:
  explicit FileRequestApi(AssistantHttpClientProvider client) : client_(std::move(client)) {}
  virtual ~FileRequestApi() = default;

  // The requests waiting for this device, each with its source time in whole microseconds.
  virtual QCoro::Task<std::vector<ServedFileRequest>> pendingFileRequests(QString deviceId);
  virtual QCoro::Task<std::vector<ComputerFileRequest>> recentFileRequests(QString deviceId);
  virtual QCoro::Task<void> failFileRequest(std::int64_t requestId, QString errorMessage);
  // Uploads the stream's file for the request as a streamed multipart form (field "file",
  // `fileName` as the part's file name and its extension for the content type) and gives the
  // service's updated record. The stream is the descriptor the caller checked: nothing is opened
  // by path here. Fails with FileChangedDuringUpload when the file's size or modification time
  // moved meanwhile, whatever the transport made of the aborted body.
  virtual QCoro::Task<ComputerFileRequest> uploadFileRequest(std::int64_t requestId,
                                                             std::shared_ptr<VerifiedUploadStream> stream,
                                                             QString fileName,
                                                             std::function<void(qint64 sent, qint64 total)> onProgress,
                                                             AssistantCancellationPtr cancellation);

 private:
  QCoro::Task<std::vector<ComputerFileRequest>> list(QString path, QString deviceId);
  AssistantHttpClientProvider client_;
};

}  // namespace velmora
