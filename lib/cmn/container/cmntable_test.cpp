// Id and name tables of the cmntable family.
#include "cmn/container/tbl.h"

#include <gtest/gtest.h>

namespace {

TEST(CmnTable, IdTableFind) {
  const CmnIdTableRow table[] = {{3, 30}, {5, 50}, {3, 31}, {-1, 99}};
  EXPECT_EQ(30, CmnIdTableFind(table, 3));
  EXPECT_EQ(50, CmnIdTableFind(table, 5));
  EXPECT_EQ(99, CmnIdTableFind(table, 4));
  EXPECT_EQ(0, CmnIdTableFind(nullptr, 3));
}

TEST(CmnTable, NameTableFind) {
  const CmnNameTableRow table[] = {{"Alpha", 1}, {nullptr, 7}, {"beta", 2}, {"Gamma", -1}};
  EXPECT_EQ(1, CmnNameTableFind(table, "alpha"));
  EXPECT_EQ(2, CmnNameTableFind(table, "BETA"));
  EXPECT_EQ(-1, CmnNameTableFind(table, "gamma"));  // the end row is never a match
  EXPECT_EQ(-1, CmnNameTableFind(table, "delta"));
  EXPECT_EQ(-1, CmnNameTableFind(table, nullptr));
  EXPECT_EQ(-1, CmnNameTableFind(nullptr, "alpha"));
}

}  // namespace
