#include "application/remote_desktop/remote_host_permissions_controller.h"

namespace velmora {

bool remoteHostReadyForDisclosure(const std::optional<RemoteHostCapabilities>& capabilities, bool readFailed,
                                  bool deviceSynced) {
  return capabilities && capabilities->ready() && !capabilities->failureCode && deviceSynced && !readFailed;
}

RemoteHostPermissionsController::RemoteHostPermissionsController(Reader reader, QObject* parent)
    : QObject(parent), reader_(std::move(reader)) {
  detach(refresh());
}

RemoteHostPermissionsController::~RemoteHostPermissionsController() { *alive_ = false; }

QString RemoteHostPermissionsController::status(bool deviceSynced) const {
  if (readFailed_) return QStringLiteral("权限读取失败");
  if (!capabilities_) return QStringLiteral("检查权限中");
  if (!capabilities_->hostAvailable) return QStringLiteral("远控组件不可用");
  if (!deviceSynced) return QStringLiteral("设备待同步");
  if (capabilities_->ready()) return QStringLiteral("被控就绪");
  return QStringLiteral("待授权");
}

QCoro::Task<void> RemoteHostPermissionsController::refresh() {
  // A read that ends at once has already cleared the marker: wait on the local copy.
  Completer<> shared = inFlight_ ? *inFlight_ : Completer<>();
  if (!inFlight_) {
    inFlight_ = shared;
    detach(run(shared));
  }
  co_await shared;
}

QCoro::Task<void> RemoteHostPermissionsController::run(Completer<> done) {
  std::weak_ptr<bool> alive = alive_;
  const int generation = ++generation_;
  checking_ = true;
  std::optional<RemoteHostCapabilities> reading;
  bool failed = false;
  try {
    Reader reader = reader_;
    reading = co_await reader();
  } catch (...) {
    failed = true;
  }
  if (alive.expired()) co_return;
  if (!disposed_ && generation == generation_) {
    if (reading) {
      apply(*reading);
    } else if (failed) {
      readFailed_ = true;
      message_ = QStringLiteral("无法读取系统权限状态，请重试。");
    }
  }
  checking_ = false;
  inFlight_.reset();
  if (!disposed_) emit changed();
  done.complete();
}

void RemoteHostPermissionsController::apply(const RemoteHostCapabilities& reading) {
  capabilities_ = reading;
  if (readFailed_ || (reading.ready() && !reading.failureCode)) message_.reset();
  readFailed_ = false;
}

void RemoteHostPermissionsController::dispose() {
  disposed_ = true;
  disconnect(this, nullptr, nullptr, nullptr);
}

}  // namespace velmora
