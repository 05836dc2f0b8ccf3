#include "application/remote_files/shared_upload_receiver.h"

#include <exception>
#include <vector>

#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/async.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

namespace {

// A pull reports its own outcome to the service and the transfer list; nothing is left for here.
QCoro::Task<void> dropFailure(QCoro::Task<void> pull) {
  try {
    co_await pull;
  } catch (...) {
  }
}

PullStatus statusReader(std::shared_ptr<RemoteFilesGateway> api) {
  return [api](std::int64_t taskId, std::shared_ptr<RemoteFileCancellation> token) {
    return api->uploadStatus(taskId, std::move(token));
  };
}

QString textOf(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

SharedUploadReceiver::SharedUploadReceiver(Collaborators collaborators)
    : c_(std::move(collaborators)), clock_(c_.clock ? *c_.clock : Clock::instance()) {}

SharedUploadReceiver::~SharedUploadReceiver() {
  *alive_ = false;
  timer_.reset();
  events_.cancel();
  states_.cancel();
  if (polling_) polling_->cancel();
}

void SharedUploadReceiver::start() {
  stop();
  started_ = true;
  if (c_.gateway) {
    events_ = c_.gateway->events().listen([this](const RealtimeEvent& event) { handle(event); });
    states_ = c_.gateway->connectionStates().listen([this](const RealtimeConnectionState& state) {
      if (state == RealtimeConnectionState::connected) poll();
    });
  }
  timer_ = clock_.createTimer([this] { poll(); });
  timer_->start(kPollInterval, true);
  poll();
}

void SharedUploadReceiver::stop() {
  started_ = false;
  timer_.reset();
  events_.cancel();
  states_.cancel();
  pollAgain_ = false;
  if (std::shared_ptr<RemoteFileCancellation> polling = std::exchange(polling_, nullptr)) polling->cancel();
  if (c_.uploads) c_.uploads->cancelPulls();
}

void SharedUploadReceiver::poll() {
  if (!started_) return;
  if (polling_) {
    pollAgain_ = true;
    return;
  }
  pollAgain_ = false;
  const QString deviceId = c_.deviceId ? c_.deviceId() : QString();
  if (deviceId.isEmpty() || !c_.api) return;
  auto token = std::make_shared<RemoteFileCancellation>();
  polling_ = token;
  detach(read(deviceId, token));
}

QCoro::Task<void> SharedUploadReceiver::read(QString deviceId, std::shared_ptr<RemoteFileCancellation> token) {
  std::shared_ptr<bool> alive = alive_;
  try {
    std::shared_ptr<RemoteFilesGateway> api = c_.api();
    QCoro::Task<std::vector<ShareUploadIntent>> listing = api->pendingShareUploads(deviceId, token);
    const std::vector<ShareUploadIntent> tasks = co_await listing;
    // A poll that was stopped meanwhile dispatches nothing.
    if (*alive && !token->isCancelled()) {
      for (const ShareUploadIntent& task : tasks) {
        if (!*alive || token->isCancelled()) break;
        dispatch(api, task);
      }
    }
  } catch (...) {
    // The next tick tries again.
  }
  if (*alive && polling_ == token) {
    polling_.reset();
    if (pollAgain_) poll();
  }
}

void SharedUploadReceiver::dispatch(const std::shared_ptr<RemoteFilesGateway>& api, const ShareUploadIntent& task) {
  if (!c_.uploads) return;
  if (task.transport == QLatin1String("pull_archive")) {
    RemoteArchiveTransfers* archives = c_.archives ? c_.archives() : nullptr;
    if (!archives) return;
    detach(dropFailure(c_.uploads->pullArchive(task, *archives, statusReader(api))));
  } else if (task.transport == QLatin1String("pull") && c_.download) {
    detach(dropFailure(c_.uploads->pull(task, c_.download, statusReader(api))));
  }
}

void SharedUploadReceiver::handle(const RealtimeEvent& event) {
  if (!started_ || !event.payload.is_object()) return;
  const QString deviceId = c_.deviceId ? c_.deviceId() : QString();
  if (deviceId.isEmpty() || textOf(event.payload, "device_id") != deviceId) return;
  const std::optional<nlohmann::ordered_json> entity = warehouseEventPayload(event);
  if (!entity) return;
  if (event.type == QLatin1String("warehouse_computer_upload.created")) {
    ShareUploadIntent task;
    try {
      task = readShareUploadIntent(*entity);
    } catch (const std::exception&) {
      return;
    }
    if (task.transport == QLatin1String("pull_archive") && c_.api) {
      dispatch(c_.api(), task);
    } else if (task.transport == QLatin1String("pull")) {
      // The pending list is read rather than the event trusted with the whole task.
      poll();
    }
  } else if (event.type == QLatin1String("warehouse_computer_upload.updated")) {
    const QString status = textOf(*entity, "status");
    if (status != QLatin1String("cancelled") && status != QLatin1String("failed") &&
        status != QLatin1String("expired")) {
      return;
    }
    const auto id = entity->find("id");
    if (id != entity->end() && c_.uploads) c_.uploads->cancelPull(readJsonInt(*id));
  }
}

}  // namespace velmora
