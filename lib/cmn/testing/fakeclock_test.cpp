// The simulated clock: the library's clocks read it, sleeps advance it at
// once, hooks run at their instant, the real entries come back afterwards.
#include "cmn/testing/fakeclock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "cmn/core/cmntime.h"
#include "cmn/testing/sysfault.h"

namespace {

TEST(FakeClock, TheLibrarysClocksReadSimulatedTime) {
  zt::FakeClock clock(1700000000);
  EXPECT_EQ(CmnNow(), 1700000000);
  EXPECT_EQ(CmnTime(), 1700000000);
  EXPECT_EQ(CmnGetTicks(), CmnTimeToTicks(1700000000));
  int64_t mono = CmnMonoMs();
  EXPECT_EQ(mono, 1000000);
  clock.AdvanceMs(1500);
  EXPECT_EQ(CmnNow(), 1700000001);
  EXPECT_EQ(CmnMonoMs(), mono + 1500);
  EXPECT_DOUBLE_EQ(CmnGetTimeSec(), 1700000001.5);
  clock.AdvanceMs(-10);  // time does not go back
  EXPECT_EQ(clock.ElapsedMs(), 1500);
  // A CPU clock is read for real.
  struct timespec ts;
  EXPECT_EQ(cmnSys.clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts), 0);
}

TEST(FakeClock, SleepsAdvanceTimeWithoutSleeping) {
  auto start = std::chrono::steady_clock::now();
  zt::FakeClock clock;
  CmnSleepMs(3600 * 1000);
  CmnSleepStep(1);
  CmnSleepMs(0);  // no sleep at all
  EXPECT_EQ(clock.SleptMs(), 3601000);
  EXPECT_EQ(clock.Sleeps(), 2);
  EXPECT_EQ(clock.ElapsedMs(), 3601000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A bad request fails as the real call does.
  struct timespec bad = {0, 1000000000L};
  errno = 0;
  EXPECT_EQ(cmnSys.nanosleep(&bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(FakeClock, ATimeOutComesAfterItsSimulatedSeconds) {
  zt::FakeClock clock;
  time_t start = CmnNow();
  int rounds = 0;
  while (!CmnTimedOut(start, 5, 1000)) rounds++;
  EXPECT_EQ(rounds, 4);  // timed out on the fifth pause
  EXPECT_EQ(clock.SleptMs(), 5000);
}

TEST(FakeClock, HooksRunAtTheirInstantInOrder) {
  zt::FakeClock clock;
  std::vector<int64_t> seen;
  clock.At(2500, [&] { seen.push_back(clock.ElapsedMs()); });
  clock.At(700, [&] {
    seen.push_back(CmnMonoMs() - 1000000);
    clock.At(800, [&] { seen.push_back(clock.ElapsedMs()); });  // a hook may add one
  });
  clock.At(9000, [&] { seen.push_back(-1); });
  CmnSleepMs(1000);
  EXPECT_EQ(seen, (std::vector<int64_t>{700, 800}));
  EXPECT_EQ(clock.ElapsedMs(), 1000);  // the sleep still ends at its own end
  clock.AdvanceMs(2000);
  EXPECT_EQ(seen, (std::vector<int64_t>{700, 800, 2500}));
  clock.At(100, [&] { seen.push_back(clock.ElapsedMs()); });  // already past: on the next move
  clock.AdvanceMs(0);
  EXPECT_EQ(seen.back(), 3000);
}

TEST(FakeClock, TheRealEntriesComeBackAndFaultsCombine) {
  const CmnSysTable before = cmnSys;
  {
    zt::SysFaults faults;
    zt::FakeClock clock;
    CmnSleepMs(10);
    EXPECT_EQ(clock.SleptMs(), 10);
  }
  EXPECT_EQ(cmnSys.clock_gettime, before.clock_gettime);
  EXPECT_EQ(cmnSys.nanosleep, before.nanosleep);
  {
    zt::FakeClock clock;
    zt::SysFaults faults;
    CmnSleepMs(10);
    EXPECT_EQ(faults.Calls(CmnSysId::nanosleep), 1);
    EXPECT_EQ(clock.SleptMs(), 10);
  }
  EXPECT_EQ(cmnSys.clock_gettime, before.clock_gettime);
  EXPECT_EQ(cmnSys.nanosleep, before.nanosleep);
  EXPECT_GT(CmnNow(), 1700000000 + 3600);
}

// The three waits with simulated time-outs, each on the read end of a pipe.
struct WaitCall {
  const char* name;
  int (*wait)(int fd, int64_t timeoutMs);  // -1: no time-out; returns the call's result
};
const WaitCall kWaits[] = {
    {"poll",
     [](int fd, int64_t ms) {
       struct pollfd pf = {fd, POLLIN, 0};
       return cmnSys.poll(&pf, 1, (int)ms);
     }},
    {"ppoll",
     [](int fd, int64_t ms) {
       struct pollfd pf = {fd, POLLIN, 0};
       struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
       return cmnSys.ppoll(&pf, 1, ms < 0 ? nullptr : &ts, nullptr);
     }},
    {"select",
     [](int fd, int64_t ms) {
       fd_set in;
       FD_ZERO(&in);
       FD_SET(fd, &in);
       struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)(ms % 1000) * 1000};
       int r = cmnSys.select(fd + 1, &in, nullptr, nullptr, ms < 0 ? nullptr : &tv);
       return r > 0 && !FD_ISSET(fd, &in) ? -9 : r;
     }},
};

TEST(FakeClock, SimulatedWaitsTimeOutWithoutWaiting) {
  for (const WaitCall& w : kWaits) {
    SCOPED_TRACE(w.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto start = std::chrono::steady_clock::now();
    {
      zt::FakeClock clock;
      clock.SimulateWaits(20, 2000);
      // Nothing comes: the time-out passes in simulated time.
      EXPECT_EQ(w.wait(fds[0], 60000), 0);
      EXPECT_EQ(clock.ElapsedMs(), 60000);
      // Something that is there is seen at once.
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      EXPECT_EQ(w.wait(fds[0], 60000), 1);
      EXPECT_EQ(clock.ElapsedMs(), 60000);
      char c;
      ASSERT_EQ(read(fds[0], &c, 1), 1);
      // A hook that writes ends the wait at its instant, also one without time-out.
      clock.At(61500, [&] { EXPECT_EQ(write(fds[1], "y", 1), 1); });
      EXPECT_EQ(w.wait(fds[0], 5000), 1);
      EXPECT_EQ(clock.ElapsedMs(), 61500);
      ASSERT_EQ(read(fds[0], &c, 1), 1);
      clock.At(70000, [&] { EXPECT_EQ(write(fds[1], "z", 1), 1); });
      EXPECT_EQ(w.wait(fds[0], -1), 1);
      EXPECT_EQ(clock.ElapsedMs(), 70000);
      ASSERT_EQ(read(fds[0], &c, 1), 1);
      // A hook after the time-out does not run within this wait.
      clock.At(90000, [&] { EXPECT_EQ(write(fds[1], "w", 1), 1); });
      EXPECT_EQ(w.wait(fds[0], 10000), 0);
      EXPECT_EQ(clock.ElapsedMs(), 80000);
    }
    EXPECT_EQ(cmnSys.poll, CmnSysDefaults().poll);
    EXPECT_EQ(cmnSys.ppoll, CmnSysDefaults().ppoll);
    EXPECT_EQ(cmnSys.select, CmnSysDefaults().select);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
