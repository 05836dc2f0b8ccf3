#include "application/session/desktop_device_directory.h"

#include <exception>

namespace velmora {

DesktopDeviceDirectory::DesktopDeviceDirectory(RemoteApiFactory remoteApi, OwnDeviceIdProbe ownDeviceId, Notify notify,
                                               Changed changed)
    : remoteApi_(std::move(remoteApi)),
      ownDeviceId_(std::move(ownDeviceId)),
      notify_(std::move(notify)),
      changed_(std::move(changed)) {}

DesktopDeviceDirectory::~DesktopDeviceDirectory() { *alive_ = false; }

QCoro::Task<void> DesktopDeviceDirectory::refresh(bool silent) {
  std::string own = ownDeviceId_();
  if (loading_ || own.empty()) co_return;
  const uint64_t generation = ++generation_;
  loading_ = true;
  if (!silent) {
    error_.reset();
    if (notify_) notify_();
  }
  auto alive = alive_;
  std::optional<ComputerList> loaded;
  try {
    auto api = remoteApi_();
    loaded = co_await api->list(own);
  } catch (...) {
    loaded.reset();
  }
  // A newer refresh, an action or a reset owns the state now.
  if (!*alive || generation != generation_) co_return;
  if (loaded) {
    error_.reset();
    publish(std::move(*loaded));
  } else if (!silent || computers_.empty()) {
    error_ = kListError;
  }
  loading_ = false;
  if (notify_) notify_();
}

QCoro::Task<void> DesktopDeviceDirectory::apply(int64_t computerId, ComputerDirectoryAction action) {
  if (pending_.count(computerId)) co_return;
  auto api = remoteApi_();
  auto token = std::make_shared<int>(0);
  pending_[computerId] = token;
  if (notify_) notify_();
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    if (action == ComputerDirectoryAction::remove) {
      co_await api->remove(computerId);
    } else {
      co_await api->setSaved(computerId, action == ComputerDirectoryAction::save);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  auto it = pending_.find(computerId);
  // After a reset the outcome, failure included, belongs to nobody.
  if (it == pending_.end() || it->second != token) co_return;
  if (!failure) {
    ++generation_;  // a refresh in flight no longer publishes
    loading_ = false;
    ComputerList next;
    next.reserve(computers_.size());
    for (const auto& computer : computers_) {
      if (computer.id != computerId) {
        next.push_back(computer);
        continue;
      }
      if (action == ComputerDirectoryAction::remove) continue;
      // An offline computer not waiting for login was listed only because it was saved.
      if (action == ComputerDirectoryAction::unsave && computer.offline && !computer.waitingForLogin) {
        continue;
      }
      DesktopRemoteComputer changed = computer;
      changed.saved = action == ComputerDirectoryAction::save;
      next.push_back(std::move(changed));
    }
    publish(std::move(next));
  }
  pending_.erase(it);
  if (notify_) notify_();
  if (failure) std::rethrow_exception(failure);
}

void DesktopDeviceDirectory::reset() {
  ++generation_;
  pending_.clear();
  computers_.clear();
  loading_ = false;
  error_.reset();
}

void DesktopDeviceDirectory::clearError() {
  if (!error_) return;
  error_.reset();
  if (notify_) notify_();
}

void DesktopDeviceDirectory::publish(ComputerList list) {
  computers_ = std::move(list);
  if (changed_) changed_(computers_);
}

}  // namespace velmora
