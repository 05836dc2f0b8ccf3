// Placeholder until its cases land.
#include <gtest/gtest.h>

namespace streaming_subtitles_test_cases {
TEST(streaming_subtitles_test_placeholder, Builds) { SUCCEED(); }
}  // namespace streaming_subtitles_test_cases
