#include "quilt_window.h"

#include <gtest/gtest.h>

#include "channels/method_channel.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::spinUntil;

class RecordingTitleBar : public TitleBarTheme {
 public:
  std::vector<bool> applied;
  bool refuse = false;
  bool userDark = false;
  bool apply(QWindow&, bool dark) override {
    if (refuse) return false;
    applied.push_back(dark);
    return true;
  }
  bool userPrefersDark() const override { return userDark; }
};

class QuiltWindowTest : public ::testing::Test {
 protected:
  QuiltWindowTest() {
    auto titleBar = std::make_unique<RecordingTitleBar>();
    bar = titleBar.get();
    window = std::make_unique<QuiltWindow>(EngineProject{}, std::move(titleBar), nullptr);
    EXPECT_TRUE(window->create("velmora_desktop_assistant", QPoint(10, 10), QSize(1280, 720)));
    appearance =
        std::make_unique<channels::MethodChannel>(window->messenger(), "com.velmora.desktop/window_appearance");
    lifecycle = std::make_unique<channels::MethodChannel>(window->messenger(), "com.velmora.desktop/lifecycle");
  }

  MethodResponse call(channels::MethodChannel& channel, const std::string& method,
                      const EncodableValue& arguments = {}) {
    std::optional<MethodResponse> response;
    channel.invokeMethod(method, arguments, [&](MethodResponse r) { response = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse{});
  }

  RecordingTitleBar* bar = nullptr;
  std::unique_ptr<QuiltWindow> window;
  std::unique_ptr<channels::MethodChannel> appearance;
  std::unique_ptr<channels::MethodChannel> lifecycle;
};

TEST_F(QuiltWindowTest, ComponentsAreCreatedInOrder) {
  EXPECT_EQ(window->creationOrder(),
            (std::vector<std::string>{"view", "lifecycle", "session_notifications", "remote_permissions",
                                      "native_rtc_service", "prelogin_heartbeat", "window_appearance", "tray",
                                      "media_preview", "file_thumbnail", "file_drag", "show_after_content"}));
  EXPECT_FALSE(window->isVisible());                  // nothing to show before the app's content
  EXPECT_EQ(bar->applied, std::vector<bool>{false});  // the user's (light) theme at creation
}

TEST_F(QuiltWindowTest, SetDarkForcesTheTitleBarAndOutlivesThemeChanges) {
  struct Case {
    const char* name;
    EncodableValue argument;
    MethodResponse::Kind kind;
    const char* code;
  };
  std::vector<Case> cases = {
      {"true", EncodableValue(true), MethodResponse::Kind::kSuccess, ""},
      {"false", EncodableValue(false), MethodResponse::Kind::kSuccess, ""},
      {"string", EncodableValue("dark"), MethodResponse::Kind::kError, "invalid_brightness"},
      {"integer", EncodableValue(int32_t{1}), MethodResponse::Kind::kError, "invalid_brightness"},
      {"null", EncodableValue(), MethodResponse::Kind::kError, "invalid_brightness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*appearance, "setDark", c.argument);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error.code, c.code);
    if (c.kind == MethodResponse::Kind::kError) {
      EXPECT_EQ(r.error.message, std::optional<std::string>("Expected a boolean"));
    }
  }
  // The invalid calls changed nothing: the last valid one (false) stands.
  EXPECT_EQ(bar->applied, (std::vector<bool>{false, true, false}));
  call(*appearance, "setDark", EncodableValue(true));
  bar->userDark = false;
  window->updateTheme();  // the desktop's theme changed: the forced value wins
  EXPECT_EQ(bar->applied.back(), true);

  bar->refuse = true;
  auto refused = call(*appearance, "setDark", EncodableValue(false));
  EXPECT_EQ(refused.error.code, "dwm_unavailable");
  EXPECT_EQ(refused.error.message, std::optional<std::string>("DWM title-bar appearance is unavailable"));
}

TEST_F(QuiltWindowTest, UnknownMethodsAreNotImplemented) {
  EncodableValue region(channels::EncodableMap{{EncodableValue("name"), EncodableValue("title")}});
  EXPECT_EQ(call(*appearance, "setDragRegion", region).kind, MethodResponse::Kind::kNotImplemented);
  EXPECT_EQ(call(*appearance, "setdark", EncodableValue(true)).kind, MethodResponse::Kind::kNotImplemented);
  for (int i = 0; i < 2; ++i) {
    auto ready = call(*lifecycle, "ready", EncodableValue("anything"));
    EXPECT_EQ(ready.kind, MethodResponse::Kind::kSuccess);
    EXPECT_TRUE(ready.value.isNull());
  }
  EXPECT_EQ(call(*lifecycle, "initialized").kind, MethodResponse::Kind::kNotImplemented);
  channels::MethodChannel updates(window->messenger(), "com.velmora.desktop/updates");
  EXPECT_EQ(call(updates, "check").kind, MethodResponse::Kind::kMissingHandler);
}

TEST_F(QuiltWindowTest, CloseHidesWhileATrayOffersTheWayBack) {
  window->tray().setAvailabilityProbe([] { return true; });
  window->show();
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  window->close();
  ASSERT_TRUE(spinUntil([&] { return !window->isVisible(); }));
  EXPECT_FALSE(window->quitting());
  window->showMinimized();
  window->tray().choose(MenuAction::open);
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);

  bool destroyed = false;
  QObject::connect(window.get(), &QuiltWindow::destroyed_, [&] { destroyed = true; });
  window->tray().choose(MenuAction::exit);
  window->requestQuit();  // a second request posts nothing
  EXPECT_EQ(window->closeRequestsPosted(), 1);
  ASSERT_TRUE(spinUntil([&] { return destroyed; }));
  EXPECT_FALSE(window->isVisible());
  // The channels are gone with the window.
  EXPECT_EQ(call(*lifecycle, "ready").kind, MethodResponse::Kind::kMissingHandler);
}

TEST_F(QuiltWindowTest, WithoutATrayClosingEndsTheProgram) {
  window->tray().setAvailabilityProbe([] { return false; });
  bool destroyed = false;
  QObject::connect(window.get(), &QuiltWindow::destroyed_, [&] { destroyed = true; });
  window->show();
  window->close();
  ASSERT_TRUE(spinUntil([&] { return destroyed; }));
  EXPECT_TRUE(window->quitting());
}

TEST(CommandLineArguments, InvalidUtf8BecomesEmptyInPlace) {
  std::string a0 = "velmora_desktop_assistant", a1 = "--x", a2 = "\xED\xA0\x80", a3 = "中文";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  EXPECT_EQ(commandLineArguments(4, argv), (std::vector<std::string>{"--x", "", "中文"}));
}

}  // namespace
}  // namespace velmora::host
