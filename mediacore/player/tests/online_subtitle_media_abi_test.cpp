// Placeholder until its cases land.
#include <gtest/gtest.h>

namespace online_subtitle_media_abi_test_cases {
TEST(online_subtitle_media_abi_test_placeholder, Builds) { SUCCEED(); }
}  // namespace online_subtitle_media_abi_test_cases
