// Restore statistics: the three amounts and their rounding, the test factor
// of replaced data, the status message as the session manager receives it,
// and the status in console mode.
#include "rda/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipc.h"
#include "rda/rdatest.h"
#include "testsupport.h"

namespace {

// The fixture zeroes prof and sets RsmIpcHandle to -1 before each test, so a test can add to an
// amount or set a single field without clearing the rest.
class Status : public rt::Fixture {};

TEST_F(Status, WrittenBytesRoundUpToKilobytes) {
  struct Case {
    int64_t bytes;
    int64_t kb;
  };
  // 1024 and 1025 are the edge: a full KiB leaves no remainder and counts 1, one byte more counts
  // 2. The record is cleared before each add because the amounts accumulate.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{1023, 1}, Case{1024, 1}, Case{1025, 2}, Case{2048, 2}}) {
    prof = RdaProfRec{};
    ProfAddDone(c.bytes);
    EXPECT_EQ(ProfDoneKB(), c.kb) << c.bytes;
    prof = RdaProfRec{};
    ProfAddTotal(c.bytes);
    EXPECT_EQ(ProfTotalKB(), c.kb) << c.bytes;
  }
  // Added in pieces, the remainders carry over.
  prof = RdaProfRec{};
  ProfAddDone(1000);
  ProfAddDone(1000);
  // 2000 bytes are 1 KiB and 976 over. Only the getters round, so the stored pair stays exact.
  EXPECT_EQ(prof.doneKB, 1);
  EXPECT_EQ(prof.doneRest, 976);
  EXPECT_DOUBLE_EQ(ProfDoneKBf(), 1 + 976.0 / 1024);
}

TEST_F(Status, WritingMoreThanExpectedLeavesTheExpectedAmount) {
  ProfAddTotal(2048);
  ProfAddDone(10240);
  // Writing 10 KiB against 2 expected must not lift the expected pair, nor reach the replaced one.
  EXPECT_EQ(ProfTotalKB(), 2);
  EXPECT_EQ(ProfDoneKB(), 10);
  EXPECT_EQ(ProfOverwriteKB(), 0);
}

TEST_F(Status, CopyingOnePairOntoTheOther) {
  ProfAddTotal(5000);
  ProfSetDoneToTotal();
  // 5000 = 4 * 1024 + 904. The 1000 bytes added next make the remainder 1904, which carries one
  // KiB and leaves 880, hence 5 and 880 below.
  EXPECT_EQ(prof.doneKB, 4);
  EXPECT_EQ(prof.doneRest, 904);
  ProfAddDone(1000);
  ProfSetTotalToDone();
  EXPECT_EQ(prof.totalKB, 5);
  EXPECT_EQ(prof.totalRest, 880);
}

TEST_F(Status, ThroughputOfTheWrittenAmount) {
  ProfAddDone(3 * 1048576);
  // With elapsed still 0 the result is the written MiB itself, not a division by zero.
  EXPECT_DOUBLE_EQ(ProfMBPerSec(), 3.0);
  prof.elapsed = 2;
  EXPECT_DOUBLE_EQ(ProfMBPerSec(), 1.5);
}

// The factor is read once per process: each case runs in a child.
TEST_F(Status, ReplacedBytesAreMultipliedByTheTestFactor) {
  struct Case {
    const char* factor;  // NULL: unset
    std::vector<int64_t> adds;
    int64_t kb;
  };
  const Case cases[] = {
      {"3", {2048}, 6},
      {"3", {1000, 100}, 6},  // 1000 * 3 = 2 KiB + 952; (100 + 952) * 3 = 3 KiB + 84
      {"0", {2048}, 2},
      {nullptr, {2048, 1}, 3},
      {"3", {INT64_MAX / 2}, INT64_MAX / 1024 + 1},  // beyond 64 bits: the largest value
  };
  for (const Case& c : cases) {
    // The child's changes to prof and to its environment stay in the child, so the amount comes
    // back as printed text.
    zt::ChildResult r = zt::RunInChild([&] {
      if (c.factor != nullptr)
        setenv("ZR4TESTMULTIPLYSIZE", c.factor, 1);
      else
        unsetenv("ZR4TESTMULTIPLYSIZE");
      // The first add fixes the factor for the process, so the environment must be set before it.
      for (int64_t b : c.adds) ProfAddOverwrite(b);
      // The factor stays as first read.
      setenv("ZR4TESTMULTIPLYSIZE", "100", 1);
      printf("%lld", static_cast<long long>(ProfOverwriteKB()));
      return 0;
    });
    EXPECT_EQ(r.out, std::to_string(c.kb)) << (c.factor != nullptr ? c.factor : "unset");
  }
}

