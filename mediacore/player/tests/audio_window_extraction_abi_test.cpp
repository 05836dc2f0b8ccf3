// Placeholder until its cases land.
#include <gtest/gtest.h>

namespace audio_window_extraction_abi_test_cases {
TEST(audio_window_extraction_abi_test_placeholder, Builds) { SUCCEED(); }
}  // namespace audio_window_extraction_abi_test_cases
