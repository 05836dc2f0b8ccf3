#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/session/assistant_scope.h"

namespace velmora {

// This computer's presence for the account before anyone signs in on it.
class PreloginPresence {
 public:
  virtual ~PreloginPresence() = default;
  // Withdraws the presence of the account that signs out, with the token it had.
  virtual QCoro::Task<void> signOut(AssistantScope scope, QString token) = 0;
};

}  // namespace velmora
