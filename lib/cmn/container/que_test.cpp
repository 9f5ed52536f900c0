// Ring queues: capacity, putting in front and wrapping around.
#include "cmn/container/que.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

TEST(QueTest, HoldsExactlyItsCapacity) {
  CmnQueue q;
  ASSERT_EQ(QueInit(&q, 3), 1);
  EXPECT_EQ(q.slotCount, 4u);
  uint32_t v = 99;
  EXPECT_EQ(QueGet(&q, &v), 0);
  EXPECT_EQ(v, 99u);
  EXPECT_EQ(QuePut(&q, 1), 1);
  EXPECT_EQ(QuePut(&q, 2), 1);
  EXPECT_EQ(QuePut(&q, 3), 1);
  EXPECT_EQ(QuePut(&q, 4), 0);
  EXPECT_EQ(QuePutFront(&q, 4), 0);
  for (uint32_t expected : {1u, 2u, 3u}) {
    ASSERT_EQ(QueGet(&q, &v), 1);
    EXPECT_EQ(v, expected);
  }
  EXPECT_EQ(QueGet(&q, &v), 0);
  EXPECT_EQ(QueDump(&q), 1);
  QueFree(&q.slots);
  EXPECT_EQ(q.slots, nullptr);
  QueFree(&q.slots);
}

TEST(QueTest, PutFrontComesOutNext) {
  CmnQueue q;
  QueInit(&q, 3);
  uint32_t v = 0;
  EXPECT_EQ(QuePutFront(&q, 7), 1);  // into an empty queue
  ASSERT_EQ(QueGet(&q, &v), 1);
  EXPECT_EQ(v, 7u);
  QuePut(&q, 1);
  QuePut(&q, 2);
  EXPECT_EQ(QuePutFront(&q, 0), 1);
  EXPECT_EQ(QuePut(&q, 3), 0);  // full now
  for (uint32_t expected : {0u, 1u, 2u}) {
    ASSERT_EQ(QueGet(&q, &v), 1);
    EXPECT_EQ(v, expected);
  }
  QueFree(&q.slots);
}

// Against a reference deque, from every starting slot: the head and tail wrap
// around the end of the slots while puts, front puts and gets mix.
TEST(QueTest, WrapsAroundTheSlotsFromEveryPosition) {
  const uint32_t capacity = 4;
  for (uint32_t start = 0; start <= capacity; start++) {
    CmnQueue q;
    QueInit(&q, capacity);
    uint32_t v;
    for (uint32_t i = 0; i < start; i++) {  // move head and tail to `start`
      QuePut(&q, 0);
      QueGet(&q, &v);
    }
    ASSERT_EQ(q.head, start);
    std::deque<uint32_t> ref;
    uint32_t next = 1;
    for (int step = 0; step < 60; step++) {
      int op = (step * 7 + start) % 5;  // a fixed mix of operations
      if (op < 2) {
        bool fits = ref.size() < capacity;
        ASSERT_EQ(QuePut(&q, next), fits ? 1 : 0) << start << "/" << step;
        if (fits) ref.push_back(next);
        next++;
      } else if (op == 2) {
        bool fits = ref.size() < capacity;
        ASSERT_EQ(QuePutFront(&q, next), fits ? 1 : 0) << start << "/" << step;
        if (fits) ref.push_front(next);
        next++;
      } else {
        ASSERT_EQ(QueGet(&q, &v), ref.empty() ? 0 : 1) << start << "/" << step;
        if (!ref.empty()) {
          EXPECT_EQ(v, ref.front());
          ref.pop_front();
        }
      }
      ASSERT_LT(q.head, q.slotCount);
      ASSERT_LT(q.tail, q.slotCount);
    }
    while (!ref.empty()) {
      ASSERT_EQ(QueGet(&q, &v), 1);
      EXPECT_EQ(v, ref.front());
      ref.pop_front();
    }
    EXPECT_EQ(QueGet(&q, &v), 0);
    QueFree(&q.slots);
  }
}

TEST(QueTest, CapacityWithoutRoomForTheExtraSlotIsRefused) {
  CmnQueue q;
  EXPECT_EQ(QueInit(&q, UINT32_MAX), 0);
  EXPECT_EQ(QueInit(nullptr, 1), 0);
}

}  // namespace
