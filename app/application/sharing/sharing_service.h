#pragma once

#include <functional>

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

// A part of a sharing run made of plain calls that return at once; an empty one does nothing.
class CallingSharingService : public SharingService {
 public:
  CallingSharingService(std::function<void()> onStart, std::function<void()> onStop)
      : onStart_(std::move(onStart)), onStop_(std::move(onStop)) {}
  QCoro::Task<void> start(AssistantScope) override {
    if (onStart_) onStart_();
    co_return;
  }
  QCoro::Task<void> stop() override {
    if (onStop_) onStop_();
    co_return;
  }

 private:
  std::function<void()> onStart_;
  std::function<void()> onStop_;
};

}  // namespace velmora
