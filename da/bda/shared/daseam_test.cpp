// File-path seams: the environment names another file only in a build with test seams.
#include "bda/shared/daseam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport.h"

namespace {

TEST(DaSeam, TheEnvironmentReplacesThePathOnlyWhenSet) {
  // Runs in a child process so that the environment changes stay out of the other tests; the
  // result 1, 2 or 3 tells which step failed.
  zt::ChildResult r = zt::RunInChild([] {
    unsetenv("ZELT_TEST_SOMEFILE");
    if (std::string(DaSeamPath("ZELT_TEST_SOMEFILE", "/etc/somefile")) != "/etc/somefile") return 1;
    // A variable that is set but empty counts as unset.
    setenv("ZELT_TEST_SOMEFILE", "", 1);
    if (std::string(DaSeamPath("ZELT_TEST_SOMEFILE", "/etc/somefile")) != "/etc/somefile") return 2;
    setenv("ZELT_TEST_SOMEFILE", "/tmp/fixture", 1);
    std::string used = DaSeamPath("ZELT_TEST_SOMEFILE", "/etc/somefile");
    return used == (DaSeamsEnabled() ? "/tmp/fixture" : "/etc/somefile") ? 0 : 3;
  });
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
