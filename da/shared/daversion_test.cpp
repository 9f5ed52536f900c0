// The version line of an agent names the program and the build.
#include "shared/daversion.h"

#include <gtest/gtest.h>

#include <string>

#include "cmn/core/cmnptd.h"
#include "testsupport.h"

namespace {

TEST(DaVersion, OneLineNamingTheProgramAndTheBuild) {
  zt::ChildResult r = zt::RunInChild([] {
    DaPrintVersion("FSXX");
    return std::string(CmnGetProgName()) == "FSXX" ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(": FSXX, internal build 114, built on "), std::string::npos) << r.out;
  EXPECT_EQ(zt::CountOf(r.out, "\n"), 1);
  EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace
