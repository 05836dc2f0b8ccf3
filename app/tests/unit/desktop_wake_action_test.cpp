#include "presentation/remote_desktop/desktop_wake_action.h"

#include <gtest/gtest.h>

#include "presentation/appearance/assistant_ui_tokens.h"

namespace velmora {
namespace {

TEST(DesktopWakeActionLook, LabelAndEnabledByState) {
  struct Case {
    DesktopWakeState state;
    const char* label;
    bool enabled;
  };
  const Case cases[] = {
      {{}, "唤醒电脑", true},
      // The message does not hold the button back.
      {{"已发送唤醒请求", 0, false}, "唤醒电脑", true},
      {{"", 1, false}, "1 秒后可重试", false},
      {{"已发送唤醒请求", 30, false}, "30 秒后可重试", false},
      // Sending wins over a countdown.
      {{"", 0, true}, "正在发送…", false},
      {{"", 12, true}, "正在发送…", false},
  };
  for (const Case& c : cases) {
    const DesktopWakeActionLook look = DesktopWakeActionLook::of(c.state);
    EXPECT_EQ(look.label, QString::fromUtf8(c.label)) << c.label;
    EXPECT_EQ(look.enabled, c.enabled) << c.label;
  }
}

// The screens hand the state over as a map; what they leave out reads as no wake.
TEST(DesktopWakeActionLook, TheThemeReadsTheStateMap) {
  AssistantUiTokens theme;
  const DesktopWakeState counting{"已发送唤醒请求", 5, false};
  EXPECT_EQ(desktopWakeStateFrom(desktopWakeStateMap(counting)), counting);
  EXPECT_EQ(theme.wakeAction(desktopWakeStateMap(counting)),
            (QVariantMap{{"label", QStringLiteral("5 秒后可重试")}, {"enabled", false}}));
  EXPECT_EQ(theme.wakeAction({}), (QVariantMap{{"label", QStringLiteral("唤醒电脑")}, {"enabled", true}}));
  // Numbers from a screen arrive as doubles.
  EXPECT_EQ(theme.wakeAction({{"seconds", 3.0}}).value("label").toString(), QStringLiteral("3 秒后可重试"));
}

}  // namespace
}  // namespace velmora
