#include "application/appearance/assistant_appearance.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;

TEST(AssistantAppearanceStore, ReadsOnlyExactNames) {
  testing_support::TempDir dir;
  auto prefs = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  AssistantAppearanceStore store(*prefs);
  EXPECT_EQ(store.read(), ThemeMode::system);
  struct Case {
    const char* stored;
    ThemeMode mode;
  };
  for (const auto& c : std::vector<Case>{{"light", ThemeMode::light},
                                         {"dark", ThemeMode::dark},
                                         {"system", ThemeMode::system},
                                         {"Dark", ThemeMode::system},
                                         {" dark", ThemeMode::system},
                                         {"", ThemeMode::system}}) {
    prefs->setString(kThemeModeKey, c.stored);
    EXPECT_EQ(store.read(), c.mode) << c.stored;
  }
  EXPECT_TRUE(awaitTask(store.write(ThemeMode::dark)));
  EXPECT_EQ(prefs->getString(kThemeModeKey), std::optional<std::string>("dark"));
}

// A save callback the test finishes by hand.
struct ManualSave {
  std::vector<ThemeMode> calls;
  Completer<> gate;
  bool answer = true;
  bool throws = false;
  AssistantAppearanceController::SaveCallback callback() {
    return [this](ThemeMode mode) -> QCoro::Task<bool> {
      calls.push_back(mode);
      co_await gate;
      if (throws) throw std::runtime_error("disk gone");
      co_return answer;
    };
  }
};

TEST(AssistantAppearanceController, SuccessfulSaveKeepsTheNewMode) {
  ManualSave save;
  AssistantAppearanceController controller(ThemeMode::system, save.callback());
  QSignalSpy changed(&controller, &AssistantAppearanceController::changed);
  auto task = controller.select(ThemeMode::dark);
  EXPECT_EQ(controller.value(), ThemeMode::dark);  // shown at once
  EXPECT_TRUE(controller.saving());
  EXPECT_EQ(changed.count(), 1);
  // A second selection while saving is dropped, not queued.
  awaitTask(controller.select(ThemeMode::light));
  EXPECT_EQ(save.calls.size(), 1u);
  save.gate.complete();
  awaitTask(std::move(task));
  EXPECT_EQ(controller.value(), ThemeMode::dark);
  EXPECT_FALSE(controller.saving());
  EXPECT_FALSE(controller.saveFailed());
  EXPECT_EQ(changed.count(), 2);
  // Selecting the mode in use writes nothing and notifies nobody.
  awaitTask(controller.select(ThemeMode::dark));
  EXPECT_EQ(save.calls.size(), 1u);
  EXPECT_EQ(changed.count(), 2);
}

TEST(AssistantAppearanceController, FailedSaveFlipsBackAndShowsTheFailure) {
  for (bool throws : {false, true}) {
    ManualSave save;
    save.answer = false;
    save.throws = throws;
    AssistantAppearanceController controller(ThemeMode::light, save.callback());
    auto task = controller.select(ThemeMode::dark);
    EXPECT_EQ(controller.value(), ThemeMode::dark);
    save.gate.complete();
    awaitTask(std::move(task));
    EXPECT_EQ(controller.value(), ThemeMode::light) << throws;
    EXPECT_TRUE(controller.saveFailed());
    // The next selection clears the failure.
    save.throws = false;
    save.answer = true;
    awaitTask(controller.select(ThemeMode::system));
    EXPECT_FALSE(controller.saveFailed());
    EXPECT_EQ(controller.value(), ThemeMode::system);
  }
}

TEST(AssistantAppearanceController, DisposedControllerIgnoresSelections) {
  ManualSave save;
  save.gate.complete();
  AssistantAppearanceController controller(ThemeMode::light, save.callback());
  controller.dispose();
  awaitTask(controller.select(ThemeMode::dark));
  EXPECT_TRUE(save.calls.empty());
  EXPECT_EQ(controller.value(), ThemeMode::light);
}

TEST(WindowAppearanceBridge, IgnoresMissingSupportButNotOtherErrors) {
  struct Case {
    const char* name;
    std::function<void(channels::MethodResult&)> answer;
    bool fails;
  };
  std::vector<Case> cases = {
      {"success", [](channels::MethodResult& r) { r.success(); }, false},
      {"not implemented", [](channels::MethodResult& r) { r.notImplemented(); }, false},
      {"dwm unavailable",
       [](channels::MethodResult& r) { r.error("dwm_unavailable", "DWM title-bar appearance is unavailable"); }, false},
      {"invalid brightness", [](channels::MethodResult& r) { r.error("invalid_brightness", "Expected a boolean"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channels::InProcessMessenger messenger;
    channels::MethodChannel host(messenger.hostSide(), WindowAppearanceBridge::kChannel);
    std::vector<channels::EncodableValue> arguments;
    host.setMethodCallHandler([&](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
      EXPECT_EQ(call.method, "setDark");
      arguments.push_back(call.arguments);
      c.answer(*r);
    });
    WindowAppearanceBridge bridge(messenger.appSide());
    if (c.fails) {
      EXPECT_THROW(awaitTask(bridge.setDark(true)), channels::PlatformException);
    } else {
      EXPECT_NO_THROW(awaitTask(bridge.setDark(true)));
    }
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0], channels::EncodableValue(true));
  }
  // No host channel at all: nothing is reported.
  channels::InProcessMessenger lonely;
  WindowAppearanceBridge bridge(lonely.appSide());
  EXPECT_NO_THROW(awaitTask(bridge.setDark(false)));
}

}  // namespace
}  // namespace velmora
