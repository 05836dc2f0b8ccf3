#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/session/assistant_scope.h"

namespace velmora {

// Whether this computer shows the account as waiting for login.
enum class PreloginPresenceState {
  disabled,     // no enrolment of this account and device is in force
  enabled,      // the local service runs the account's confirmed binding
  unconfirmed,  // enrolled here, activation not confirmed
  unavailable,  // the local service could not be asked, holds another device's, or nobody signed in
};

// The enrolment of the local pre-login service for one account.
class PreloginPresenceGateway {
 public:
  virtual ~PreloginPresenceGateway() = default;
  virtual QCoro::Task<PreloginPresenceState> refresh(AssistantScope scope, QString token) = 0;
  virtual QCoro::Task<PreloginPresenceState> enable(AssistantScope scope, QString token) = 0;
  virtual QCoro::Task<void> disable(AssistantScope scope, QString token) = 0;
};

}  // namespace velmora