TEST_F(Status, TheStatusAsTheSessionManagerReceivesIt) {
  // The first field of the message is the current time, so the clock is pinned to make the bytes
  // predictable.
  zt::FakeClock clock(1700000123);
  prof.level = 2;
  prof.warnings = 3;
  prof.errors = 4;
  prof.objects = 500;
  prof.restored = 1;
  // With the one byte of remainder this rounds up to 5 * 2^32 + 8, which travels as low half 8,
  // then high half 5.
  prof.totalKB = (int64_t{5} << 32) + 7;  // above 2^32 KiB
  prof.totalRest = 1;
  prof.doneKB = 4096;
  prof.dirs = 12;
  prof.files = 488;
  prof.overwriteKB = 9;
  prof.overwriteRest = 1023;
  std::vector<char> buffer(RDA_STATUS_MSG_SIZE);
  StrMsg msg{};
  ASSERT_EQ(RdaStatusBuild(&msg, buffer.data(), static_cast<int>(buffer.size())), 0);
  // The bytes that travel: the id and eleven fields, each 64-bit value as its
  // low and high 32-bit halves.
  int size = StrMsgSendSizeL(&msg);
  std::string wire(buffer.data(), static_cast<size_t>(size));
  // The NULs are appended as single characters, because a C string literal would end at the first
  // one. The last NUL stands after the final field's own.
  std::string expected = std::string("33") + '\0' + " 1700000123" + '\0' + " 2" + '\0' + " 3" + '\0' + " 4" + '\0' +
                         " 500" + '\0' + " 1" + '\0' + " 8 5" + '\0' + " 4096 0" + '\0' + " 12" + '\0' + " 488" +
                         '\0' + " 10 0" + '\0' + '\0';
  EXPECT_EQ(wire, expected);
  StrMsg peer{};
  std::vector<char> received(wire.begin(), wire.end());
  ASSERT_EQ(StrParseInitL(&peer, received.data(), static_cast<int>(received.size())), MSG_BDASTATUS);
  int now = 0, level = 0, warnings = 0, errors = 0, objects = 0, restored = 0, dirs = 0, files = 0;
  int64_t totalKB = 0, doneKB = 0, overwriteKB = 0;
  // The format must match the one in RdaStatusBuild field by field, with an int64_t for each %O.
  ASSERT_EQ(StrParseMessageL(&peer, "%d%d%d%d%d%d%O%O%d%d%O", &now, &level, &warnings, &errors, &objects, &restored,
                             &totalKB, &doneKB, &dirs, &files, &overwriteKB),
            0);
  EXPECT_EQ(now, 1700000123);
  EXPECT_EQ(totalKB, (int64_t{5} << 32) + 8);
  EXPECT_EQ(doneKB, 4096);
  EXPECT_EQ(overwriteKB, 10);
  EXPECT_EQ(dirs, 12);
  EXPECT_EQ(files, 488);
}

TEST_F(Status, ConsoleModeSendsNothingAndKeepsTheTime) {
  zt::FakeClock clock(1700000500);
  opt.ipcMode = 0;
  // 17 differs from the fake time, so a stamp made in console mode would show.
  prof.lastStatus = 17;
  DaUpdateStatus();
  EXPECT_EQ(prof.lastStatus, 17);
}

TEST_F(Status, AFailedSendIsTracedClearedAndTimed) {
  zt::FakeClock clock(1700000500);
  opt.ipcMode = 1;
  RsmIpcHandle = 4711;  // no such handle
  DaUpdateStatus();
  EXPECT_EQ(ErhGetError(), 0);
  // The time is set even after a failure, so the record loop waits out its interval before trying
  // again.
  EXPECT_EQ(prof.lastStatus, 1700000500);
}

// The status through a connection, field by field as the peer reads it.
TEST_F(Status, TheSessionManagerReadsTheStatus) {
  ASSERT_EQ(IpcInit(0), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RsmIpcHandle = IpcAttachConnection(sv[0], sv[0]);
  int peer = IpcAttachConnection(sv[1], sv[1]);
  ASSERT_GT(RsmIpcHandle, 0);
  ASSERT_GT(peer, 0);
  {
    // The block ends the fake clock's life before the receive below.
    zt::FakeClock clock(1700000200);
    opt.ipcMode = 1;
    prof.level = 1;
    prof.warnings = 2;
    prof.errors = 1;
    prof.objects = 3;
    prof.restored = 1;
    ProfAddTotal((int64_t{6} << 42) + 5);  // 6 x 2^32 KiB and 5 bytes
    ProfAddDone(1025);
    // This add runs in the test process itself, so the expected 2 KiB holds only while no
    // multiplying factor is set in its environment.
    ProfAddOverwrite(2048);
    prof.dirs = 1;
    prof.files = 2;
    DaUpdateStatus();
    EXPECT_EQ(prof.lastStatus, 1700000200);
  }
  std::vector<char> buffer(RDA_STATUS_MSG_SIZE);
  int n = ipc_receiveDataExBase(peer, buffer.data(), static_cast<int>(buffer.size()), 5);
  ASSERT_GT(n, 0);
  StrMsg msg{};
  ASSERT_EQ(StrParseInitL(&msg, buffer.data(), n), MSG_BDASTATUS);
  std::vector<std::string> fields;
  for (char* f = StrParseNextL(&msg); f != nullptr; f = StrParseNextL(&msg)) fields.push_back(f);
  // A 64-bit amount is one field holding both halves: 6 * 2^32 KiB and 5 bytes round up to "1 6".
  EXPECT_EQ(fields, (std::vector<std::string>{"1700000200", "1", "2", "1", "3", "1", "1 6", "2 0", "1", "2", "2 0"}));
  IpcCloseConnection(peer);
  IpcCloseConnection(RsmIpcHandle);
  RsmIpcHandle = -1;
  IpcTerminate();
}

}  // namespace
