// dvrs as a program.
#include <gtest/gtest.h>

TEST(Dvrs, Placeholder) {}
