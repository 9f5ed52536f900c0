// The option record: the defaults of every field and the release of what it holds.
#include "bda/bdaopt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/text/strutil.h"
#include "parse/ivec.h"

namespace {

// Checks the life cycle of the shared option record: first the values a fresh record starts with,
// then that resetting or releasing it gives up what it held. Both tests work on the global record,
// so each begins with OptSetDefaults and ends with OptReleaseRecord, leaving no heap data to the
// next.
TEST(BdaOpt, Defaults) {
  // Has to exist before OptSetDefaults, which reads the clock once for startTime.
  zt::FakeClock clock(1700000777);
  OptSetDefaults();
  EXPECT_EQ(opt.ipcMode, 0);
  EXPECT_EQ(opt.boType, 2);
  EXPECT_EQ(opt.volume, nullptr);
  EXPECT_EQ(opt.fakeVolume, nullptr);
  EXPECT_STREQ(opt.name, "");
  EXPECT_STREQ(opt.objName, "");
  EXPECT_EQ(opt.browsePath, nullptr);
  EXPECT_EQ(opt.resumePoints.count, 0);
  EXPECT_EQ(opt.resumePoints.release, OptResumePointFree);
  EXPECT_EQ(opt.startTime, 1700000777);
  EXPECT_EQ(opt.boSinceTime, 0);
  EXPECT_EQ(opt.access1, 1);
  EXPECT_EQ(opt.access2, 0);
  EXPECT_EQ(opt.enhIncr, 0);
  EXPECT_EQ(opt.lock, 0);
  EXPECT_EQ(opt.touch, 0);
  EXPECT_EQ(opt.hlink, 1);
  EXPECT_EQ(opt.blkSize, 1024);
  EXPECT_EQ(opt.encrypt, 0);
  EXPECT_EQ(opt.load, 0.0);
  EXPECT_EQ(opt.id, getpid());
  EXPECT_EQ(opt.maHost, nullptr);
  EXPECT_EQ(opt.maPort, -1);
  EXPECT_STREQ(opt.debugRange, "");
  EXPECT_STREQ(opt.debugPostfix, "");
  EXPECT_STREQ(opt.debugSelect, "");
  EXPECT_EQ(opt.preExec, nullptr);
  EXPECT_EQ(opt.postExec, nullptr);
  EXPECT_STREQ(opt.output, "/dev/null");
  EXPECT_EQ(opt.configuration, 0);
  // Repeats the vectors that OptSetDefaults initialises; a new one belongs in both places, or its
  // capacity goes unchecked.
  ArgvVector* lists[] = {&opt.fsTrees,  &opt.exclude,    &opt.only,    &opt.skip,     &opt.oldTrees,   &opt.oldExclude,
                         &opt.oldOnly, &opt.oldSkip, &opt.sections, &opt.sectionReal, &opt.variables};
  for (ArgvVector* list : lists) {
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->capacity, 10);
  }
  EXPECT_EQ(opt.mirror.count, 0);
  OptReleaseRecord();
}

TEST(BdaOpt, ReleaseFreesWhatTheRecordHolds) {
  OptSetDefaults();
  opt.volume = StrDup("/data");
  opt.fakeVolume = StrDup("/fake");
  ArgvAddCopy(&opt.fsTrees, "/data/a");
  OptResumePoint point{100, StrDup("mark")};
  // The record owns the mark from here on, so the test does not free it; the release callback
  // does.
  IVecAdd(&opt.resumePoints, &point, sizeof point);
  IVecAddString(&opt.mirror, "m");
  // Defaults again: what was held is released first (the sanitizer sees leaks).
  OptSetDefaults();
  EXPECT_EQ(opt.volume, nullptr);
  EXPECT_EQ(opt.fsTrees.count, 0);
  EXPECT_EQ(opt.resumePoints.count, 0);
  opt.browsePath = StrDup("/b");
  OptReleaseRecord();
  EXPECT_EQ(opt.browsePath, nullptr);
  // Looks at the storage itself: a count of 0 would also hold for a vector emptied but not freed.
  EXPECT_EQ(opt.fsTrees.items, nullptr);
  OptReleaseRecord();  // twice is harmless
}

}  // namespace
