#pragma once

#include <qcoro/qcorotask.h>

#include "domain/session/assistant_scope.h"

namespace velmora {

// A long-lived service that takes part in a sharing run: started for the signed-in account's
// scope, stopped at sign-out or an interruption. A side that a service lacks does nothing.
class SharingService {
 public:
  virtual ~SharingService() = default;
  virtual QCoro::Task<void> start(AssistantScope) { co_return; }
  virtual QCoro::Task<void> stop() { co_return; }
};

}  // namespace velmora
