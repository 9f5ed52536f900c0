// The 100-ns time base, time-outs and the local time in the context buffer.
#include "cmn/core/cmntime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"

namespace {

TEST(CmnTime, TicksAndSecondsConvert) {
  EXPECT_EQ(CmnTimeToTicks(0), 0u);
  EXPECT_EQ(CmnTicksToTime(0), 0);
  EXPECT_EQ(CmnTimeToTicks(1), 116444736010000000ULL);
  EXPECT_EQ(CmnTicksToTime(CmnTimeToTicks(1700000000)), 1700000000);
  // 2100-01-01 does not fit in 32 signed bits of seconds.
  EXPECT_EQ(CmnTicksToTime(CmnTimeToTicks(4102444800LL)), -1);
}

// time() reads the kernel's coarse clock, which can lag the precise one by a
// tick across a second's edge; the ticks come from the precise clock.
static time_t PreciseNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(CmnTime, NowInTicksMatchesTheClock) {
  time_t before = PreciseNow();
  uint64_t ticks = CmnGetTicks();
  time_t after = PreciseNow();
  time_t seconds = CmnTicksToTime(ticks);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_GE(CmnGetTimeSec(), (double)before);
  EXPECT_GE(CmnTime(), (int32_t)before);
}

TEST(CmnTime, TimedOut) {
  time_t now = time(nullptr);
  EXPECT_EQ(CmnTimedOut(now, 0, 0), 1);
  EXPECT_EQ(CmnTimedOut(now, -5, 0), 1);
  EXPECT_EQ(CmnTimedOut(now - 10, 5, 0), 1);
  EXPECT_EQ(CmnTimedOut(now, 3600, 1), 0);
}

TEST(CmnTime, LocalTimeIsTheContextsBuffer) {
  time_t t = 1700000000;
  struct tm expected;
  localtime_r(&t, &expected);
  struct tm* got = CmnLocalTime(t);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->tm_year, expected.tm_year);
  EXPECT_EQ(got->tm_yday, expected.tm_yday);
  EXPECT_EQ(got->tm_hour, expected.tm_hour);
  EXPECT_EQ(CmnLocalTime(0), got);  // one buffer, reused
}

// A nap that a signal cuts short is not resumed, unlike CmnSleepMs.
TEST(CmnTime, SleepOrSignalEndsAtTheSignal) {
  zt::SysTableGuard guard;
  static int calls;
  calls = 0;
  cmnSys.nanosleep = [](const struct timespec*, struct timespec* left) {
    calls++;
    if (left != nullptr) *left = {0, 500000000L};
    errno = EINTR;
    return -1;
  };
  errno = EDOM;
  CmnSleepOrSignalMs(1000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EDOM);
  CmnSleepOrSignalMs(0);
  EXPECT_EQ(calls, 1);
  // CmnSleepMs goes on for the time left after an interruption.
  cmnSys.nanosleep = [](const struct timespec*, struct timespec* left) {
    if (++calls > 3) return 0;
    if (left != nullptr) *left = {0, 1000};
    errno = EINTR;
    return -1;
  };
  calls = 0;
  CmnSleepMs(20);
  EXPECT_EQ(calls, 4);
}

}  // namespace
