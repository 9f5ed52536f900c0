// Arithmetic of the transfer counters shared by both sides: adding to a pair, rounding up, fractions and throughput.
#include "shared/profcalc.h"

#include <gtest/gtest.h>

namespace {

// Checks the pair arithmetic on a table of before and after values, rounding each sum it has just
// made, and the floating-point helpers on values that binary fractions hold exactly.
TEST(ProfCalc, AddingKeepsWholeKiBAndARemainder) {
  struct Case {
    int64_t kb, rest, bytes;
    int64_t kbAfter, restAfter, rounded;
  };
  // The rows sit around the carry: 1000 + 47 = 1047 adds one KiB and leaves 23, so {5, 1000}
  // becomes {6, 23}, which rounds up to 7.
  const Case cases[] = {
      {0, 0, 1023, 0, 1023, 1}, {0, 1023, 1, 1, 0, 1}, {0, 0, 1024, 1, 0, 1}, {0, 0, 1025, 1, 1, 2},
      {5, 1000, 24, 6, 0, 6},   {5, 1000, 47, 6, 23, 7}, {0, 0, 0, 0, 0, 0},   {0, 0, 3072, 3, 0, 3},
  };
  for (const Case& c : cases) {
    int64_t kb = c.kb, rest = c.rest;
    ProfPairAdd(&kb, &rest, c.bytes);
    EXPECT_EQ(kb, c.kbAfter) << c.kb << "+" << c.rest << "+" << c.bytes;
    EXPECT_EQ(rest, c.restAfter) << c.kb << "+" << c.rest << "+" << c.bytes;
    EXPECT_EQ(ProfPairKB(kb, rest), c.rounded);
  }
}

TEST(ProfCalc, FractionsAndThroughput) {
  EXPECT_DOUBLE_EQ(ProfPairKBf(0, 1), 1.0 / 1024);
  EXPECT_DOUBLE_EQ(ProfPairKBf(3, 512), 3.5);
  EXPECT_DOUBLE_EQ(ProfPairMBPerSec(2048.0, 0), 2.0);
  EXPECT_DOUBLE_EQ(ProfPairMBPerSec(2048.0, 4), 0.5);
  EXPECT_DOUBLE_EQ(ProfPairMBPerSec(2048.0, -1), 2.0);
}

}  // namespace
