#include "application/assistant_runtime.h"

#include "application/async.h"
#include "data/preferences_store.h"

namespace velmora {

// The session calls of lifecycle events. The signed-in session controller fills this slot when
// it is built; until then a lifecycle event fails loudly instead of pretending to stop sharing.
class AssistantRuntime::SessionCalls : public DesktopLifecycleSession {
 public:
  LateSlot<DesktopLifecycleSession> session{"session"};
  void interruptSharing() override { session.get().interruptSharing(); }
  QCoro::Task<void> suspendSharing() override { return session.get().suspendSharing(); }
  QCoro::Task<void> resumeSharing() override { return session.get().resumeSharing(); }
};

AssistantRuntime::~AssistantRuntime() = default;

std::unique_ptr<AssistantRuntime> AssistantRuntime::create(PreferencesStore& preferences,
                                                           channels::BinaryMessenger& messenger) {
  (void)preferences;
  std::unique_ptr<AssistantRuntime> runtime(new AssistantRuntime());
  auto& r = *runtime;
  r.sessionCalls_ = std::make_unique<SessionCalls>();

  // The lifecycle controller turns host events into session calls; the bridge owns the channel.
  r.lifecycleController_ = std::make_unique<DesktopLifecycleController>(*r.sessionCalls_);
  r.built("DesktopLifecycleController");
  auto* controller = r.lifecycleController_.get();
  r.lifecycle_ = std::make_unique<DesktopLifecycleBridge>(
      [controller](DesktopLifecycleEvent event) { return controller->handle(event); },
      DesktopLifecycleBridge::PrepareLocalInstall(), DesktopLifecycleBridge::PermitsUpdateQuit(),
      messenger);
  r.built("DesktopLifecycleBridge");
  return runtime;
}

QCoro::Task<void> AssistantRuntime::initialize() {
  co_await lifecycle_->start();
  // The session restore, the update controller and both folder preferences join here.
  std::vector<QCoro::Task<void>> startUp;
  co_await allSettled(std::move(startUp));
  co_await lifecycle_->markInitialized();
}

QCoro::Task<void> AssistantRuntime::dispose() {
  lifecycle_->dispose();
  disposed("DesktopLifecycleBridge");
  co_return;
}

}  // namespace velmora
