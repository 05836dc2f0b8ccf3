#include "application/remote_desktop/remote_host_request_coordinator.h"

#include <charconv>
#include <exception>
#include <string>

#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/async.h"

namespace velmora {

namespace {

using nlohmann::ordered_json;
using Status = RemoteHostSessionStatus;

bool terminal(const QString& status) {
  return status == QStringLiteral("closed") || status == QStringLiteral("rejected") ||
         status == QStringLiteral("failed") || status == QStringLiteral("expired");
}

QString kindOf(const ordered_json& record) {
  return jsonValueText(record, "session_kind") == QStringLiteral("peripheral") ? QStringLiteral("peripheral")
                                                                               : QStringLiteral("desktop");
}

std::optional<QDateTime> requestedAtOf(const ordered_json& record) {
  const QString text = jsonValueText(record, "requested_at");
  if (text.isEmpty()) return std::nullopt;
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) return std::nullopt;
  return at;
}

QCoro::Task<void> quietly(QCoro::Task<void> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

}  // namespace

std::optional<std::int64_t> looseJsonInteger(const ordered_json& value) {
  if (value.is_number()) return truncatedJsonInteger(value);
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::int64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return parsed;
}

RemoteHostRequestCoordinator::RemoteHostRequestCoordinator(Collaborators collaborators)
    : c_(std::move(collaborators)), clock_(c_.clock ? *c_.clock : Clock::instance()) {}

RemoteHostRequestCoordinator::~RemoteHostRequestCoordinator() {
  *alive_ = false;
  stop();
}

void RemoteHostRequestCoordinator::start() {
  stop();
  running_ = true;
  const int generation = ++generation_;
  if (c_.events) {
    subscription_ = c_.events->events().listen([this](const RealtimeEvent& event) { handleEvent(event); });
  }
  timer_ = clock_.createTimer([this, generation] { detach(reconcile(generation)); });
  timer_->start(kPassInterval, true);
  detach(reconcile(generation));
}

void RemoteHostRequestCoordinator::stop() {
  running_ = false;
  ++generation_;
  if (timer_) timer_->stop();
  timer_.reset();
  subscription_.cancel();
}

void RemoteHostRequestCoordinator::handleEvent(const RealtimeEvent& event) {
  if (!running_) return;
  if (event.type != QStringLiteral("warehouse_remote_session.created") &&
      event.type != QStringLiteral("warehouse_remote_session.updated")) {
    return;
  }
  const QString deviceId = c_.deviceId ? c_.deviceId().trimmed() : QString();
  if (deviceId.isEmpty()) return;
  if (!event.payload.is_object() || jsonValueText(event.payload, "device_id") != deviceId) return;
  const auto inner = event.payload.find("payload");
  if (inner == event.payload.end() || !inner->is_object()) return;
  const ordered_json& record = *inner;
  const QString controllerDevice = jsonValueText(record, "controller_device_id").trimmed();
  // This computer never serves its own request.
  if (controllerDevice == deviceId) return;
  const QString status = jsonValueText(record, "status");
  std::optional<std::int64_t> id;
  if (auto found = record.find("id"); found != record.end()) id = looseJsonInteger(*found);
  if (!id) return;
  const QString requestId = QString::number(*id);
  RemoteHostSessionController& controller = *c_.controller;
  if (terminal(status)) {
    detach(quietly(controller.stopIfRequestMatches(requestId)));
    return;
  }
  const bool startedOnService = status == QStringLiteral("approved") || status == QStringLiteral("starting");
  const bool asking = status == QStringLiteral("requested") || status == QStringLiteral("awaiting_approval");
  if (!(asking || startedOnService) || jsonValueText(record, "transport") != QStringLiteral("native_rtc")) return;
  const QString label = formatRemoteControllerLabel(controllerDevice, jsonValueText(record, "controller_device_name"),
                                                    jsonValueText(record, "controller_nickname"));
  const bool admitted = controller.receiveRequest(jsonValueText(record, "challenge"), controllerDevice, label, true,
                                                  requestId, requestedAtOf(record), id, kindOf(record));
  // The service already counts it as approved: it starts without the panel's approval.
  if (admitted && startedOnService) detach(quietly(controller.approve()));
}

QCoro::Task<void> RemoteHostRequestCoordinator::reconcile(int generation) {
  if (!currentRun(generation) || busy_) co_return;
  const QString deviceId = c_.deviceId ? c_.deviceId().trimmed() : QString();
  if (deviceId.isEmpty()) co_return;
  std::weak_ptr<bool> alive = alive_;
  busy_ = true;
  try {
    QCoro::Task<void> pass = runPass(generation, deviceId);
    co_await pass;
  } catch (...) {
    // The next pass starts afresh.
  }
  if (!alive.expired()) busy_ = false;
}

QCoro::Task<void> RemoteHostRequestCoordinator::runPass(int generation, QString deviceId) {
  std::weak_ptr<bool> alive = alive_;
  const auto goesOn = [&] { return !alive.expired() && currentRun(generation); };
  RemoteHostSessionController* controller = c_.controller;
  const std::optional<RemoteHostSession>& local = controller->session();
  if (local && local->id && remoteHostSessionRunning(local->status)) {
    const QString requestId = local->requestId;
    auto reader = c_.sessionStatus;
    const QString status = co_await reader(*local->id);
    if (!goesOn()) co_return;
    if (terminal(status)) {
      QCoro::Task<void> stopping = controller->stopIfRequestMatches(requestId);
      co_await stopping;
      if (!goesOn()) co_return;
    }
  }
  auto loader = c_.pendingSessions;
  const std::vector<RemoteHostSession> entries = co_await loader(deviceId);
  for (const RemoteHostSession& entry : entries) {
    if (!goesOn()) co_return;
    if (entry.controllerDeviceId.trimmed() == deviceId) continue;
    if (entry.status != Status::active && entry.status != Status::stopping) {
      const bool admitted =
          controller->receiveRequest(entry.challenge, entry.controllerDeviceId, entry.controllerLabel, entry.nativeRtc,
                                     entry.requestId, entry.requestedAt, entry.id, entry.sessionKind);
      if (admitted && (entry.status == Status::approved || entry.status == Status::starting)) {
        detach(quietly(controller->approve()));
      }
      continue;
    }
    const std::optional<RemoteHostSession>& here = controller->session();
    if (here && here->requestId == entry.requestId && remoteHostSessionRunning(here->status)) continue;
    // Connected on the service but not here: the service is told it is over.
    auto closer = c_.closeStale;
    RemoteHostSession stale = entry;
    co_await closer(std::move(stale));
  }
}

}  // namespace velmora
