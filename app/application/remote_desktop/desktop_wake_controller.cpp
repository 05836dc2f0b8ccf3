#include "application/remote_desktop/desktop_wake_controller.h"

#include <exception>

#include "core/async.h"

namespace velmora {

bool desktopWakeEligible(const DesktopRemoteComputer& computer) {
  return computer.offline && !computer.waitingForLogin && computer.wakeable;
}

DesktopWakeController::DesktopWakeController(ComputersGetter computers, RemoteApiGetter remoteApi,
                                             ListRefresher refreshList, Clock& clock, QObject* parent)
    : QObject(parent),
      computers_(std::move(computers)),
      remoteApi_(std::move(remoteApi)),
      refreshList_(std::move(refreshList)),
      clock_(clock),
      timer_(clock_.createTimer([this] { tick(); })) {}

DesktopWakeController::~DesktopWakeController() { *alive_ = false; }

DesktopWakeState DesktopWakeController::state(int64_t computerId) const {
  const auto it = wakes_.find(computerId);
  if (it == wakes_.end()) return {};
  return {it->second->message, secondsLeft(*it->second), it->second->sending};
}

int DesktopWakeController::secondsLeft(const Wake& wake) const {
  if (!wake.retryAt) return 0;
  const int64_t left = (*wake.retryAt - clock_.monotonic()).count();
  // Any part of a second still to wait shows as a whole one.
  return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

bool DesktopWakeController::current(int64_t computerId, const std::shared_ptr<Wake>& wake) const {
  const auto it = wakes_.find(computerId);
  return it != wakes_.end() && it->second == wake;
}

QCoro::Task<void> DesktopWakeController::wake(DesktopRemoteComputer computer) {
  if (disposed_) co_return;
  bool listed = false;
  for (const DesktopRemoteComputer& c : computers_()) {
    if (c.id == computer.id) listed = desktopWakeEligible(c);
  }
  if (!listed) co_return;
  if (const auto it = wakes_.find(computer.id); it != wakes_.end()) {
    if (it->second->sending || secondsLeft(*it->second) >= 1) co_return;
  }
  const int64_t id = computer.id;
  auto wake = std::make_shared<Wake>();
  wake->sending = true;
  wakes_[id] = wake;
  emit changed();

  std::weak_ptr<bool> alive = alive_;
  std::optional<DesktopWakeResult> result;
  QString failure;
  try {
    std::unique_ptr<DesktopWakeGateway> api = remoteApi_();
    result = co_await api->wake(std::move(computer));
  } catch (const DesktopRemoteFailure& f) {
    failure = QString::fromStdString(f.message());
  } catch (...) {
    failure = QString::fromUtf8(kWakeFailed);
  }
  // After a reset, a reconcile that dropped the computer or a newer wake the answer is nobody's.
  if (alive.expired() || disposed_ || !current(id, wake)) co_return;
  wake->sending = false;
  if (result) {
    const std::chrono::milliseconds now = clock_.monotonic();
    wake->message = QString::fromStdString(result->message);
    wake->retryAt = now + std::chrono::duration_cast<std::chrono::milliseconds>(result->retryAfter);
    wake->watchUntil = now + kWatch;
    wake->nextRefreshAt = now + kRefreshEvery;
    if (!timer_->active()) timer_->start(kTick, true);
    detach(refresh());
  } else {
    // No delay after a failure: the user may try again at once.
    wake->message = failure;
  }
  emit changed();
}

bool DesktopWakeController::dropIneligible(const std::vector<DesktopRemoteComputer>& computers) {
  bool dropped = false;
  for (const DesktopRemoteComputer& c : computers) {
    if (!desktopWakeEligible(c) && wakes_.erase(c.id) > 0) dropped = true;
  }
  return dropped;
}

void DesktopWakeController::reconcileDevices(const std::vector<DesktopRemoteComputer>& computers) {
  if (disposed_) return;
  if (dropIneligible(computers)) emit changed();
}

void DesktopWakeController::tick() {
  const std::chrono::milliseconds now = clock_.monotonic();
  dropIneligible(computers_());
  bool keep = false;
  bool refreshDue = false;
  for (auto& [id, wake] : wakes_) {
    if (wake->watchUntil && now < *wake->watchUntil) {
      keep = true;
      if (wake->nextRefreshAt && now >= *wake->nextRefreshAt) {
        wake->nextRefreshAt = now + kRefreshEvery;
        refreshDue = true;
      }
    }
    if (wake->retryAt && now < *wake->retryAt) keep = true;
  }
  if (!keep) timer_->stop();
  if (refreshDue) detach(refresh());
  emit changed();
}

QCoro::Task<void> DesktopWakeController::refresh() {
  if (refreshing_) co_return;
  refreshing_ = true;
  std::weak_ptr<bool> alive = alive_;
  try {
    ListRefresher refreshList = refreshList_;
    co_await refreshList();
  } catch (...) {
    // The next tick in the window tries again.
  }
  if (!alive.expired()) refreshing_ = false;
}

void DesktopWakeController::reset() {
  if (disposed_) return;
  timer_->stop();
  wakes_.clear();
  emit changed();
}

void DesktopWakeController::dispose() {
  disposed_ = true;
  timer_->stop();
  wakes_.clear();
  disconnect(this, nullptr, nullptr, nullptr);
}

}  // namespace velmora
