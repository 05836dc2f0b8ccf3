#include <gtest/gtest.h>

#include <QCoreApplication>

#include "run_all_tests.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return testing_support::runAllTests();
}
