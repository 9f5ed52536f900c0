// Process environment, working directory and configuration home.
#include "cmn/env/env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testsupport.h"

namespace {

// Checks the process environment wrappers, the working directory and the choice of configuration
// home against what the C library itself reports. Steps that alter XDG_CONFIG_HOME or HOME run in
// a child process, so the test process keeps its own values; the child passes its result back
// through its exit code.
TEST(SysEnvTest, GetPutUnset) {
  unsetenv("ZT_SYSENV");
  EXPECT_EQ(GetEnv("ZT_SYSENV"), nullptr);
  EXPECT_EQ(GetEnv(nullptr), nullptr);
  char text[] = "ZT_SYSENV=v";
  EXPECT_EQ(PutEnv(text), 0);
  text[10] = 'x';  // the environment holds its own copy
  EXPECT_STREQ(GetEnv("ZT_SYSENV"), "v");
  EXPECT_EQ(UnsetEnv("ZT_SYSENV"), 0);
  EXPECT_EQ(GetEnv("ZT_SYSENV"), nullptr);
  auto r = zt::RunInChild([] { return UnsetEnv("A=B") == -1 ? 0 : 1; });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(SysEnvTest, WorkingDirectoryAndConfigHome) {
  char buf[1024];
  ASSERT_EQ(CmnGetCwd(buf), buf);
  char cwd[1024];
  EXPECT_STREQ(buf, getcwd(cwd, sizeof cwd));

  auto r = zt::RunInChild([] {
    char b[1024];
    setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
    EXPECT_EQ(CmnGetConfigHome(b), b);
    EXPECT_STREQ(b, "/xdg/conf");
    // An empty value counts as unset, so the lookup moves on to HOME.
    setenv("XDG_CONFIG_HOME", "", 1);
    setenv("HOME", "/home/zt/", 1);
    char* end = CmnGetConfigHome(b);
    EXPECT_STREQ(b, "/home/zt/.config");
    // The returned pointer is at the final 'g' of ".config", not at the terminator.
    EXPECT_EQ(end, b + strlen(b) - 1);
    unsetenv("HOME");
    CmnGetConfigHome(b);
    struct passwd* pw = getpwuid(getuid());
    // A home of "/" already ends in the separator and gets no second one.
    EXPECT_EQ(std::string(b), std::string(pw->pw_dir) + (std::string(pw->pw_dir) == "/" ? "" : "/") + ".config");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
