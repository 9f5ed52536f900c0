// Seams of whole-agent tests: the environment names another file, moves the install tree or skips sleeps, only in a build with test seams.
#include "shared/daseam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/os/panpaths.h"
#include "testsupport.h"

namespace {

// Runs the path, install-tree and time seams in child processes, because they change the
// environment, global paths and the clock table for the whole process. A child returns 0 on
// success or a number naming the step that failed, and the parent checks it. Expected results
// depend on whether the build has seams, so the same tests also show that a build without them
// ignores the variables.
TEST(DaSeam, TheEnvironmentReplacesThePathOnlyWhenSet) {
  zt::ChildResult r = zt::RunInChild([] {
    unsetenv("ZELT_TEST_SOMEFILE");
    if (std::string(DaSeamPath("ZELT_TEST_SOMEFILE", "/etc/somefile")) != "/etc/somefile") return 1;
    setenv("ZELT_TEST_SOMEFILE", "", 1);
    if (std::string(DaSeamPath("ZELT_TEST_SOMEFILE", "/etc/somefile")) != "/etc/somefile") return 2;
    setenv("ZELT_TEST_SOMEFILE", "/tmp/fixture", 1);
    std::string used = DaSeamPath("ZELT_TEST_SOMEFILE", "/etc/somefile");
    return used == (DaSeamsEnabled() ? "/tmp/fixture" : "/etc/somefile") ? 0 : 3;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(DaSeam, TheInstallTreeMovesBelowTheTestRoot) {
  zt::ChildResult r = zt::RunInChild([] {
    // A copy, because the seam overwrites the path's own buffer; comparing with the global itself
    // would always match.
    std::string lbin = cmnPanLBin;
    unsetenv("ZELT_TEST_ROOT");
    if (DaSeamInstallRoot() != 0 || lbin != cmnPanLBin) return 1;
    // The space shows that the root is used as plain text.
    setenv("ZELT_TEST_ROOT", "/tmp/agent root", 1);
    if (DaSeamInstallRoot() != DaSeamsEnabled()) return 2;
    // Without seams the variable is set but the path must be the one copied at the start.
    if (!DaSeamsEnabled()) return lbin == cmnPanLBin ? 0 : 3;
    const std::pair<const char*, const char*> expected[] = {
        {cmnPanBase, "/tmp/agent root/opt/zelt"},
        {cmnPanLBin, "/tmp/agent root/opt/zelt/lbin"},
        {cmnPanNls, "/tmp/agent root/opt/zelt/lib/nls"},
        {cmnPanLib64, "/tmp/agent root/opt/zelt/lib64"},
        {cmnPanConfigClient, "/tmp/agent root/etc/opt/zelt/client"},
        {cmnPanLog, "/tmp/agent root/var/opt/zelt/log"},
        {cmnPanTmp, "/tmp/agent root/var/opt/zelt/tmp"},
        {cmnPanSessMsg, "/tmp/agent root/var/opt/zelt/server/db80/msg"},
    };
    for (const auto& e : expected)
      if (std::string(e.first) != e.second) return 4;
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(DaSeam, SleepsReturnAtOnceAndAreNoted) {
  zt::TempDir dir;
  zt::ChildResult r = zt::RunInChild([&] {
    unsetenv("ZELT_TEST_SLEEPS");
    if (DaSeamTime() != 0) return 1;
    setenv("ZELT_TEST_SLEEPS", dir.file("sleeps").c_str(), 1);
    if (DaSeamTime() != DaSeamsEnabled()) return 2;
    if (!DaSeamsEnabled()) return 0;
    // The second call must not install the clock again: the replacement would then take itself for
    // the real clock and call itself without end.
    if (DaSeamTime() != 0) return 3;  // once per process
    time_t before = CmnNow();
    int64_t mono = CmnMonoMs();
    CmnSleepMs(7000);
    CmnSleepMs(250);
    if (CmnNow() - before < 7) return 4;
    // The two sleeps add up to 7250 ms on the monotonic clock; the room up to 9000 is for time
    // that really passes.
    if (CmnMonoMs() - mono < 7250 || CmnMonoMs() - mono > 9000) return 5;
    return 0;
  }, 5000);
  EXPECT_EQ(r.exitCode, 0);
  if (DaSeamsEnabled()) {
    // One line per sleep, in call order and in milliseconds, so the sleeps are noted singly and
    // not as a sum.
    EXPECT_EQ(zt::ReadFile(dir.file("sleeps")), "7000\n250\n");
  }
}

TEST(DaSeam, TheWallClockMovesOnByItsStep) {
  zt::TempDir dir;
  zt::ChildResult r = zt::RunInChild([&] {
    setenv("ZELT_TEST_SLEEPS", dir.file("sleeps").c_str(), 1);
    // Both variables must be set before the call below, which reads the step once; the step has no
    // effect unless the sleep file is named too.
    setenv("ZELT_TEST_CLOCK_STEP", "4", 1);
    if (DaSeamTime() != DaSeamsEnabled()) return 1;
    if (!DaSeamsEnabled()) return 0;
    int64_t mono = CmnMonoMs();
    time_t first = CmnNow();
    time_t second = CmnNow();
    // Each read adds 4 seconds before it reports, so two reads differ by 4, or by 5 when a real
    // second boundary falls between them.
    if (second - first < 4 || second - first > 5) return 2;
    if (CmnMonoMs() - mono > 1000) return 3;  // the monotonic clock keeps its pace
    return 0;
  }, 5000);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
