#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "domain/session/assistant_scope.h"

namespace velmora {

// What the session starts once an account is signed in and stops at sign-out or an
// interruption: the sharing services as one.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // Ends quietly at the first check where `isCurrent` answers false.
  virtual QCoro::Task<void> start(AssistantScope scope, std::function<bool()> isCurrent) = 0;
  virtual QCoro::Task<void> stop() = 0;
};

}  // namespace velmora
