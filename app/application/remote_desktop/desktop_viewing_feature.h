#pragma once

#include <functional>
#include <memory>

#include <QMetaObject>

#include "application/sharing/sharing_service.h"
#include "core/broadcast.h"
#include "data/service/assistant_api.h"

namespace velmora {

class AssistantRealtimeGateway;
class DesktopPreviewController;
class DesktopRemoteController;
class DesktopRemoteEngineLauncher;
class DesktopRemotePreferencesController;
class DesktopWakeController;
class NativeRtcPeripheralViewerLauncher;
class PeripheralInputController;
class SignedInAccount;

// The account's other computers as this one reaches them: their list and screen pictures,
// viewing one, waking one, and borrowing one's keyboard and mouse.
class DesktopViewingFeature {
 public:
  struct Inputs {
    // Only its current HTTP client is used, fetched anew for every API object.
    AssistantHttpClientProvider httpClient;
    const SignedInAccount* account = nullptr;
    DesktopRemoteEngineLauncher* viewerLauncher = nullptr;
    NativeRtcPeripheralViewerLauncher* peripheralLauncher = nullptr;
    DesktopRemotePreferencesController* preferences = nullptr;
    AssistantRealtimeGateway* realtime = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<DesktopViewingFeature> create(Inputs inputs);
  ~DesktopViewingFeature();

  DesktopPreviewController& previews() { return *previews_; }
  DesktopRemoteController& remote() { return *remote_; }
  DesktopWakeController& wake() { return *wake_; }
  PeripheralInputController& peripheral() { return *peripheral_; }
  // Every change of the computer list or of a viewing session.
  Broadcast<int>& changes() { return changes_; }
  // The keyboard-and-mouse sharing stops following the viewing sessions.
  void unlisten();
  // Their parts of a sharing run.
  SharingService& devicesService();
  SharingService& previewsService();
  SharingService& wakeService();
  SharingService& peripheralService();

 private:
  class DevicesService;
  class PreviewsService;
  class PeripheralService;

  explicit DesktopViewingFeature(Inputs inputs);
  void buildRemote();
  void buildWake();
  void buildPeripheral();

  Inputs inputs_;
  Broadcast<int> changes_;
  std::unique_ptr<DesktopPreviewController> previews_;
  std::unique_ptr<DesktopRemoteController> remote_;
  std::unique_ptr<DesktopWakeController> wake_;
  std::unique_ptr<PeripheralInputController> peripheral_;
  QMetaObject::Connection peripheralListener_;
  std::unique_ptr<DevicesService> devicesService_;
  std::unique_ptr<PreviewsService> previewsService_;
  std::unique_ptr<CallingSharingService> wakeService_;
  std::unique_ptr<PeripheralService> peripheralService_;
};

}  // namespace velmora
