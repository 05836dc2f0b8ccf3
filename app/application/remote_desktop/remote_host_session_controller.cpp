#include "application/remote_desktop/remote_host_session_controller.h"

#include <algorithm>
#include <coroutine>

#include <QTimer>

#include "application/remote_desktop/remote_host_gateway.h"

namespace velmora {

namespace {

using Status = RemoteHostSessionStatus;

// Lets queued events run once, so that a post just started leaves before the host is stopped.
struct NextEventLoopTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    QTimer::singleShot(0, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

bool endedOrUnstarted(Status status) {
  return status == Status::idle || status == Status::stopped || status == Status::denied;
}

bool occupied(Status status) {
  return status == Status::awaitingApproval || status == Status::approved || status == Status::starting ||
         status == Status::active || status == Status::stopping;
}

QCoro::Task<void> completeAfter(QCoro::Task<void> task, Completer<> done) {
  try {
    co_await task;
  } catch (...) {
  }
  done.complete();
}

QCoro::Task<void> stopAfterQueue(QCoro::Task<void> queue, RemoteHostGateway* gateway) {
  co_await queue;
  try {
    co_await gateway->stop();
  } catch (...) {
  }
}

}  // namespace

std::optional<QString> remoteHostPostedStatus(RemoteHostSessionStatus status) {
  switch (status) {
    case Status::approved:
      return QStringLiteral("approved");
    case Status::starting:
      return QStringLiteral("starting");
    case Status::stopping:
      return QStringLiteral("stopping");
    case Status::stopped:
      return QStringLiteral("closed");
    case Status::denied:
      return QStringLiteral("rejected");
    case Status::failed:
      return QStringLiteral("failed");
    case Status::idle:
    case Status::awaitingApproval:
    case Status::active:
      break;
  }
  return std::nullopt;
}

namespace {

QCoro::Task<void> publishOne(RemoteHostStatusPost post, std::function<QCoro::Task<void>()> heartbeat,
                             RemoteHostSession session) {
  const std::optional<QString> text = remoteHostPostedStatus(session.status);
  if (!text) co_return;
  std::exception_ptr failure;
  try {
    const QString code = session.failureCode.value_or(QString());
    QCoro::Task<void> posting = post(session, *text, code);
    co_await posting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*text == QStringLiteral("closed") && heartbeat) {
    try {
      QCoro::Task<void> beat = heartbeat();
      co_await beat;
    } catch (...) {
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::function<QCoro::Task<void>(RemoteHostSession)> remoteHostStatusPublisher(
    RemoteHostStatusPost post, std::function<QCoro::Task<void>()> heartbeat) {
  return [post = std::move(post), heartbeat = std::move(heartbeat)](RemoteHostSession session) {
    return publishOne(post, heartbeat, std::move(session));
  };
}

bool remoteHostSessionRunning(RemoteHostSessionStatus status) {
  return status == Status::starting || status == Status::active || status == Status::stopping;
}

RemoteHostSessionController::RemoteHostSessionController(RemoteHostGateway& gateway, HostStarter hostStarter,
                                                         StatusPublisher statusPublisher, Clock& clock, QObject* parent)
    : QObject(parent),
      gateway_(gateway),
      hostStarter_(std::move(hostStarter)),
      statusPublisher_(std::move(statusPublisher)),
      clock_(clock) {}

RemoteHostSessionController::~RemoteHostSessionController() { *alive_ = false; }

void RemoteHostSessionController::notify() {
  if (!disposed_) emit changed();
}

void RemoteHostSessionController::replace(RemoteHostSession session) { session_ = std::move(session); }

bool RemoteHostSessionController::current(int sequence) const {
  return !disposed_ && session_ && session_->sequence == sequence && generation_ == sequence;
}

bool RemoteHostSessionController::receiveRequest(QString challenge, QString controllerDeviceId, QString controllerLabel,
                                                 bool nativeRtc, QString requestId,
                                                 std::optional<QDateTime> requestedAt, std::optional<std::int64_t> id,
                                                 QString sessionKind, bool allowWhileStopping) {
  if (disposed_) return false;
  const QString request = requestId.trimmed();
  const QString device = controllerDeviceId.trimmed();
  if (request.isEmpty() || device.isEmpty()) return false;
  if (session_ && session_->requestId == request) return true;
  if (!allowWhileStopping && (stopInFlight_ || (session_ && session_->status == Status::stopping))) {
    pending_ = PendingHostRequest{request,   controllerDeviceId, controllerLabel, id,
                                  challenge, nativeRtc,          sessionKind,     requestedAt};
    return true;
  }
  if (session_ && occupied(session_->status)) return false;
  const int sequence = ++generation_;
  const QString label = controllerLabel.trimmed().isEmpty() ? device : controllerLabel.trimmed();
  QDateTime at = requestedAt ? *requestedAt : clock_.now().toUTC();
  replace(RemoteHostSession::requested(request, device, label, id, std::move(challenge), nativeRtc,
                                       std::move(sessionKind), std::move(at), sequence));
  activeSince_.reset();
  notify();
  return true;
}

QCoro::Task<void> RemoteHostSessionController::approve() {
  std::weak_ptr<bool> alive = alive_;
  SerialChain::Operation<void> step = [this, alive]() -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return runApprove();
  };
  QCoro::Task<void> queued = operations_.run(std::move(step));
  co_await queued;
}

QCoro::Task<void> RemoteHostSessionController::runApprove() {
  std::weak_ptr<bool> alive = alive_;
  if (disposed_ || !session_ || session_->status != Status::awaitingApproval) co_return;
  const int sequence = session_->sequence;
  replace(session_->copyWith({.status = Status::approved, .clearFailureCode = true}));
  notify();
  detach(publishStatus());
  replace(session_->copyWith({.status = Status::starting, .clearFailureCode = true}));
  notify();
  detach(publishStatus());

  std::optional<QString> failureCode;
  const auto failureOf = [](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const RemoteHostStartFailure& failure) {
      return failure.code();
    } catch (...) {
    }
    return QStringLiteral("host_start_failed");
  };
  try {
    co_await gateway_.start(*session_);
  } catch (...) {
    failureCode = failureOf(std::current_exception());
  }
  if (alive.expired()) co_return;
  if (!failureCode) {
    if (!current(sequence) || stopInFlight_) co_return;
    try {
      HostStarter starter = hostStarter_;
      RemoteHostSession starting = *session_;
      co_await starter(std::move(starting));
    } catch (...) {
      failureCode = failureOf(std::current_exception());
    }
    if (alive.expired()) co_return;
  }
  if (!failureCode) {
    if (!current(sequence) || stopInFlight_) co_return;
    replace(session_->copyWith({.status = Status::active, .activeAt = clock_.now().toLocalTime()}));
    activeSince_ = clock_.monotonic();
    notify();
    detach(publishStatus());
    co_return;
  }
  if (disposed_) co_return;
  if (current(sequence)) {
    try {
      co_await gateway_.stop();
    } catch (...) {
    }
    if (alive.expired()) co_return;
  }
  if (!current(sequence)) co_return;
  replace(session_->copyWith({.status = Status::failed, .failureCode = *failureCode}));
  record(*session_, QStringLiteral("failed"));
  notify();
  detach(publishStatus());
}

void RemoteHostSessionController::deny() {
  if (disposed_ || !session_ || session_->status != Status::awaitingApproval) return;
  replace(session_->copyWith({.status = Status::denied}));
  record(*session_, QStringLiteral("rejected"));
  notify();
  detach(publishStatus());
}

QCoro::Task<void> RemoteHostSessionController::stop() {
  if (disposed_) co_return;
  if (stopInFlight_) {
    Completer<> running = *stopInFlight_;
    co_await running;
    co_return;
  }
  Completer<> done;
  stopInFlight_ = done;
  detach(runStopFlight(done));
  co_await done;
}

QCoro::Task<void> RemoteHostSessionController::runStopFlight(Completer<> done) {
  std::weak_ptr<bool> alive = alive_;
  SerialChain::Operation<void> step = [this, alive]() -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return runStop();
  };
  std::exception_ptr failure;
  try {
    QCoro::Task<void> queued = operations_.run(std::move(step));
    co_await queued;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive.expired()) stopInFlight_.reset();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

QCoro::Task<void> RemoteHostSessionController::runStop() {
  std::weak_ptr<bool> alive = alive_;
  if (disposed_ || !session_ || endedOrUnstarted(session_->status)) co_return;
  const int sequence = session_->sequence;
  const Status previous = session_->status;
  // The stop's own generation: a retried stop after a failed one, or a stop after a failed
  // exit, must still be able to end the session.
  const int generation = ++generation_;
  replace(session_->copyWith({.status = Status::stopping}));
  notify();

  Completer<> postEnded;
  std::unique_ptr<ClockTimer> postLimit = clock_.createTimer([postEnded]() mutable { postEnded.complete(); });
  postLimit->start(kStoppingPostLimit, false);
  detach(completeAfter(publishStatus(), postEnded));
  co_await NextEventLoopTurn{};
  if (alive.expired()) co_return;
  std::exception_ptr stopFailure;
  try {
    co_await gateway_.stop();
  } catch (...) {
    stopFailure = std::current_exception();
  }
  co_await postEnded;
  if (alive.expired()) co_return;
  const bool stillOurs = session_ && session_->sequence == sequence && generation_ == generation;
  if (stopFailure) {
    if (!disposed_ && stillOurs) {
      replace(session_->copyWith({.failureCode = QStringLiteral("host_stop_failed")}));
      notify();
    }
    std::rethrow_exception(stopFailure);
  }
  if (!disposed_ && stillOurs) {
    replace(session_->copyWith({.status = Status::stopped, .clearFailureCode = true}));
    if (previous != Status::failed) record(*session_, QStringLiteral("closed"));
    detach(publishStatus());
    notify();
  }
  std::optional<PendingHostRequest> parked = std::move(pending_);
  pending_.reset();
  if (!disposed_ && parked) {
    receiveRequest(parked->challenge, parked->controllerDeviceId, parked->controllerLabel, parked->nativeRtc,
                   parked->requestId, parked->requestedAt, parked->id, parked->sessionKind, true);
  }
}

QCoro::Task<void> RemoteHostSessionController::stopIfRequestMatches(QString requestId) {
  if (session_ && session_->status != Status::failed && session_->requestId == requestId.trimmed()) {
    co_await stop();
  }
}

QCoro::Task<void> RemoteHostSessionController::transportExited(QString requestId, std::optional<QString> failureCode) {
  if (!failureCode) {
    co_await stopIfRequestMatches(std::move(requestId));
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  SerialChain::Operation<void> step = [this, alive, requestId, code = *failureCode]() -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return runTransportFailure(requestId, code);
  };
  QCoro::Task<void> queued = operations_.run(std::move(step));
  co_await queued;
}

QCoro::Task<void> RemoteHostSessionController::runTransportFailure(QString requestId, QString failureCode) {
  if (disposed_ || !session_ || session_->requestId != requestId.trimmed() || session_->status != Status::active) {
    co_return;
  }
  ++generation_;
  replace(session_->copyWith({.status = Status::failed, .failureCode = failureCode}));
  record(*session_, QStringLiteral("failed"));
  notify();
  detach(publishStatus());
}

void RemoteHostSessionController::updatePeripheralState(bool elevatedBlocked, bool keyboard, bool mouse,
                                                        const QString& requestId) {
  if (disposed_ || !session_ || session_->requestId != requestId.trimmed() ||
      session_->sessionKind != QStringLiteral("peripheral") || session_->status != Status::active) {
    return;
  }
  replace(session_->copyWith(
      {.peripheralKeyboard = keyboard, .peripheralMouse = mouse, .peripheralElevatedBlocked = elevatedBlocked}));
  notify();
}

void RemoteHostSessionController::clearFailure() {
  if (disposed_ || !session_ || session_->status != Status::failed) return;
  replace(session_->copyWith({.status = Status::stopped, .clearFailureCode = true}));
  notify();
}

void RemoteHostSessionController::record(const RemoteHostSession& session, const QString& outcome) {
  RemoteSessionHistoryEntry entry;
  entry.id = session.id.value_or(session.sequence);
  entry.controllerLabel = session.controllerLabel;
  entry.outcome = outcome;
  entry.failureCode = session.failureCode.value_or(QString());
  entry.requestedAt = session.requestedAt;
  entry.activeAt = session.activeAt;
  entry.endedAt = clock_.now().toLocalTime();
  if (session.activeAt && activeSince_) {
    const auto active = clock_.monotonic() - *activeSince_;
    entry.durationSeconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(active).count());
  }
  history_.insert(history_.begin(), std::move(entry));
  if (history_.size() > static_cast<size_t>(kHistoryLimit)) history_.pop_back();
}

std::vector<RemoteSessionHistoryEntry> RemoteHostSessionController::history(const QString& computerName) const {
  std::vector<RemoteSessionHistoryEntry> named;
  named.reserve(history_.size());
  for (const auto& entry : history_) named.push_back(entry.withComputerName(computerName));
  return named;
}

QCoro::Task<void> RemoteHostSessionController::publishStatus() {
  if (!session_) co_return;
  SerialChain::Operation<void> post = [publisher = statusPublisher_, snapshot = *session_]() -> QCoro::Task<void> {
    RemoteHostSession copy = snapshot;
    return publisher(std::move(copy));
  };
  try {
    QCoro::Task<void> posting = statuses_.run(std::move(post));
    co_await posting;
  } catch (...) {
    // A failed post changes nothing here; the next status is posted in its turn.
  }
}

QCoro::Task<void> RemoteHostSessionController::reset() {
  std::weak_ptr<bool> alive = alive_;
  pending_.reset();
  std::exception_ptr failure;
  try {
    co_await stop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  ++generation_;
  pending_.reset();
  session_.reset();
  activeSince_.reset();
  history_.clear();
  notify();
  if (failure) std::rethrow_exception(failure);
}

void RemoteHostSessionController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  if (session_ && !endedOrUnstarted(session_->status)) detach(stopAfterQueue(operations_.drained(), &gateway_));
  disconnect(this, nullptr, nullptr, nullptr);
}

}  // namespace velmora
