#include "presentation/remote_desktop/remote_host_stop_action.h"

#include "application/remote_desktop/remote_host_session_controller.h"
#include "core/async.h"

namespace velmora {

RemoteHostStopAction::RemoteHostStopAction(RemoteHostSessionController* controller, Clock& clock, QObject* parent)
    : QObject(parent), controller_(controller), snackTimer_(clock.createTimer([this] {
        snack_.clear();
        emit snackChanged();
      })) {}

RemoteHostStopAction::~RemoteHostStopAction() { *alive_ = false; }

void RemoteHostStopAction::stop() {
  if (!controller_) return;
  detach([](RemoteHostStopAction* self, QPointer<RemoteHostSessionController> controller,
            std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    bool failed = false;
    try {
      co_await controller->stop();
    } catch (...) {
      failed = true;
    }
    if (failed && *alive) self->showFailure();
  }(this, controller_, alive_));
}

void RemoteHostStopAction::showFailure() {
  snack_ = QStringLiteral("断开失败，请重试。");
  snackTimer_->start(kSnackTime, false);
  emit snackChanged();
}

}  // namespace velmora
