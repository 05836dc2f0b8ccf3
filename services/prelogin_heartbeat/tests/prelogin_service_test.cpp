#include <gtest/gtest.h>
TEST(PreloginService, Placeholder) {}
