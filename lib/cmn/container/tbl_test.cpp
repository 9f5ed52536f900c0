// Lookups in the Tbl family of sentinel-ended tables.
#include "cmn/container/tbl.h"

#include <gtest/gtest.h>

namespace {

// Only the addresses matter: &endMark in an end row shows that a miss returned that row's pointer,
// not NULL.
const int a = 1, b = 2, endMark = 0;

// Ids 2 and 3 share value 20, so order decides; the end value 0 tells a fixed -1 from the end
// row's value.
const TblIdValue ids[] = {{1, 10}, {2, 20}, {3, 20}, {-1, 0}};
const TblIdPtr ptrs[] = {{1, &a}, {2, &b}, {-1, &endMark}};
const TblIdName names[] = {{5, "five"}, {6, "six"}, {-1, nullptr}};
const TblNameValue values[] = {{"a", &a}, {"b", &b}, {nullptr, &endMark}};
const TblKeyName keys[] = {{&a, "a"}, {&b, "b"}, {nullptr, nullptr}};

TEST(TblTest, Lookups) {
  EXPECT_EQ(TblIdToValue(ids, 2), 20);
  EXPECT_EQ(TblIdToValue(ids, 9), -1);
  EXPECT_EQ(TblValueToId(ids, 20), 2);  // the first entry
  EXPECT_EQ(TblValueToId(ids, 99), -1);
  EXPECT_EQ(TblIdToPtr(ptrs, 2), &b);
  EXPECT_EQ(TblIdToPtr(ptrs, 9), &endMark);
  EXPECT_EQ(TblNameToId(names, "six"), 6);
  EXPECT_EQ(TblNameToId(names, "seven"), -1);
  // NULL reads as "", which equals neither name, and the end row's NULL name is never compared.
  EXPECT_EQ(TblNameToId(names, nullptr), -1);
  EXPECT_EQ(TblNameToValue(values, "b"), &b);
  EXPECT_EQ(TblNameToValue(values, "z"), &endMark);
  EXPECT_EQ(TblNameToKey(keys, "a"), &a);
  EXPECT_EQ(TblNameToKey(keys, "z"), nullptr);
}

}  // namespace
