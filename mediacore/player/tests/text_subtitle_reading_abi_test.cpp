// Placeholder until its cases land.
#include <gtest/gtest.h>

namespace text_subtitle_reading_abi_test_cases {
TEST(text_subtitle_reading_abi_test_placeholder, Builds) { SUCCEED(); }
}  // namespace text_subtitle_reading_abi_test_cases
