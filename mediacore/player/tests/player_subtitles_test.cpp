// Placeholder until its cases land.
#include <gtest/gtest.h>

namespace player_subtitles_test_cases {
TEST(player_subtitles_test_placeholder, Builds) { SUCCEED(); }
}  // namespace player_subtitles_test_cases
