// The client option file .zeltrc: path, export into the environment, single variables, write failures.
#include "cmn/os/zeltrc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Drives the option file functions on a real .zeltrc in a temporary directory, reached by pointing
// cmnPanBase there. File contents are compared byte for byte after each change, so indentation,
// comments and line feeds count as part of the result. Cases that alter the environment or look at
// the error record run in a lambda whose outcome comes back as an exit code.
const char kTag[] = "$Id: /src/lib/cmn/zeltrc_test.cpp#1 $";

// Each case installs into a temporary root of its own.
class ZeltrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install base is shared by the whole test program, so its old bytes are kept here and
    // restored in TearDown.
    memcpy(saved_, cmnPanBase, sizeof saved_);
    snprintf(cmnPanBase, sizeof cmnPanBase, "%s", root_.path().c_str());
  }
  void TearDown() override { memcpy(cmnPanBase, saved_, sizeof saved_); }
  std::string RcFile() const { return root_.file(".zeltrc"); }

  zt::TempDir root_;
  char saved_[1024];
};

TEST_F(ZeltrcTest, PathIsJoinedAndNormalised) {
  EXPECT_EQ(std::string(CmnZeltrcPath()), RcFile());
  // A backslash and a doubled slash at the end must both come out as single '/' separators.
  snprintf(cmnPanBase, sizeof cmnPanBase, "%s\\sub//", root_.path().c_str());
  EXPECT_EQ(std::string(CmnZeltrcPath()), root_.path() + "/sub/.zeltrc");
}

TEST_F(ZeltrcTest, ExportReplacesInheritedValues) {
  // One line per rule: blanks around "=", a comment, a missing value, indentation, a repeated
  // name, trailing blanks, an inherited name, and a last line without a line feed.
  zt::WriteFile(RcFile(),
                "ZT_RC_A = 1\n"
                "# ZT_RC_COMMENT=1\n"
                "ZT_RC_NOVALUE\n"
                "  ZT_RC_B=first\n"
                "ZT_RC_B=second  \n"
                "ZT_RC_INHERITED=from file\n"
                "ZR4_ZT_RC_FLAG=yes");
  auto r = zt::RunInChild([] {
    setenv("ZT_RC_INHERITED", "from parent", 1);
    ExportZeltRcVariables();
    EXPECT_STREQ(getenv("ZT_RC_A"), " 1");  // the leading blank of the value stays
    EXPECT_EQ(getenv("ZT_RC_COMMENT"), nullptr);
    EXPECT_EQ(getenv("ZT_RC_NOVALUE"), nullptr);
    EXPECT_STREQ(getenv("ZT_RC_B"), "second");  // a later line wins
    EXPECT_STREQ(getenv("ZT_RC_INHERITED"), "from file");
    int flag = 0;
    // The exported text "yes" is read as the number 1.
    EXPECT_EQ(EnvReadInt("ZR4_ZT_RC_FLAG", &flag), 1);
    EXPECT_EQ(flag, 1);
    // Failed expectations inside the lambda are handed on through the exit code, which the case
    // checks below.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ZeltrcTest, MissingFileExportsNothingAndLeavesNoError) {
  auto r = zt::RunTraced([] {
    ExportZeltRcVariables();
    EXPECT_EQ(ErhGetError(), 0);
    // The odd start value proves that a failed lookup stores NULL instead of leaving the pointer
    // alone.
    char* value = reinterpret_cast<char*>(1);
    EXPECT_EQ(GetZeltrcVar("X", &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_EQ(SetZeltrcVar("X", nullptr), 1);  // nothing to delete: nothing written
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::Unexpected(r), "");
  struct stat sb;
  // Deleting an absent name must not have created the file.
  EXPECT_NE(stat(RcFile().c_str(), &sb), 0);
}

std::string Get(const char* name) {
  char* value = nullptr;
  if (!GetZeltrcVar(name, &value)) return "<none>";
  std::string s = value;
  safe_free(value, kTag, __LINE__);
  return s;
}

TEST_F(ZeltrcTest, GetAndSetSingleVariables) {
  EXPECT_EQ(SetZeltrcVar("FIRST", "1"), 1);  // creates the file
  EXPECT_EQ(zt::ReadFile(RcFile()), "FIRST=1\n");
  struct stat sb;
  ASSERT_EQ(stat(RcFile().c_str(), &sb), 0);

  zt::WriteFile(RcFile(), "# head\nAlpha = a  \n  beta=b\ngamma=c");
  // The lookup drops the blank behind "=", whereas the export above keeps it in " 1".
  EXPECT_EQ(Get("ALPHA"), "a");
  EXPECT_EQ(Get("Beta"), "b");
  EXPECT_EQ(Get("delta"), "<none>");

  EXPECT_EQ(SetZeltrcVar("BETA", "B2"), 1);  // replaced in place, indentation kept
  EXPECT_EQ(zt::ReadFile(RcFile()), "# head\nAlpha = a  \n  BETA=B2\ngamma=c");
  EXPECT_EQ(SetZeltrcVar("delta", "d"), 1);  // appended after a line feed
  EXPECT_EQ(zt::ReadFile(RcFile()), "# head\nAlpha = a  \n  BETA=B2\ngamma=c\ndelta=d\n");
  EXPECT_EQ(SetZeltrcVar("alpha", nullptr), 1);  // deleted
  EXPECT_EQ(zt::ReadFile(RcFile()), "# head\n  BETA=B2\ngamma=c\ndelta=d\n");
  // The name is matched in any case but written in the spelling of the caller, so gamma becomes
  // GAMMA.
  EXPECT_EQ(SetZeltrcVar("GAMMA", "c2"), 1);
  EXPECT_EQ(zt::ReadFile(RcFile()), "# head\n  BETA=B2\nGAMMA=c2\ndelta=d\n");  // written as given
  EXPECT_EQ(SetZeltrcVar("nothere", nullptr), 1);
  EXPECT_EQ(zt::ReadFile(RcFile()), "# head\n  BETA=B2\nGAMMA=c2\ndelta=d\n");
}

TEST_F(ZeltrcTest, UnwritableFileFails) {
  // The parent directories do not exist, so the file cannot be created.
  snprintf(cmnPanBase, sizeof cmnPanBase, "%s/no/such/dir", root_.path().c_str());
  // The exit code is 0 when the setter reports its failure.
  auto r = zt::RunInChild([] { return SetZeltrcVar("X", "1") == 0 ? 0 : 1; });
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
