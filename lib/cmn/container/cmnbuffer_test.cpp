// The growable byte buffer: growth steps, appends, failed reservations and the no-zero flag.
#include "cmn/container/cmnbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(CmnBufferTest, GrowthSteps) {
  CmnBuffer b{};
  ASSERT_NE(CmnBufferReserve(&b, 100), nullptr);
  EXPECT_EQ(b.capacity, 100u);
  ASSERT_NE(CmnBufferReserve(&b, 150), nullptr);
  EXPECT_EQ(b.capacity, 200u);  // doubling
  ASSERT_NE(CmnBufferReserve(&b, 150), nullptr);
  EXPECT_EQ(b.capacity, 200u);
  CmnBufferFree(&b);

  CmnBuffer s{};
  s.step = 64;
  ASSERT_NE(CmnBufferReserve(&s, 128), nullptr);
  EXPECT_EQ(s.capacity, 192u);  // next multiple of the step above n
  CmnBufferFree(&s);

  CmnBuffer big{};
  ASSERT_NE(CmnBufferReserve(&big, 12u << 20), nullptr);
  ASSERT_NE(CmnBufferReserve(&big, (12u << 20) + 1), nullptr);
  EXPECT_EQ(big.capacity, 13u << 20);
  EXPECT_EQ(big.data[big.capacity], 0);
  CmnBufferFree(&big);
  EXPECT_EQ(big.data, nullptr);
  EXPECT_EQ(big.capacity, 0u);
  EXPECT_EQ(CmnBufferReserve(nullptr, 1), nullptr);
}

TEST(CmnBufferTest, AppendTailAndSet) {
  CmnBuffer b{};
  EXPECT_EQ(CmnBufferAppend(&b, "hello", 5), b.data);
  EXPECT_STREQ(b.data, "hello");  // NUL-terminated by the zeroed space
  char* tail = CmnBufferTail(&b, 3);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail, b.data + 5);
  memcpy(tail, " wo", 3);
  b.used += 3;
  CmnBufferAppend(&b, nullptr, 2);  // room without copying
  EXPECT_EQ(b.used, 10u);
  CmnBufferAppend(&b, "rld", 0);
  EXPECT_EQ(b.used, 10u);

  uint64_t used = b.used;
  EXPECT_NE(CmnBufferSet(&b, b.data, 4), nullptr);  // own data, not above used: nothing happens
  EXPECT_EQ(b.used, used);

  CmnBufferSet(&b, "abc", 3);
  EXPECT_EQ(b.used, 3u);
  EXPECT_STREQ(b.data, "abc");     // the old tail is cleared, the text stays terminated
  CmnBufferAppend(&b, b.data, 3);  // bytes of the buffer itself, also when it moves
  CmnBufferAppend(&b, b.data, 6);
  EXPECT_STREQ(b.data, "abcabcabcabc");

  b.readPosition = 7;
  EXPECT_EQ(CmnBufferSetUsed(&b, 2), 12u);
  EXPECT_EQ(b.readPosition, 0u);
  EXPECT_STREQ(b.data, "ab");
  CmnBufferFree(&b);
}

TEST(CmnBufferTest, FailedReservationLeavesTheBufferUnchanged) {
  CmnBuffer b{};
  CmnBufferAppend(&b, "keep", 4);
  CmnBuffer before = b;
  EXPECT_EQ(CmnBufferAppend(&b, "x", UINT64_MAX - 2), nullptr);
  EXPECT_EQ(CmnBufferTail(&b, UINT64_MAX), nullptr);
  EXPECT_EQ(CmnBufferReserve(&b, UINT64_MAX), nullptr);
  EXPECT_EQ(CmnBufferSet(&b, "x", UINT64_MAX), nullptr);
  EXPECT_EQ(CmnBufferSetUsed(&b, UINT64_MAX), 4u);
  EXPECT_EQ(b.data, before.data);
  EXPECT_EQ(b.capacity, before.capacity);
  EXPECT_EQ(b.used, before.used);
  EXPECT_STREQ(b.data, "keep");
  CmnBufferFree(&b);
}

TEST(CmnBufferTest, NoZeroFlagLeavesNewSpaceAlone) {
  CmnBuffer b{};
  b.flags = CMN_BUFFER_NOZERO;
  CmnBufferAppend(&b, "abc", 3);
  b.data[b.used] = 'x';
  CmnBufferSet(&b, "z", 1);
  EXPECT_EQ(b.data[1], 'b');  // not cleared
  CmnBufferFree(&b);
}

}  // namespace
