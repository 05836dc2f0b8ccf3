#include "presentation/session/assistant_session_view_model.h"

#include <QStringList>

#include "application/session/assistant_session_controller.h"
#include "core/async.h"

namespace velmora {

AssistantSessionViewModel::AssistantSessionViewModel(AssistantSessionController& session, QObject* parent)
    : QObject(parent), session_(&session) {
  connect(&session, &AssistantSessionController::changed, this, &AssistantSessionViewModel::changed);
}

bool AssistantSessionViewModel::loggedIn() const { return session_ && session_->loggedIn(); }
bool AssistantSessionViewModel::busy() const { return session_ && session_->state().busy; }
bool AssistantSessionViewModel::initialized() const { return session_ && session_->state().initialized; }

QString AssistantSessionViewModel::statusMessage() const {
  return session_ ? session_->state().statusMessage : QString();
}

bool AssistantSessionViewModel::statusIsError() const {
  // While a request runs the line says so, whatever the last one was.
  return session_ && !session_->state().busy && session_->state().statusIsError;
}

QString AssistantSessionViewModel::nickname() const { return session_ ? session_->state().nickname : QString(); }
QString AssistantSessionViewModel::lastPhone() const { return session_ ? session_->state().lastPhone : QString(); }

QString AssistantSessionViewModel::deviceName() const { return session_ ? session_->state().deviceName : QString(); }

void AssistantSessionViewModel::submitLogin(const QString& phone, const QString& password) {
  if (session_) detach(session_->login(password, phone));
}

void AssistantSessionViewModel::requestLogout() {
  if (session_) detach(session_->logout());
}

}  // namespace velmora
