// The test helpers' child processes: captured output and exit, and the time limit that kills a hung child.
#include "testsupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

TEST(RunInChildTest, CapturesOutputAndExitCode) {
  zt::ChildResult r = zt::RunInChild([] {
    printf("out");
    fprintf(stderr, "err");
    return 7;
  });
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

// A child that outlives its time limit is killed at once and fails the test;
// without the limit this child would end normally after three seconds.
TEST(RunInChildTest, HungChildIsKilledAndFailsTheTest) {
  zt::ChildResult r;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(r = zt::RunInChild(
                              [] {
                                sleep(3);
                                return 0;
                              },
                              200),
                          "did not end within 200 ms");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
