#include "application/session/session_account.h"

#include "application/session/assistant_session_controller.h"

namespace velmora {

QString SessionAccount::token() const { return session_.filled() ? session_.get().state().token : QString(); }

bool SessionAccount::signedIn() const { return session_.filled() && session_.get().loggedIn(); }

QString SessionAccount::deviceId() const { return signedIn() ? session_.get().state().deviceId : QString(); }

QString SessionAccount::storedDeviceId() const {
  return session_.filled() ? session_.get().state().deviceId : QString();
}

std::optional<AssistantScope> SessionAccount::scope() const {
  if (!signedIn()) return std::nullopt;
  return session_.get().scope();
}

QString SessionAccount::scopeKey() const {
  return signedIn() ? QString::fromStdString(session_.get().scope().storageKey()) : QString();
}

QString SessionAccount::lanAccessToken() const {
  return session_.filled() ? session_.get().state().lanAccessToken : QString();
}

bool SessionAccount::hostKeyRegistered() const {
  return session_.filled() && session_.get().heartbeat().remoteRegistered();
}

QCoro::Task<void> SessionAccount::heartbeat() { return session_.get().heartbeat().beat(); }

void SessionAccount::setStatusLine(QString text) {
  if (session_.filled()) session_.get().setStatusLine(std::move(text));
}

void SessionAccount::signOut() {
  if (signedIn()) detach(session_.get().logout());
}

}  // namespace velmora
