// The viewer's environment contract.

#include "m1/viewer/viewer_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace {

using namespace m1::viewer;

TEST(ViewerSettings, AppIdIsProductionOnlyForTheExactValue) {
  EXPECT_EQ(choose_app_id("Orvane.DesktopAssistant.Prod"), "Orvane.DesktopAssistant.Prod");
  EXPECT_EQ(choose_app_id("Orvane.DesktopAssistant.Prodx"), "Orvane.DesktopAssistant.Dev");
  EXPECT_EQ(choose_app_id("Orvane.DesktopAssistant.Pro"), "Orvane.DesktopAssistant.Dev");
  EXPECT_EQ(choose_app_id(""), "Orvane.DesktopAssistant.Dev");
  EXPECT_EQ(choose_app_id(nullptr), "Orvane.DesktopAssistant.Dev");
}

TEST(ViewerSettings, TitleTakesNamesOfOneTo128Utf16Units) {
  const std::string a128(128, 'a');
  std::string used;
  EXPECT_EQ(window_title(a128.c_str(), &used), a128 + " — Velmora远程");
  EXPECT_EQ(used, a128);
  EXPECT_EQ(window_title((a128 + "b").c_str(), &used), "Velmora远程");
  EXPECT_EQ(used, "");
  // A character outside the basic plane takes two units: 126 + 2 fits, 127 + 2 does not.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(window_title((std::string(126, 'x') + emoji).c_str()), std::string(126, 'x') + emoji + " — Velmora远程");
  EXPECT_EQ(window_title((std::string(127, 'x') + emoji).c_str()), "Velmora远程");
  // 128 Chinese characters are 128 units (384 bytes).
  std::string han;
  for (int i = 0; i < 128; ++i) han += "远";
  EXPECT_EQ(window_title(han.c_str()), han + " — Velmora远程");
  EXPECT_EQ(window_title(""), "Velmora远程");
  EXPECT_EQ(window_title(nullptr), "Velmora远程");
  EXPECT_EQ(window_title("bad \xC0\xAF"), "Velmora远程");
}

TEST(ViewerSettings, AudioAndQualityAcceptOnlyExactValues) {
  struct Case {
    const char* audio;
    std::optional<bool> expected;
  } cases[] = {{"0", false},        {"1", true},        {"00", std::nullopt},
               {"2", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    if (c.audio)
      setenv("M1_VIEWER_AUDIO_ENABLED", c.audio, 1);
    else
      unsetenv("M1_VIEWER_AUDIO_ENABLED");
    EXPECT_EQ(read_viewer_settings().audio_enabled, c.expected) << (c.audio ? c.audio : "unset");
  }
  unsetenv("M1_VIEWER_AUDIO_ENABLED");
  for (auto [value, expected] : {std::pair{"low", "low"}, {"balanced", "balanced"}, {"best", ""}, {"Low", ""}}) {
    setenv("M1_VIEWER_INITIAL_QUALITY", value, 1);
    EXPECT_EQ(read_viewer_settings().initial_quality, expected) << value;
  }
  unsetenv("M1_VIEWER_INITIAL_QUALITY");
}

}  // namespace
