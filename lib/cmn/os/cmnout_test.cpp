// Console output flushed after every write.
#include "cmn/os/cmnout.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace {

// Reads the file back while the stream is still open, so text left in the stdio buffer would fail
// the checks. The child run then covers the standard output variants.
TEST(CmnOutTest, WritesReachTheStreamAtOnce) {
  zt::TempDir dir;
  std::string path = dir.file("out");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  CmnFPuts(f, "a");
  EXPECT_EQ(zt::ReadFile(path), "a");  // flushed without fclose
  EXPECT_EQ(CmnFPrintf(f, "%d-%s", 7, "x"), 3);
  EXPECT_EQ(zt::ReadFile(path), "a7-x");
  fclose(f);
  auto r = zt::RunInChild([] {
    CmnPuts("p ");
    CmnPrintf("%s", "q");
    return CmnFlushStdout();
  });
  EXPECT_EQ(r.out, "p q");
  EXPECT_EQ(CmnGetOutputFlag(), -1);
  // Returns the value being replaced, here still the initial -1.
  EXPECT_EQ(CmnSetOutputFlag(3), -1);
  EXPECT_EQ(CmnGetOutputFlag(), 3);
}

}  // namespace
