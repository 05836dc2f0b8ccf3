// A program of the tests' entry point whose cases pass, fail or skip as its filter picks them:
// the entry point's own test runs it to see what ctest is told.
#include <gtest/gtest.h>

TEST(Probe, Runs) { SUCCEED(); }

TEST(Probe, Fails) { ADD_FAILURE() << "planted failure"; }

TEST(Probe, Skips) { GTEST_SKIP() << "needs\n  root"; }

TEST(Probe, SkipsWithoutReason) { GTEST_SKIP(); }

class BrokenSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ADD_FAILURE() << "planted set-up failure"; }
};

TEST_F(BrokenSetUp, First) {}
TEST_F(BrokenSetUp, Second) {}
