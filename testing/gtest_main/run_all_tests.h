// The end of every test program's main(): runs the tests and tells ctest what they did.
#pragma once

namespace testing_support {

// RUN_ALL_TESTS(), but a run whose tests all skipped (at least one ran, none failed) exits with
// the skip code that the ctest entries know, so that ctest shows them as skipped rather than
// passed. When VELMORA_TEST_SKIPS names a file, each skipped test is appended to it as one line,
// "Suite.Test<TAB>reason", whatever the other tests did. Call after InitGoogleTest.
int runAllTests();

}  // namespace testing_support
