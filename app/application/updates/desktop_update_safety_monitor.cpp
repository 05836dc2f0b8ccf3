#include "application/updates/desktop_update_safety_monitor.h"

namespace velmora {

DesktopUpdateSafetyMonitor::DesktopUpdateSafetyMonitor(DesktopUpdateSafetySources sources)
    : sources_(std::move(sources)) {
  for (auto* watch : {&sources_.session, &sources_.catalogSync, &sources_.hostSession, &sources_.desktopRemote,
                      &sources_.transferObserver, &sources_.peripheral, &sources_.transferQueue}) {
    if (!watch->subscribe) continue;
    unsubscribers_.push_back(watch->subscribe([this] { detach(read()); }));
  }
}

DesktopUpdateSafetyMonitor::~DesktopUpdateSafetyMonitor() {
  dispose();
  *alive_ = false;
}

void DesktopUpdateSafetyMonitor::dispose() {
  if (disposed_) return;
  disposed_ = true;
  for (auto& unsubscribe : unsubscribers_)
    if (unsubscribe) unsubscribe();
  unsubscribers_.clear();
  changes_.close();
}

QCoro::Task<DesktopUpdateSafety> DesktopUpdateSafetyMonitor::read() {
  std::shared_ptr<Drain> drain = running_;
  if (drain) {
    again_ = true;
  } else {
    drain = std::make_shared<Drain>();
    running_ = drain;
    detach(runDrain(drain));
  }
  co_await drain->done;
  if (drain->error) std::rethrow_exception(drain->error);
  // A copy: QCoro moves from a non-const lvalue given to co_return, and other readers share it.
  DesktopUpdateSafety result = drain->result;
  co_return result;
}

QCoro::Task<void> DesktopUpdateSafetyMonitor::runDrain(std::shared_ptr<Drain> drain) {
  auto alive = alive_;
  try {
    drain->result = co_await compute();
    while (*alive && again_ && !disposed_) {
      again_ = false;
      drain->result = co_await compute();
    }
  } catch (...) {
    drain->error = std::current_exception();
  }
  if (*alive) {
    running_.reset();
    again_ = false;
  }
  drain->done.complete();
}

QCoro::Task<DesktopUpdateSafety> DesktopUpdateSafetyMonitor::compute() {
  auto alive = alive_;
  int generation = ++generation_;
  std::optional<std::int64_t> free;
  if (sources_.freeSpace) free = co_await sources_.freeSpace();
  if (!*alive) co_return DesktopUpdateSafety{};
  DesktopUpdateSafety safety;
  safety.availableBytes = free;
  using R = DesktopUpdateSafetyReason;
  if (busy(sources_.hostSession) || busy(sources_.desktopRemote) || busy(sources_.peripheral))
    safety.reasons.push_back(R::activeRemoteSession);
  if (busy(sources_.transferObserver) || busy(sources_.transferQueue)) safety.reasons.push_back(R::activeTransfer);
  if (busy(sources_.catalogSync)) safety.reasons.push_back(R::folderSync);
  if (busy(sources_.session)) safety.reasons.push_back(R::sessionTransition);
  if (!free)
    safety.reasons.push_back(R::diskSpaceUnknown);
  else if (*free < DesktopUpdateSafety::kRequiredBytes)
    safety.reasons.push_back(R::lowDiskSpace);
  if (!disposed_ && generation == generation_) changes_.add(safety);
  co_return safety;
}

}  // namespace velmora
