// The network-load fraction from the caller and the environment, and the
// pause of the throttle on the simulated clock.
#include "ipc/ipcload.h"

#include <cstdlib>

#include "cmn/testing/fakeclock.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

class NetLoad : public ipt::IpcFixture {
 protected:
  void TearDown() override {
    unsetenv("ZR4IPCNETLOAD");
    unsetenv("ZR4IPCNETLOADMAX");
    // The line speed belongs to the process and not to the context, so a test's change would
    // outlast its instance. 100 is the default.
    IpcGetGlobal()->netBandwidth = 100;
    ipt::IpcFixture::TearDown();
  }
};

TEST_F(NetLoad, TheFractionComesFromTheCallerOrTheEnvironment) {
  struct Case {
    double given;
    const char* load;     // ZR4IPCNETLOAD
    const char* loadMax;  // ZR4IPCNETLOADMAX
    int result;
    double fraction;  // after the call, starting from 0.7
  } cases[] = {
      {0.25, "80", nullptr, 0, 0.8},  {1.5, nullptr, nullptr, -1, 0.7}, {0.0, nullptr, "50", 0, 0.5},
      {0.0, "30", nullptr, -1, 0.7},  {0.25, nullptr, "50", 0, 0.25},   {0.3, "101", nullptr, 0, 0.3},
      {0.3, "0", nullptr, 0, 0.3},    {1.0, nullptr, nullptr, 0, 1.0},  {-0.5, nullptr, nullptr, -1, 0.7},
      {2.0, "100", nullptr, 0, 1.0},
  };
  for (const Case& c : cases) {
    // No case sets 0.7 itself, so finding it afterwards proves that a refused call kept the old
    // fraction.
    inst_->netLoad = 0.7;
    if (c.load != nullptr) setenv("ZR4IPCNETLOAD", c.load, 1);
    if (c.loadMax != nullptr) setenv("ZR4IPCNETLOADMAX", c.loadMax, 1);
    EXPECT_EQ(IpcSetMaxNetLoad(c.given), c.result) << c.given;
    EXPECT_DOUBLE_EQ(inst_->netLoad, c.fraction) << c.given;
    // Both variables are removed after each case, because a null entry in the next one means "not
    // set".
    unsetenv("ZR4IPCNETLOAD");
    unsetenv("ZR4IPCNETLOADMAX");
  }
  IpcTerminate();
  // The environment is empty and 0.5 is a valid fraction, so the failure can only come from the
  // missing instance.
  EXPECT_EQ(IpcSetMaxNetLoad(0.5), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
}

TEST(NetLoadStart, IpcInitTakesTheMaximumFromTheEnvironment) {
  auto r = ipt::Traced([] {
    setenv("ZR4IPCNETLOADMAX", "40", 1);
    ASSERT_EQ(IpcInit(0), 0);
    EXPECT_DOUBLE_EQ(IpcPeekInstance()->netLoad, 0.4);
    IpcTerminate();
    setenv("ZR4IPCNETLOADMAX", "101", 1);
    ASSERT_EQ(IpcInit(0), 0);
    // 101 lies outside 1..100, so the fraction keeps its starting value of 1.0 and IpcInit still
    // succeeds.
    EXPECT_DOUBLE_EQ(IpcPeekInstance()->netLoad, 1.0);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(NetLoad, OneMebibyteAtHalfTheLoadPausesATenthOfASecond) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  inst_->netLoad = 0.5;
  {
    zt::FakeClock clock;
    // At 10485760 bytes per second 1 MiB takes 0.1 s, and 1/0.5 - 1 = 1 leaves that time as it is.
    IpcDecreaseLoad(e->handle, 1 << 20);
    EXPECT_EQ(clock.ElapsedNs(), 100000000);
    EXPECT_EQ(clock.Sleeps(), 1);
  }
  {
    // A quarter of the line: three times as long as the transfer would take.
    inst_->netLoad = 0.25;
    zt::FakeClock clock;
    IpcDecreaseLoad(e->handle, 1 << 20);
    EXPECT_EQ(clock.ElapsedNs(), 300000000);
  }
  {
    // 100 bytes at half the load: 9.5 microseconds, kept to the microsecond.
    inst_->netLoad = 0.5;
    zt::FakeClock clock;
    IpcDecreaseLoad(e->handle, 100);
    // 100 / 10485760 s is 9.54 microseconds, which rounds to 10 and not down to 9.
    EXPECT_EQ(clock.ElapsedNs(), 10000);
  }
  close(peer);
}

TEST_F(NetLoad, NoPauseWithoutThrottleOnOtherKindsOrWithoutALineSpeed) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  ASSERT_NE(pipeEntry, nullptr);
  pipeEntry->type = IPC_TYPE_PIPE;
  zt::FakeClock clock;
  inst_->netLoad = 1.0;
  IpcDecreaseLoad(e->handle, 1 << 20);
  inst_->netLoad = 0.5;
  IpcDecreaseLoad(pipeEntry->handle, 1 << 20);
  // 99 is a handle that no entry has; it must neither pause nor mark an error.
  IpcDecreaseLoad(99, 1 << 20);
  for (int speed : {0, -5}) {
    IpcGetGlobal()->netBandwidth = speed;
    IpcDecreaseLoad(e->handle, 1 << 20);
  }
  EXPECT_EQ(clock.Sleeps(), 0);
  EXPECT_EQ(ErhGetError(), 0);
  IpcGetGlobal()->netBandwidth = 200;
  IpcDecreaseLoad(e->handle, 1 << 20);
  // Twice the default speed halves the pause of 0.1 s. The clock has run since before the calls
  // above, so the exact total also shows that they added nothing.
  EXPECT_EQ(clock.ElapsedNs(), 50000000);
  close(peer);
}

TEST_F(NetLoad, EveryWriteOfAPacketIsFollowedByItsPause) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  inst_->netLoad = 0.5;
  zt::FakeClock clock;
  zt::SysFaults faults;
  // The first write takes only 1000 of the 3000 bytes, so the packet needs a second write for the
  // other 2000.
  faults.Short(CmnSysId::write, 1000, 1, 1);
  std::string data(3000, 'p');
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, data.data(), 3000, 0), 3000);
  EXPECT_EQ(clock.Sleeps(), 2);
  // Each pause is rounded by itself: 95.4 becomes 95 and 190.7 becomes 191.
  EXPECT_EQ(clock.ElapsedNs() / 1000, 286);  // 3000 / 10485760 s, in microseconds (95 + 191)
  close(peer);
}

TEST(SleepTimeval, SleepsSecondsAndMicrosecondsThroughTheClock) {
  zt::FakeClock clock;
  IpcSleepTimeval(1, 250000);
  EXPECT_EQ(clock.ElapsedNs(), 1250000000);
  // More than a million microseconds is carried into the seconds: 1.5 s on top of the first 1.25 s
  // makes 2.75 s.
  IpcSleepTimeval(0, 1500000);
  EXPECT_EQ(clock.ElapsedNs(), 2750000000);
  IpcSleepTimeval(0, 0);
  // A negative part cancels the whole sleep, even beside a positive one; the count stays at the
  // two real sleeps.
  IpcSleepTimeval(-1, 5);
  EXPECT_EQ(clock.Sleeps(), 2);
}

}  // namespace
