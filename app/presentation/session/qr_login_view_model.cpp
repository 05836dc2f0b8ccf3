#include "presentation/session/qr_login_view_model.h"

#include "application/session/qr_login_controller.h"
#include "core/async.h"

namespace velmora {

QrLoginViewModel::QrLoginViewModel(QrLoginController& controller, QObject* parent)
    : QObject(parent), controller_(&controller) {
  connect(&controller, &QrLoginController::changed, this, &QrLoginViewModel::changed);
}

QString QrLoginViewModel::status() const {
  return QString::fromLatin1(toString(controller_ ? controller_->status() : QrLoginStatus::idle));
}

QString QrLoginViewModel::message() const { return controller_ ? controller_->message() : QString(); }
QString QrLoginViewModel::qrPayload() const { return controller_ ? controller_->qrPayload() : QString(); }

QString QrLoginViewModel::remainingLabel() const { return controller_ ? controller_->remainingLabel() : QString(); }

bool QrLoginViewModel::active() const { return controller_ && controller_->active(); }
bool QrLoginViewModel::busy() const { return controller_ && controller_->busy(); }
bool QrLoginViewModel::hasSession() const { return controller_ && controller_->session().has_value(); }

void QrLoginViewModel::startFromScreen() {
  if (controller_) detach(controller_->start());
}

void QrLoginViewModel::refreshFromScreen() {
  if (controller_) detach(controller_->refresh());
}

void QrLoginViewModel::cancelFromScreen() {
  if (controller_) detach(controller_->cancel());
}

void QrLoginViewModel::startOverFromScreen() {
  if (controller_) controller_->startOver();
}

}  // namespace velmora
