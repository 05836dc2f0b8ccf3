#include "application/transfers/remote_request_coordinator.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/service/assistant_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "data/transfers/verified_upload_stream.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The file on disk is not the one the phone saw (size or time).
class FileDiffers : public std::runtime_error {
 public:
  FileDiffers() : std::runtime_error("the file differs from the requested one") {}
};

std::optional<int> httpStatusOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AssistantHttpFailure& http) {
    return http.statusCode();
  } catch (...) {
  }
  return std::nullopt;
}

bool isHttpFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AssistantHttpFailure&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The resolved file opened beneath its share: the share's canonical folder (for a file share
// the folder holding it) and the path below it. None when it cannot be opened as a regular
// file there without links.
std::shared_ptr<VerifiedUploadStream> openResolved(const SharedFileResolver& resolver, const SharedFolder& share,
                                                   const fs::path& resolved) {
  fs::path root;
  fs::path relative;
  if (share.entryKind == SharedEntryKind::file) {
    root = resolved.parent_path();
    relative = resolved.filename();
  } else {
    auto canonical = resolver.canonicalShare(share.path.toStdString(), SharedEntryKind::folder);
    if (!canonical) return nullptr;
    root = fs::path(*canonical);
    relative = resolved.lexically_relative(root);
  }
  if (root.empty() || relative.empty() || relative.is_absolute() || *relative.begin() == "..") return nullptr;
  try {
    return VerifiedUploadStream::openBeneath(root.string(), relative.string());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

RemoteRequestCoordinator::RemoteRequestCoordinator(Collaborators collaborators) : c_(std::move(collaborators)) {}

RemoteRequestCoordinator::~RemoteRequestCoordinator() {
  halt();
  *alive_ = false;
}

QString RemoteRequestCoordinator::observationId(std::int64_t requestId) {
  return QStringLiteral("file-request-") + QString::number(requestId);
}

void RemoteRequestCoordinator::begin() {
  halt();
  running_ = true;
  auto alive = alive_;
  listenTo(
      c_.gateway, [this](const RealtimeEvent& event) { handleRealtimeEvent(event); },
      [this, alive] {
        if (*alive) detach(reconcile());
      });
  Clock& clock = c_.clock ? *c_.clock : Clock::instance();
  timer_ = clock.createTimer([this, alive] {
    if (*alive) detach(reconcile());
  });
  timer_->start(kPollInterval, true);
  detach(reconcile());
}

void RemoteRequestCoordinator::halt() {
  running_ = false;
  ++generation_;
  if (timer_) timer_->stop();
  timer_.reset();
  const std::vector<Running> cancelled = std::move(runningRequests_);
  runningRequests_.clear();
  for (const Running& entry : cancelled) {
    entry.cancellation->cancel(QString::fromUtf8(kSharingStopped));
    cancelObservation(entry.id, QString::fromUtf8(kSharingStopped));
  }
  const bool hadRecent = !recent_.empty();
  recent_.clear();
  reconciling_ = false;
  stopListening();
  if (hadRecent) notify();
}

void RemoteRequestCoordinator::dispose() {
  halt();
  changes_.close();
}

void RemoteRequestCoordinator::setCloudRelay(bool enabled) {
  cloudRelay_ = enabled;
  if (enabled) return;
  for (const Running& entry : std::vector<Running>(runningRequests_)) {
    entry.cancellation->cancel(QString::fromUtf8(kRelayOff));
    cancelObservation(entry.id, QString::fromUtf8(kRelayOff));
  }
}

void RemoteRequestCoordinator::cancelFolder(const QString& folderLocalId) {
  for (const Running& entry : std::vector<Running>(runningRequests_)) {
    if (entry.folderLocalId == folderLocalId) entry.cancellation->cancel(QString::fromUtf8(kFolderStoppedReason));
  }
}

bool RemoteRequestCoordinator::endedRecently(std::int64_t id) const {
  for (const ComputerFileRequest& request : recent_) {
    if (request.id != id) continue;
    const QString& status = request.status;
    return status == QLatin1String("completed") || status == QLatin1String("failed") ||
           status == QLatin1String("cancelled") || status == QLatin1String("expired");
  }
  return false;
}

RemoteRequestCoordinator::Running* RemoteRequestCoordinator::findRunning(std::int64_t id) {
  for (Running& entry : runningRequests_)
    if (entry.id == id) return &entry;
  return nullptr;
}

std::optional<SharedFolder> RemoteRequestCoordinator::findFolder(const QString& localId) const {
  if (!c_.servedFolders) return std::nullopt;
  for (const SharedFolder& folder : c_.servedFolders())
    if (folder.localId == localId) return folder;
  return std::nullopt;
}

bool RemoteRequestCoordinator::observationActive(const QString& observation) const {
  if (!c_.observer) return false;
  const std::vector<TransferObservation> active = c_.observer->active();
  return std::any_of(active.begin(), active.end(), [&](const TransferObservation& o) { return o.id == observation; });
}

void RemoteRequestCoordinator::failObservation(std::int64_t id, const QString& text) {
  const QString observation = observationId(id);
  if (!observationActive(observation)) return;
  AppLog::info(log_category::kSharing, "file request " + std::to_string(id) + " failed: " + text.toStdString());
  c_.observer->fail(observation, text);
}

void RemoteRequestCoordinator::cancelObservation(std::int64_t id, const QString& text) {
  const QString observation = observationId(id);
  if (!observationActive(observation)) return;
  AppLog::info(log_category::kSharing, "file request " + std::to_string(id) + " cancelled: " + text.toStdString());
  c_.observer->cancel(observation, text);
}

void RemoteRequestCoordinator::upsertRecentRequest(const ComputerFileRequest& request) {
  std::erase_if(recent_, [&](const ComputerFileRequest& r) { return r.id == request.id; });
  recent_.insert(recent_.begin(), request);
  if (recent_.size() > kRecentLimit) recent_.resize(kRecentLimit);
  notify();
}

QCoro::Task<void> RemoteRequestCoordinator::refreshRecentRequests() {
  if (!running_ || !c_.api) co_return;
  const QString device = c_.deviceId ? c_.deviceId() : QString();
  if (device.isEmpty()) co_return;
  const std::uint64_t g = generation_;
  auto alive = alive_;
  try {
    std::vector<ComputerFileRequest> recent = co_await c_.api->recentFileRequests(device);
    if (!*alive || !running_ || generation_ != g) co_return;
    if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
    recent_ = std::move(recent);
    notify();
  } catch (...) {
  }
}

QCoro::Task<void> RemoteRequestCoordinator::reconcile() {
  if (!running_ || reconciling_ || !c_.api) co_return;
  const QString device = c_.deviceId ? c_.deviceId() : QString();
  if (device.isEmpty()) co_return;
  reconciling_ = true;
  const std::uint64_t g = generation_;
  auto alive = alive_;
  auto current = [this, alive, g] { return *alive && running_ && generation_ == g; };
  std::exception_ptr failure;
  try {
    std::vector<ServedFileRequest> pending = co_await c_.api->pendingFileRequests(device);
    if (current()) co_await refreshRecentRequests();
    if (current() && !pending.empty()) {
      notify();
      for (ServedFileRequest& request : pending) {
        // The recent list was read after the pending one: a request it already shows ended (one
        // this run served meanwhile, say) is not sent again.
        if (endedRecently(request.record.id)) continue;
        co_await handleFileRequest(std::move(request));
        if (!current()) break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!current()) co_return;  // the newer generation owns the flag
  reconciling_ = false;
  // A 401 is the client's sign-out to handle; any other failure only notifies.
  if (failure && httpStatusOf(failure) == 401) co_return;
  notify();
}

void RemoteRequestCoordinator::handleRealtimeEvent(const RealtimeEvent& event) {
  if (!running_) return;
  auto payload =
      deviceWarehouseEventPayload(event, {"warehouse_file_request.created", "warehouse_file_request.updated"},
                                  c_.deviceId ? c_.deviceId() : QString());
  if (!payload) return;
  ServedFileRequest served = ServedFileRequest::fromJson(*payload);
  upsertRecentRequest(served.record);
  const QString& status = served.record.status;
  if (status == QLatin1String("cancelled") || status == QLatin1String("expired")) {
    if (Running* entry = findRunning(served.record.id))
      entry->cancellation->cancel(QString::fromUtf8(kPhoneCancelledReason));
  } else if (status == QLatin1String("pending")) {
    detach(handleFileRequest(std::move(served)));
  }
}

QCoro::Task<void> RemoteRequestCoordinator::failRequest(ComputerFileRequest request, QString text,
                                                        std::uint64_t generation) {
  if (!running_ || generation_ != generation || !c_.api) co_return;
  auto alive = alive_;
  try {
    co_await c_.api->failFileRequest(request.id, text);
  } catch (...) {
  }
  if (!*alive || !running_ || generation_ != generation) co_return;
  upsertRecentRequest(withFileRequestStatus(request, QStringLiteral("failed"), text));
}

QCoro::Task<void> RemoteRequestCoordinator::handleFileRequest(ServedFileRequest served) {
  const ComputerFileRequest request = served.record;
  const std::int64_t id = request.id;
  if (!running_ || !c_.api || !c_.observer || findRunning(id) || runningRequests_.size() >= kMaxRunning) co_return;
  const std::uint64_t g = generation_;
  auto alive = alive_;
  auto token = std::make_shared<AssistantCancellation>();
  runningRequests_.push_back({id, token, request.folderLocalId});
  const QString observation = observationId(id);

  // The user's cancel in the transfer views (or the observer's clearing).
  auto onCancel = [this, alive, token, request, g] {
    token->cancel(QString::fromUtf8(kUserCancelledReason));
    if (*alive) detach(failRequest(request, QString::fromUtf8(kUserCancelled), g));
  };
  TransferStartOptions options;
  options.direction = TransferDirection::outgoing;
  options.totalBytes = request.fileSize;
  c_.observer->start(request.fileName, onCancel, TransferPath::cloud, observation, options);
  c_.observer->markPhase(observation, TransferPhase::connecting);
  upsertRecentRequest(withFileRequestStatus(request, QStringLiteral("uploading")));

  auto active = [this, alive, g, token] { return *alive && running_ && generation_ == g && !token->isCancelled(); };
  std::optional<QString> report;  // a failure to report to the service and show
  std::exception_ptr failure;
  try {
    if (!cloudRelay_) {
      co_await failRequest(request, QString::fromUtf8(kRelayOffReport), g);
      if (*alive) failObservation(id, QString::fromUtf8(kRelayOff));
    } else if (std::optional<SharedFolder> share = findFolder(request.folderLocalId); !share) {
      report = QString::fromUtf8(kShareMissing);
    } else {
      // One descriptor from here to the last byte: the path is resolved by the share rules, then
      // opened beneath the share without links, and that descriptor is checked and sent.
      std::shared_ptr<VerifiedUploadStream> stream;
      if (auto resolved = c_.resolver.resolveFile(request.relativePath.toStdString(), share->path.toStdString(),
                                                  share->entryKind)) {
        stream = openResolved(c_.resolver, *share, *resolved);
      }
      if (!active()) {
        // given up: the end below says how
      } else if (!stream) {
        report = QString::fromUtf8(kFileMissing);
      } else if (findFolder(request.folderLocalId)) {
        if (stream->size() != request.fileSize ||
            (served.sourceModifiedMicros && stream->modifiedMicros() != *served.sourceModifiedMicros)) {
          throw FileDiffers();
        }
        if (c_.checked) c_.checked(id);
        if (active()) {
          auto onProgress = [this, alive, active, observation](qint64 sent, qint64) {
            if (!*alive || !active() || sent <= 0) return;
            c_.observer->progress(observation, sent);
            c_.observer->markFirstByte(observation);
            c_.observer->markPhase(observation, TransferPhase::transferring);
          };
          const QString fileName =
              request.fileName.isEmpty()
                  ? QString::fromStdString(fs::path(request.relativePath.toStdString()).filename().string())
                  : request.fileName;
          ComputerFileRequest done = co_await c_.api->uploadFileRequest(id, stream, fileName, onProgress, token);
          if (active()) {
            c_.observer->finish(observation);
            AppLog::info(log_category::kSharing, "file request " + std::to_string(id) + " served");
            upsertRecentRequest(done);
          }
        }
      }
      // A share no longer served: no report, the request stays pending at the service.
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure && active()) {
    if (httpStatusOf(failure) == 409) {
      cancelObservation(id, QString::fromUtf8(kPhoneWithdrew));
      upsertRecentRequest(
          withFileRequestStatus(request, QStringLiteral("cancelled"), QString::fromUtf8(kPhoneWithdrew)));
    } else if (isHttpFailure(failure)) {
      report = assistantErrorMessage(failure, QString::fromUtf8(kUploadFailed));
    } else {
      report = QString::fromUtf8(kFileChanged);
    }
  }
  if (report && active()) {
    failObservation(id, *report);
    co_await failRequest(request, *report, g);
    if (!*alive) co_return;
  }
  // The end, always.
  if (running_ && generation_ == g && token->isCancelled()) cancelObservation(id, QString::fromUtf8(kCancelled));
  std::erase_if(runningRequests_, [&](const Running& entry) { return entry.id == id && entry.cancellation == token; });
}

}  // namespace velmora
