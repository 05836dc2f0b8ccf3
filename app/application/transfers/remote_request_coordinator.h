#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/sharing/answering_service.h"
#include "core/broadcast.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/session/realtime_event.h"
#include "domain/sharing/shared_folder.h"
#include "domain/transfers/served_file_request.h"

namespace velmora {

class AssistantCancellation;
class Clock;
class ClockTimer;
class FileRequestApi;
class RealtimeEventGateway;
class TransferObserver;

// Serves the phone's file requests over the service's relay: learns of them from the account's
// realtime events and a poll every 20 s, finds the requested file in the served shares, checks
// it is the one the phone saw and uploads it, at most two at a time. Each upload is a transfer
// "file-request-<id>" of the observer and can be cancelled there; the outcome is reported to the
// service. The file is held by one descriptor from its resolution to its last byte, so a file
// renamed over the path after the check is never sent. A change notifier; UI thread only.
class RemoteRequestCoordinator : public AnsweringService {
 public:
  static constexpr std::size_t kMaxRunning = 2;
  static constexpr std::size_t kRecentLimit = 20;
  static constexpr std::chrono::milliseconds kPollInterval{20000};

  // Texts reported to the service (and shown by the transfer views).
  static constexpr const char* kRelayOffReport = "电脑已关闭临时云端中转，请使用局域网或 P2P";
  static constexpr const char* kRelayOff = "云端中转已关闭";
  static constexpr const char* kShareMissing = "电脑助手未找到共享文件夹，请重新同步";
  static constexpr const char* kFileMissing = "本地文件不存在或已移出共享文件夹";
  static constexpr const char* kFileChanged = "文件已变化或上传失败，请重新同步后重试";
  static constexpr const char* kUploadFailed = "电脑助手上传失败";
  static constexpr const char* kPhoneWithdrew = "手机已取消请求式传输";
  static constexpr const char* kUserCancelled = "电脑已取消传输";
  static constexpr const char* kCancelled = "传输已取消";
  static constexpr const char* kSharingStopped = "共享已停止";
  // Reasons given to an upload's cancel token.
  static constexpr const char* kPhoneCancelledReason = "手机已取消请求";
  static constexpr const char* kFolderStoppedReason = "目录已停止共享";
  static constexpr const char* kUserCancelledReason = "已取消";

  struct Collaborators {
    FileRequestApi* api = nullptr;
    std::function<QString()> deviceId;  // empty while signed out
    // The catalogue's shares followed by the active temporary outbound shares.
    std::function<std::vector<SharedFolder>()> servedFolders;
    TransferObserver* observer = nullptr;
    RealtimeEventGateway* gateway = nullptr;
    SharedFileResolver resolver;
    Clock* clock = nullptr;  // none: the process-wide one (the poll timer)
    // Told with the request id once its file passed the check, right before the upload starts
    // (tests change the file there).
    std::function<void(std::int64_t)> checked;
  };

  explicit RemoteRequestCoordinator(Collaborators collaborators);
  ~RemoteRequestCoordinator() override;

  // `halt` first, then listens to the socket, polls every 20 s and reconciles at once.
  void begin() override;
  // Gives up every step under way and cancels every running upload ("共享已停止").
  void halt() override;
  void setCloudRelay(bool enabled);
  bool cloudRelay() const { return cloudRelay_; }
  // Cancels the running uploads of that share.
  void cancelFolder(const QString& folderLocalId);
  // Replaces the recent list with the service's (while running); failures are swallowed.
  QCoro::Task<void> refreshRecentRequests();
  // `halt`, then releases the listeners.
  void dispose();

  bool running() const { return running_; }
  bool reconciling() const { return reconciling_; }
  std::size_t runningCount() const { return runningRequests_.size(); }
  // Newest first, at most 20; held for listeners.
  const std::vector<ComputerFileRequest>& recentRequests() const { return recent_; }
  [[nodiscard]] Broadcast<int>::Subscription listen(std::function<void()> listener) {
    return changes_.listen([listener = std::move(listener)](const int&) { listener(); });
  }

  // The observer's id of a request's transfer.
  static QString observationId(std::int64_t requestId);

 private:
  struct Running {
    std::int64_t id = 0;
    std::shared_ptr<AssistantCancellation> cancellation;
    QString folderLocalId;
  };

  QCoro::Task<void> reconcile();
  void handleRealtimeEvent(const RealtimeEvent& event);
  QCoro::Task<void> handleFileRequest(ServedFileRequest served);
  QCoro::Task<void> failRequest(ComputerFileRequest request, QString text, std::uint64_t generation);
  void upsertRecentRequest(const ComputerFileRequest& request);
  std::optional<SharedFolder> findFolder(const QString& localId) const;
  Running* findRunning(std::int64_t id);
  bool endedRecently(std::int64_t id) const;
  // Ends the observation as failed or cancelled when it is still active, and logs the ending.
  void failObservation(std::int64_t id, const QString& text);
  void cancelObservation(std::int64_t id, const QString& text);
  bool observationActive(const QString& observation) const;
  void notify() { changes_.add(0); }

  Collaborators c_;
  bool running_ = false;
  bool cloudRelay_ = true;
  std::uint64_t generation_ = 0;
  bool reconciling_ = false;
  std::vector<Running> runningRequests_;  // in insertion order
  std::vector<ComputerFileRequest> recent_;
  std::unique_ptr<ClockTimer> timer_;
  Broadcast<int> changes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
