#include "application/updates/updates_feature.h"

#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/peripheral_input_controller.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/desktop_lifecycle.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "application/updates/desktop_update_controller.h"
#include "application/updates/desktop_update_safety_monitor.h"
#include "data/storage/preferences_store.h"
#include "data/updates/windows_update_bridge.h"

namespace velmora {

namespace {

// A watch of a notifier's change signal.
template <typename Object, typename Signal>
DesktopUpdateWatch signalWatch(Object* object, Signal signal, std::function<bool()> busy) {
  DesktopUpdateWatch watch;
  watch.busy = std::move(busy);
  watch.subscribe = [object, signal](std::function<void()> listener) {
    auto connection = QObject::connect(object, signal, listener);
    return std::function<void()>([connection] { QObject::disconnect(connection); });
  };
  return watch;
}

// A watch of something whose listeners are held by a subscription.
template <typename Listen>
DesktopUpdateWatch subscriptionWatch(Listen listen, std::function<bool()> busy) {
  DesktopUpdateWatch watch;
  watch.busy = std::move(busy);
  watch.subscribe = [listen](std::function<void()> listener) {
    auto subscription = std::make_shared<Broadcast<int>::Subscription>(listen(std::move(listener)));
    return std::function<void()>([subscription] { subscription->cancel(); });
  };
  return watch;
}

}  // namespace

UpdatesFeature::UpdatesFeature(Inputs inputs) : inputs_(std::move(inputs)) {}

UpdatesFeature::~UpdatesFeature() = default;

std::unique_ptr<UpdatesFeature> UpdatesFeature::create(Inputs inputs) {
  std::unique_ptr<UpdatesFeature> feature(new UpdatesFeature(std::move(inputs)));
  feature->buildBridge();
  feature->buildSafety();
  PreferencesStore* store = feature->inputs_.preferences;
  bool automaticUpdates = store->getBool(DesktopUpdateController::kAutomaticUpdatesKey).value_or(true);
  feature->updates_ = std::make_unique<DesktopUpdateController>(
      automaticUpdates, *feature->bridge_, *feature->safety_, [store](bool value) -> QCoro::Task<bool> {
        co_return store->setBool(DesktopUpdateController::kAutomaticUpdatesKey, value);
      });
  feature->inputs_.built("DesktopUpdateController");
  feature->buildLifecycle();
  return feature;
}

// Before an install the safety is read and sharing suspended; a failed suspension resumes it.
void UpdatesFeature::buildBridge() {
  UpdatesFeature* f = this;
  AssistantSessionController* session = inputs_.session;
  WindowsUpdateBridge::PrepareInstall prepareInstall = [f, session]() -> QCoro::Task<std::optional<QString>> {
    DesktopUpdateSafety safety = co_await f->safety_->read();
    if (!safety.safe()) co_return safety.message();
    std::exception_ptr failure;
    try {
      co_await session->suspendSharing();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await session->resumeSharing();
      std::rethrow_exception(failure);
    }
    co_return std::nullopt;
  };
  WindowsUpdateBridge::ResumeSharing resumeSharing = [session] { return session->resumeSharing(); };
  bridge_ = WindowsUpdateBridge::forCurrentUser(std::move(prepareInstall), std::move(resumeSharing), *inputs_.messenger,
                                                inputs_.config);
  inputs_.built("WindowsUpdateBridge");
}

// Watched: sign-in and sign-out, shared-folder operations, viewing another computer, lending
// keyboard and mouse, this computer's host session, transfers and the transfer queue.
void UpdatesFeature::buildSafety() {
  const Inputs& in = inputs_;
  DesktopUpdateSafetySources sources;
  AssistantSessionController* session = in.session;
  sources.session =
      signalWatch(session, &AssistantSessionController::changed, [session] { return session->state().busy; });
  CatalogSyncCoordinator* catalog = in.catalog;
  sources.catalogSync = signalWatch(catalog, &CatalogSyncCoordinator::changed, [catalog] { return catalog->busy(); });
  DesktopRemoteController* viewing = in.viewing;
  sources.desktopRemote =
      signalWatch(viewing, &DesktopViewerSession::changed, [viewing] { return viewing->sessionExists(); });
  PeripheralInputController* peripheral = in.peripheral;
  sources.peripheral =
      signalWatch(peripheral, &PeripheralInputSession::changed, [peripheral] { return peripheral->engaged(); });
  RemoteHostSessionController* host = in.hostSession;
  sources.hostSession = signalWatch(host, &RemoteHostSessionController::changed, [host] {
    const auto& running = host->session();
    return running && remoteHostSessionRunning(running->status);
  });
  TransferObserver* transfers = in.transfers;
  sources.transferObserver = subscriptionWatch(
      [transfers](std::function<void()> listener) {
        return transfers->activeCount().listen([listener](const int&) { listener(); });
      },
      [transfers] { return transfers->activeCount().value() > 0; });
  RemoteTransferQueue* queue = in.transferQueue;
  sources.transferQueue = subscriptionWatch([queue](std::function<void()> listener) { return queue->listen(listener); },
                                            [queue] { return queue->busy(); });
  WindowsUpdateBridge* bridge = bridge_.get();
  sources.freeSpace = [bridge] { return bridge->availableDiskBytes(); };
  safety_ = std::make_unique<DesktopUpdateSafetyMonitor>(std::move(sources));
  inputs_.built("DesktopUpdateSafetyMonitor");
}

// The host's lifecycle events; a local install ends the app as a terminate would, once safe.
void UpdatesFeature::buildLifecycle() {
  DesktopUpdateSafetyMonitor* safety = safety_.get();
  DesktopLifecycleController* controller = inputs_.lifecycle;
  DesktopLifecycleBridge::PrepareLocalInstall prepareLocalInstall =
      [safety, controller]() -> QCoro::Task<std::optional<std::string>> {
    DesktopUpdateSafety state = co_await safety->read();
    if (!state.safe()) co_return state.message().toStdString();
    try {
      co_await controller->handle(DesktopLifecycleEvent::terminate);
    } catch (...) {
    }
    co_return std::nullopt;
  };
  DesktopLifecycleBridge::PermitsUpdateQuit permitsUpdateQuit = [safety]() -> QCoro::Task<bool> {
    DesktopUpdateSafety state = co_await safety->read();
    co_return state.safe();
  };
  lifecycle_ = std::make_unique<DesktopLifecycleBridge>(
      [controller](DesktopLifecycleEvent event) { return controller->handle(event); }, std::move(prepareLocalInstall),
      std::move(permitsUpdateQuit), *inputs_.messenger);
  inputs_.built("DesktopLifecycleBridge");
}

}  // namespace velmora
