// The chain of active entries grows by ten zeroed entries and keeps what
// its entries hold.
#include "rda/sysact.h"

#include <gtest/gtest.h>

#include "cmn/text/strutil.h"
#include "rda/rdatest.h"  // RdaExit: the entries flush joined data through the write loop

namespace {

TEST(SysAct, PushAllocatesTenThenGrowsByTenKeepingEntries) {
  SysActFree();
  EXPECT_EQ(SysActNext, -1);
  SysActPush();
  EXPECT_EQ(SysActSize, SYS_ACT_STEP);
  EXPECT_EQ(SysActNext, 0);
  SysActArray[0].obj.path = StrDup("/a");
  SysActArray[0].status = SYS_ACT_KEEP;
  for (int i = 1; i < SYS_ACT_STEP - 1; i++) SysActPush();
  EXPECT_EQ(SysActNext, SYS_ACT_STEP - 2);
  EXPECT_EQ(SysActSize, SYS_ACT_STEP);
  SysActPush();  // the last of the ten
  EXPECT_EQ(SysActNext, SYS_ACT_STEP - 1);
  EXPECT_EQ(SysActSize, SYS_ACT_STEP);
  SysActPush();  // SysActNext + 1 reached the size: ten more
  EXPECT_EQ(SysActNext, SYS_ACT_STEP);
  EXPECT_EQ(SysActSize, 2 * SYS_ACT_STEP);
  EXPECT_STREQ(SysActArray[0].obj.path, "/a");
  EXPECT_EQ(SysActArray[0].status, static_cast<uint32_t>(SYS_ACT_KEEP));
  for (int i = SYS_ACT_STEP; i < 2 * SYS_ACT_STEP; i++) {
    EXPECT_EQ(SysActArray[i].obj.path, nullptr);
    EXPECT_EQ(SysActArray[i].status, 0u);
  }
  SysActFree();
  EXPECT_EQ(SysActArray, nullptr);
  EXPECT_EQ(SysActSize, 0);
  EXPECT_EQ(SysActNext, -1);
  EXPECT_EQ(OldSysActNext, 0);
  EXPECT_EQ(DirActNext, -1);
}

}  // namespace
