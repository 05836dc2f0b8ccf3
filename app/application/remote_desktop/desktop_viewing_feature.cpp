#include "application/remote_desktop/desktop_viewing_feature.h"

#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/remote_desktop/native_rtc_desktop.h"
#include "application/remote_desktop/peripheral_input_controller.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/signed_in_account.h"
#include "core/async.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/session/warehouse_desktop_remote_api.h"

namespace velmora {

namespace {

// The account's computers, read through a fresh API object bound to the current client;
// viewer sessions and peripherals are offered while their programs are beside the app.
std::function<std::shared_ptr<WarehouseDesktopRemoteApi>()> viewingApi(const DesktopViewingFeature::Inputs& in) {
  return [http = in.httpClient, viewer = in.viewerLauncher, peripheral = in.peripheralLauncher] {
    return std::make_shared<WarehouseDesktopRemoteApi>(http(), viewer->available(), peripheral->available());
  };
}

std::function<std::string()> signedInDeviceId(const SignedInAccount* account) {
  return [account] { return account->deviceId().toStdString(); };
}

}  // namespace

// Only stopped: the computer list of the account that signs out is forgotten.
class DesktopViewingFeature::DevicesService : public SharingService {
 public:
  explicit DevicesService(DesktopViewingFeature& feature) : feature_(feature) {}
  QCoro::Task<void> stop() override {
    co_await feature_.remote().reset();
    feature_.changes().add(0);
  }

 private:
  DesktopViewingFeature& feature_;
};

// Bound to the account's storage key while signed in.
class DesktopViewingFeature::PreviewsService : public SharingService {
 public:
  explicit PreviewsService(DesktopPreviewController& previews) : previews_(previews) {}
  QCoro::Task<void> start(AssistantScope scope) override {
    previews_.bind(QString::fromStdString(scope.storageKey()));
    co_return;
  }
  QCoro::Task<void> stop() override {
    previews_.bind(QString());
    co_return;
  }

 private:
  DesktopPreviewController& previews_;
};

// Only stopped: a sign-out ends the keyboard and mouse sharing and drops what was asked for.
class DesktopViewingFeature::PeripheralService : public SharingService {
 public:
  explicit PeripheralService(PeripheralInputController& peripheral) : peripheral_(peripheral) {}
  QCoro::Task<void> stop() override { return peripheral_.reset(); }

 private:
  PeripheralInputController& peripheral_;
};

SharingService& DesktopViewingFeature::devicesService() { return *devicesService_; }
SharingService& DesktopViewingFeature::previewsService() { return *previewsService_; }
SharingService& DesktopViewingFeature::wakeService() { return *wakeService_; }
SharingService& DesktopViewingFeature::peripheralService() { return *peripheralService_; }

DesktopViewingFeature::DesktopViewingFeature(Inputs inputs) : inputs_(std::move(inputs)) {}

DesktopViewingFeature::~DesktopViewingFeature() = default;

std::unique_ptr<DesktopViewingFeature> DesktopViewingFeature::create(Inputs inputs) {
  std::unique_ptr<DesktopViewingFeature> feature(new DesktopViewingFeature(std::move(inputs)));
  DesktopViewingFeature& f = *feature;
  // The computers' screen pictures, read from the user's cache folder.
  const std::filesystem::path previewBase = DesktopPreviewThumbnailStore::defaultBase();
  f.previews_ = std::make_unique<DesktopPreviewController>(
      previewBase.empty() ? nullptr : std::make_shared<DesktopPreviewThumbnailStore>(previewBase));
  f.inputs_.built("DesktopPreviewController");
  f.buildRemote();
  f.buildWake();
  f.buildPeripheral();
  f.devicesService_ = std::make_unique<DevicesService>(f);
  f.previewsService_ = std::make_unique<PreviewsService>(*f.previews_);
  DesktopWakeController* wake = f.wake_.get();
  f.wakeService_ = std::make_unique<CallingSharingService>(nullptr, [wake] { wake->reset(); });
  f.peripheralService_ = std::make_unique<PeripheralService>(*f.peripheral_);
  return feature;
}

void DesktopViewingFeature::unlisten() { QObject::disconnect(peripheralListener_); }

void DesktopViewingFeature::buildRemote() {
  auto api = viewingApi(inputs_);
  DesktopViewingFeature* f = this;
  DesktopRemotePreferencesController* preferences = inputs_.preferences;
  remote_ = std::make_unique<DesktopRemoteController>(
      [api]() -> std::shared_ptr<DesktopRemoteSessionApi> { return api(); },
      [api]() -> std::unique_ptr<DesktopRemoteApi> { return std::make_unique<WarehouseDesktopRemoteApi>(*api()); },
      signedInDeviceId(inputs_.account), *inputs_.viewerLauncher,
      [f](const std::vector<DesktopRemoteComputer>& list) {
        f->wake_->reconcileDevices(list);
        detach(f->previews_->load(list));
      },
      [f](const DesktopRemoteComputer& computer, DesktopRemoteWindow& window) {
        f->previews_->sessionFrame(computer, window);
      },
      [preferences] { return preferences->value(); }, *inputs_.realtime, Clock::instance());
  QObject::connect(remote_.get(), &DesktopViewerSession::changed, remote_.get(), [f] { f->changes_.add(0); });
  inputs_.built("DesktopRemoteController");
}

void DesktopViewingFeature::buildWake() {
  auto api = viewingApi(inputs_);
  DesktopRemoteController* remote = remote_.get();
  wake_ = std::make_unique<DesktopWakeController>(
      [remote] { return remote->computers(); },
      [api]() -> std::unique_ptr<DesktopWakeGateway> { return std::make_unique<WarehouseDesktopRemoteApi>(*api()); },
      [remote]() -> QCoro::Task<void> { return remote->refresh(true); }, Clock::instance());
  inputs_.built("DesktopWakeController");
}

// Keyboard and mouse sharing: never beside a viewing session, whose message for the chosen
// computer goes when sharing starts; its key mapping habit is stored with the remote preferences.
void DesktopViewingFeature::buildPeripheral() {
  auto api = viewingApi(inputs_);
  DesktopRemoteController* remote = remote_.get();
  DesktopRemotePreferencesController* preferences = inputs_.preferences;
  peripheral_ = std::make_unique<PeripheralInputController>(
      [api] {
        auto session = api();
        return PeripheralInputController::RemoteApi{session, session};
      },
      [remote] { return remote->sessionExists(); }, signedInDeviceId(inputs_.account), *inputs_.peripheralLauncher,
      [] { return std::string("windows"); },
      [remote](const DesktopRemoteComputer& computer) {
        if (remote->messageFor(computer)) remote->clearMessage();
      },
      [preferences](bool mapping) {
        DesktopRemotePreferences value = preferences->value();
        value.habitMapping = mapping;
        return preferences->save(value);
      },
      [preferences] { return preferences->value(); }, Clock::instance());
  PeripheralInputController* peripheral = peripheral_.get();
  peripheralListener_ = QObject::connect(remote_.get(), &DesktopViewerSession::changed, peripheral,
                                         [peripheral] { peripheral->desktopStateChanged(); });
  inputs_.built("PeripheralInputController");
}

}  // namespace velmora
