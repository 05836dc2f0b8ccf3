// The entry point of test programs without one of their own.
#include <gtest/gtest.h>

#include "run_all_tests.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return testing_support::runAllTests();
}
