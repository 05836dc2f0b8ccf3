// Placeholder until its cases land.
#include <gtest/gtest.h>

namespace headless_media_abi_test_cases {
TEST(headless_media_abi_test_placeholder, Builds) { SUCCEED(); }
}  // namespace headless_media_abi_test_cases
