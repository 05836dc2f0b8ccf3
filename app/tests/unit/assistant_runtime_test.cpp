#include "application/assistant_runtime.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "application/session/assistant_session_controller.h"
#include "common/temp_dir.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"
#include "tests/support/no_share_picker.h"

namespace velmora {
namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;

// Nothing in these tests opens a picker; one that did would see it cancelled.
using test_support::NoSharePicker;

class AssistantRuntimeTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  std::unique_ptr<PreferencesStore> prefs = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  // A closed port: nothing in these tests may reach a service.
  ServiceConfig config{QUrl("https://127.0.0.1:9/api/v1"), {}};
  channels::MethodChannel hostLifecycle{messenger.hostSide(), "com.velmora.desktop/lifecycle"};
  std::vector<std::string> hostSaw;
  NoSharePicker picker;

  void hostAnswersReady() {
    hostLifecycle.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
          hostSaw.push_back(call.method);
          if (call.method == "ready") {
            r->success();
          } else {
            r->notImplemented();
          }
        });
  }
};

TEST_F(AssistantRuntimeTest, BuildsItsServicesInTheFixedOrderAndStartsNothing) {
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  EXPECT_EQ(runtime->creationOrder(), (std::vector<std::string>{"PreloginPresenceController",
                                                                "DesktopRemotePreferencesController",
                                                                "SecureAssistantStore",
                                                                "RemoteHostIdentityStore",
                                                                "PlatformRemoteHostAdapter",
                                                                "DesktopRemoteEngineLauncher",
                                                                "NativeRtcPeripheralViewerLauncher",
                                                                "NativeRtcDesktopHost",
                                                                "OrvaneRemoteHostGateway",
                                                                "RemoteHostSessionController",
                                                                "AssistantRealtimeGateway",
                                                                "RemoteHostRequestCoordinator",
                                                                "QrLoginRealtimeGateway",
                                                                "TransferObserver",
                                                                "SharedThumbnailCache",
                                                                "SharedThumbnailSource",
                                                                "SharedFolderBookmarkStore",
                                                                "LocalFolderCatalog",
                                                                "DeviceInbox",
                                                                "LanFileServer",
                                                                "AssistantApi",
                                                                "CatalogSyncCoordinator",
                                                                "FileRequestApi",
                                                                "RemoteRequestCoordinator",
                                                                "InboxAutoShare",
                                                                "IncomingUploadCoordinator",
                                                                "P2PTransferCoordinator",
                                                                "RemoteDownloadPreferences",
                                                                "RemoteWebRtcDownload",
                                                                "LanReachabilityCache",
                                                                "RemoteFileTransferCoordinator",
                                                                "RemoteTransferQueue",
                                                                "SharedPoolCopy",
                                                                "MoveDispositionPreferences",
                                                                "SharedExportSource",
                                                                "SharedPoolExport",
                                                                "SharedDeleteReceiver",
                                                                "RemotePoolPreview",
                                                                "SharedPoolController",
                                                                "SharedUploadReceiver",
                                                                "RemoteFileThumbnails",
                                                                "SharedThumbnailController",
                                                                "SharedThumbnailRelaySource",
                                                                "RemoteFilesFeature",
                                                                "DesktopPreviewController",
                                                                "DesktopRemoteController",
                                                                "DesktopWakeController",
                                                                "PeripheralInputController",
                                                                "LocalSessionStore",
                                                                "AssistantSessionController",
                                                                "QrLoginController",
                                                                "DesktopLifecycleController",
                                                                "WindowsUpdateBridge",
                                                                "DesktopUpdateSafetyMonitor",
                                                                "DesktopUpdateController",
                                                                "DesktopLifecycleBridge"}));
  EXPECT_FALSE(runtime->lifecycle().started());
  // No handler is active before initialize: the host's events find nobody.
  std::optional<channels::MethodResponse> response;
  hostLifecycle.invokeMethod("suspend", {}, [&](channels::MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, channels::MethodResponse::Kind::kMissingHandler);
}

TEST_F(AssistantRuntimeTest, AdvertisesOnlyTheRoadsItHasWired) {
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  // Whatever the inbox and the LAN server would say, only pull copies, the receive folder, the
  // thumbnails (LAN route and relay), delete tasks of moves, folder archives and media ranges
  // over peer-to-peer and the LAN server's archives are served.
  CapabilityFacts facts;
  facts.lanBaseUrl = QStringLiteral("http://192.168.1.20:48200");
  facts.inboxWord = QStringLiteral("device_inbox_v1");
  EXPECT_EQ(capabilityWords(runtime->servedRoads(), facts),
            (QStringList{"shared_file_pull_v1", "p2p_archive_v1", "device_inbox_v1", "file_thumbnail_v1",
                         "remote_delete_entry_v1", "p2p_range_v1", "lan_archive_v1"}));
}

TEST_F(AssistantRuntimeTest, InitializeSaysReadyThenInitialized) {
  hostAnswersReady();
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  awaitTask(runtime->initialize());
  EXPECT_EQ(hostSaw, (std::vector<std::string>{"ready", "initialized"}));
  // Without a credential store channel the restore fails as a whole, and says so.
  EXPECT_TRUE(runtime->session().state().initialized);
  EXPECT_EQ(runtime->session().state().statusMessage, QStringLiteral("连接失败，请重新登录或检查网络"));
  EXPECT_TRUE(runtime->lifecycle().started());
}

TEST_F(AssistantRuntimeTest, HostWithoutLifecycleHandlerStillStarts) {
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  EXPECT_NO_THROW(awaitTask(runtime->initialize()));
}

// Every dispose step of a complete runtime, in its fixed order: a service's name stands for its
// dispose, "<name>.<step>" for a step before it. A runtime runs the steps of the services it built.
const std::vector<std::string> kDisposeSteps = {
    "DeviceInbox.unlisten",
    "RemoteFilesFeature",
    "RemoteTransferQueue",
    "RemotePoolPreview",
    "SharedPoolController",
    "RemoteDownloadPreferences",
    "MoveDispositionPreferences",
    "SharedThumbnailController",
    "DesktopRemotePreferencesController",
    "PreloginPresenceController",
    "DesktopLifecycleBridge",
    "DesktopUpdateController",
    "PeripheralInputController.unlisten",
    "DesktopWakeController",
    "DesktopPreviewController",
    "QrLoginController",
    "RemoteRequestCoordinator",
    "RemoteHostRequestCoordinator.stop",
    "PeripheralInputController.stop",
    "PeripheralInputController",
    "DesktopRemoteController.stop",
    "DesktopRemoteController",
    "RemoteHostSessionController.stop",
    "OrvaneRemoteHostGateway.stop",
    "RemoteHostSessionController",
    "P2PTransferCoordinator",
    "AssistantRealtimeGateway",
    "CatalogSyncCoordinator.stop",
    "CatalogSyncCoordinator",
    "AssistantSessionController",
    "DeviceInbox",
};

std::vector<std::string> disposeStepsOf(const std::vector<std::string>& built) {
  std::vector<std::string> steps;
  for (const auto& step : kDisposeSteps) {
    const std::string service = step.substr(0, step.find('.'));
    if (std::find(built.begin(), built.end(), service) != built.end()) steps.push_back(step);
  }
  return steps;
}

TEST_F(AssistantRuntimeTest, DisposeFollowsTheFixedOrderAndRemovesTheLifecycleHandler) {
  hostAnswersReady();
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  awaitTask(runtime->initialize());
  awaitTask(runtime->dispose());
  EXPECT_EQ(runtime->disposeOrder(), disposeStepsOf(runtime->creationOrder()));
  std::optional<channels::MethodResponse> response;
  hostLifecycle.invokeMethod("terminate", {}, [&](channels::MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, channels::MethodResponse::Kind::kMissingHandler);
}

}  // namespace
}  // namespace velmora
