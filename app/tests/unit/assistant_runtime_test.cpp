#include "application/assistant_runtime.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "data/preferences_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;

class AssistantRuntimeTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  std::unique_ptr<PreferencesStore> prefs =
      PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  channels::MethodChannel hostLifecycle{messenger.hostSide(), "com.velmora.desktop/lifecycle"};
  std::vector<std::string> hostSaw;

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
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide());
  EXPECT_EQ(runtime->creationOrder(),
            (std::vector<std::string>{"DesktopLifecycleController", "DesktopLifecycleBridge"}));
  EXPECT_FALSE(runtime->lifecycle().started());
  // No handler is active before initialize: the host's events find nobody.
  std::optional<channels::MethodResponse> response;
  hostLifecycle.invokeMethod("suspend", {},
                             [&](channels::MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, channels::MethodResponse::Kind::kMissingHandler);
}

TEST_F(AssistantRuntimeTest, InitializeSaysReadyThenInitialized) {
  hostAnswersReady();
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide());
  awaitTask(runtime->initialize());
  EXPECT_EQ(hostSaw, (std::vector<std::string>{"ready", "initialized"}));
  EXPECT_TRUE(runtime->lifecycle().started());
}

TEST_F(AssistantRuntimeTest, HostWithoutLifecycleHandlerStillStarts) {
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide());
  EXPECT_NO_THROW(awaitTask(runtime->initialize()));
}

TEST_F(AssistantRuntimeTest, DisposeRemovesTheLifecycleHandler) {
  hostAnswersReady();
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide());
  awaitTask(runtime->initialize());
  awaitTask(runtime->dispose());
  EXPECT_EQ(runtime->disposeOrder(), (std::vector<std::string>{"DesktopLifecycleBridge"}));
  std::optional<channels::MethodResponse> response;
  hostLifecycle.invokeMethod("terminate", {},
                             [&](channels::MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, channels::MethodResponse::Kind::kMissingHandler);
}

}  // namespace
}  // namespace velmora
