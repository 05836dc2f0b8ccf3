#include "presentation/appearance/assistant_ui_tokens.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TransferBytes, UnitsFollowThresholdsNotRoundedValues) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {1073741823, "1024.0 MB"},
                                         {1073741824, "1.0 GB"},
                                         {int64_t{5} << 40, "5120.0 GB"},
                                         {-5, "-5 B"}}) {
    EXPECT_EQ(transferBytes(c.bytes), c.text) << c.bytes;
  }
}

TEST(AssistantPalette, RolesAndDerivedRoles) {
  const auto& light = AssistantPalette::light();
  const auto& dark = AssistantPalette::darkPalette();
  EXPECT_EQ(light.scheme.primary.rgba(), 0xFF2563EBu);
  EXPECT_EQ(dark.scheme.primary.rgba(), 0xFF3B82F6u);
  EXPECT_EQ(light.canvas.rgba(), 0xFFFAFBFCu);
  EXPECT_EQ(dark.canvas.rgba(), 0xFF0E1117u);
  EXPECT_EQ(light.scheme.outlineVariant.rgba(), 0x140F172Au);
  EXPECT_EQ(light.outlineRole(), light.scheme.outlineVariant);
  EXPECT_EQ(dark.muted(), dark.scheme.surfaceContainerHighest);
  EXPECT_NEAR(light.activeTint().alphaF(), 0.10, 0.01);
  EXPECT_NEAR(dark.activeOutline().alphaF(), 0.55, 0.01);
  EXPECT_EQ(dark.onActiveTint().rgba(), 0xFF93C5FDu);
  EXPECT_EQ(&AssistantPalette::of(true), &dark);

  // Without a palette to blend with, lerp returns the palette unchanged.
  EXPECT_EQ(light.lerp(nullptr, 0.5).canvas, light.canvas);
  auto half = light.lerp(&dark, 0.5);
  EXPECT_NEAR(half.canvas.redF(), (light.canvas.redF() + dark.canvas.redF()) / 2, 0.01);
  EXPECT_EQ(light.lerp(&dark, 1.0).scheme.surface.rgb(), dark.scheme.surface.rgb());
}

TEST(AssistantDeviceIcon, WindowsGetsTheWindowIcon) {
  EXPECT_STREQ(assistantDeviceIcon("windows"), "window");
  EXPECT_STREQ(assistantDeviceIcon("macos"), "laptop");
  EXPECT_STREQ(assistantDeviceIcon("Windows"), "laptop");
}

}  // namespace
}  // namespace velmora
