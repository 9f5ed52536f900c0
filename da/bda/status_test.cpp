// Transfer statistics: the accumulators and derived values, the status message as the session manager receives it, the console lines, and a failed send.
#include "bda/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bda/bdatest.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/fakeclock.h"
#include "testsupport.h"

namespace {

class Status : public bt::Fixture {};

TEST_F(Status, Accumulators) {
  ProfAddTotal(1023);
  ProfAddTotal(1);
  EXPECT_EQ(prof.totalKB, 1);
  EXPECT_EQ(prof.totalRest, 0);
  EXPECT_EQ(ProfTotalKB(), 1);

  prof = ProfRec{};
  ProfAddTotal(1);
  EXPECT_EQ(prof.totalKB, 0);
  EXPECT_EQ(prof.totalRest, 1);
  EXPECT_EQ(ProfTotalKB(), 1);
  EXPECT_DOUBLE_EQ(ProfTotalKBf(), 1.0 / 1024);

  // Terabytes fit.
  prof = ProfRec{};
  for (int i = 0; i < 3; i++) ProfAddTotal(int64_t{5} << 40);
  ProfAddTotal(1536);
  EXPECT_EQ(prof.totalKB, (int64_t{15} << 30) + 1);
  EXPECT_EQ(prof.totalRest, 512);
  EXPECT_EQ(ProfTotalKB(), (int64_t{15} << 30) + 2);
  EXPECT_DOUBLE_EQ(ProfTotalKBf(), static_cast<double>((int64_t{15} << 30) + 1) + 0.5);
}

TEST_F(Status, TransferringMoreThanExpectedRaisesTheExpectedAmount) {
  ProfAddTotal(2048);
  ProfAddDone(2048);  // equal: nothing to raise
  EXPECT_EQ(prof.totalKB, 2);
  ProfAddDone(500);  // 2 KiB + 500: the KiB have not passed the total
  EXPECT_EQ(prof.totalKB, 2);
  EXPECT_EQ(prof.totalRest, 0);
  ProfAddDone(1000);  // 3 KiB + 476
  EXPECT_EQ(prof.doneKB, 3);
  EXPECT_EQ(prof.doneRest, 476);
  EXPECT_EQ(prof.totalKB, 3);
  EXPECT_EQ(prof.totalRest, 476);
  EXPECT_EQ(ProfDoneKB(), 4);
  EXPECT_DOUBLE_EQ(ProfDoneKBf(), 3 + 476.0 / 1024);
  // Without an expected amount (no catalogue pass) nothing is raised.
  prof = ProfRec{};
  ProfAddDone(10240);
  EXPECT_EQ(prof.doneKB, 10);
  EXPECT_EQ(prof.totalKB, 0);
}

TEST_F(Status, Throughput) {
  ProfAddDone(3 * 1048576);
  prof.elapsed = 0;
  EXPECT_DOUBLE_EQ(ProfMBPerSec(), 3.0);
  prof.elapsed = 2;
  EXPECT_DOUBLE_EQ(ProfMBPerSec(), 1.5);
}

TEST_F(Status, TheStatusAsTheSessionManagerReceivesIt) {
  zt::FakeClock clock(1700000123);
  prof.maxSeverity = 2;
  prof.warnings = 3;
  prof.errors = 4;
  prof.objCount = 500;
  prof.objDone = 77;
  prof.totalKB = (int64_t{5} << 32) + 7;  // above 2^32 KiB
  prof.totalRest = 1;
  prof.doneKB = 4096;
  std::vector<char> buffer(BDA_STATUS_MSG_SIZE);
  StrMsg msg{};
  ASSERT_EQ(BdaStatusBuild(&msg, buffer.data(), static_cast<int>(buffer.size())), 0);
  // The bytes that travel: the id and eight fields, each 64-bit value as its
  // low and high 32-bit halves.
  int size = StrMsgSendSizeL(&msg);
  std::string wire(buffer.data(), static_cast<size_t>(size));
  std::string expected = std::string("33") + '\0' + " 1700000123" + '\0' + " 2" + '\0' + " 3" + '\0' + " 4" + '\0' +
                         " 500" + '\0' + " 77" + '\0' + " 8 5" + '\0' + " 4096 0" + '\0' + '\0';
  EXPECT_EQ(wire, expected);
  // The peer reads each "low high" field back as one 64-bit value.
  StrMsg peer{};
  std::vector<char> received(wire.begin(), wire.end());
  ASSERT_EQ(StrParseInitL(&peer, received.data(), static_cast<int>(received.size())), MSG_BDASTATUS);
  int now = 0, severity = 0, warnings = 0, errors = 0, count = 0, done = 0;
  int64_t totalKB = 0, doneKB = 0;
  ASSERT_EQ(StrParseMessageL(&peer, "%d%d%d%d%d%d%O%O", &now, &severity, &warnings, &errors, &count, &done, &totalKB,
                             &doneKB),
            0);
  EXPECT_EQ(now, 1700000123);
  EXPECT_EQ(severity, 2);
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(count, 500);
  EXPECT_EQ(done, 77);
  EXPECT_EQ(totalKB, (int64_t{5} << 32) + 8);  // rounded up
  EXPECT_EQ(doneKB, 4096);
}

TEST_F(Status, AFailedSendIsClearedAndTheAgentGoesOn) {
  zt::FakeClock clock(1700000500);
  opt.ipcMode = 1;
  opt.profile = 1;
  // A marked error that a failed send leaves behind.
  ErhMark(3001, 0, "IpcSendData", ERH_SEV_MAJOR, "status_test", __LINE__);
  zt::ChildResult r = zt::RunInChild([] {
    BdaUpdateStatus();
    return ErhGetError() == 0 && prof.lastStatusTime == 1700000500 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");  // nothing printed in IPC mode
  BdaUpdateStatus();
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(prof.lastStatusTime, 1700000500);
}

// The progress has a place in IPC mode and, in console mode, only with
// -profile and without -log (the cases in which BdaUpdateStatus does
// something).
TEST_F(Status, TheProgressIsShownWhereItHasAPlace) {
  struct Case {
    int ipcMode, profile, log, shown;
  } cases[] = {{1, 0, 0, 1}, {1, 1, 1, 1}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 0}};
  for (const Case& c : cases) {
    opt.ipcMode = c.ipcMode;
    opt.profile = c.profile;
    opt.log = c.log;
    EXPECT_EQ(BdaStatusShown(), c.shown) << c.ipcMode << c.profile << c.log;
  }
  opt.ipcMode = opt.profile = opt.log = 0;
}

TEST_F(Status, ConsoleLines) {
  struct Case {
    int profile, log, hlink;
    const char* line;
    bool stampsTime;
  };
  const Case cases[] = {
      {1, 0, 0, "  time: 42 (sec), tot: 3 (kB)\r", false},
      {1, 0, 1, "  time: 42 (sec), tot: 10 (kB), done: 30 (%)\r", true},
      {0, 0, 1, "", false},
      {1, 1, 1, "", false},
  };
  for (const Case& c : cases) {
    zt::ChildResult r = zt::RunInChild([&] {
      zt::FakeClock clock(1700000042);
      opt.ipcMode = 0;
      opt.profile = c.profile;
      opt.log = c.log;
      opt.hlink = c.hlink;
      prof.startTime = 1700000000;
      prof.totalKB = 10;
      prof.doneKB = 3;
      prof.doneRest = 1000;
      BdaUpdateStatus();
      return prof.lastStatusTime == (c.stampsTime ? 1700000042 : 0) ? 0 : 1;
    });
    EXPECT_EQ(r.err, c.line) << c.profile << c.log << c.hlink;
    EXPECT_EQ(r.exitCode, 0) << c.profile << c.log << c.hlink;
  }
  // No expected amount: 0 percent.
  zt::ChildResult r = zt::RunInChild([] {
    zt::FakeClock clock(1700000001);
    opt.ipcMode = 0;
    opt.profile = 1;
    prof.startTime = 1700000000;
    prof.doneKB = 3;
    BdaUpdateStatus();
    return 0;
  });
  EXPECT_EQ(r.err, "  time: 1 (sec), tot: 0 (kB), done: 0 (%)\r");
}

}  // namespace
