// Sorted NAME=value lists: order, uniqueness without case, export and fatal NULL arguments.
#include "cmn/env/env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// Runs the sorted NAME=value functions on a local ArgvVector and checks item order, lookups,
// export and the abort on null arguments. Items turns the list into strings, so one comparison
// covers both order and content. The fatal cases run in a child process, because the abort would
// otherwise end the test run itself.
std::vector<std::string> Items(const ArgvVector& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; i++) out.push_back(v.items[i]);
  return out;
}

TEST(CmnEnvTest, KeepsNamesSortedAndUniqueWithoutCase) {
  ArgvVector v;
  ArgvInit(&v, 0);
  CmnEnvAdd(&v, "PATH=/bin");
  CmnEnvAdd(&v, "HOME=/root");
  CmnEnvAddNameValue(&v, "AB", "1");
  CmnEnvAdd(&v, "AB_C=2");
  CmnEnvAdd(&v, "AB-C=3");
  CmnEnvAdd(&v, "=C:=C:\\x");
  CmnEnvAdd(&v, "path=/usr/bin");  // differs only in case: replaces
  EXPECT_EQ(Items(v),
            (std::vector<std::string>{"=C:=C:\\x", "AB=1", "AB-C=3", "AB_C=2", "HOME=/root", "path=/usr/bin"}));
  EXPECT_STREQ(CmnEnvGet(&v, "Path"), "/usr/bin");
  EXPECT_STREQ(CmnEnvGet(&v, "ab"), "1");
  EXPECT_STREQ(CmnEnvGet(&v, "=c:"), "C:\\x");
  // A name has to match as a whole: "A" is only a prefix of "AB" and finds nothing.
  EXPECT_EQ(CmnEnvGet(&v, "A"), nullptr);
  int index = -1;
  EXPECT_EQ(CmnEnvFind(&v, "AB-C=anything", nullptr, &index), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(CmnEnvFind(&v, "ZZZ", CmnEnvCompare, &index), 0);
  // A miss gives the insertion index. ZZZ sorts behind all six items, so the index equals the
  // count.
  EXPECT_EQ(index, 6);
  EXPECT_EQ(CmnEnvFind(&v, "B", CmnEnvCompare, &index), 0);
  // "B" belongs behind "=C:" and the three AB names, at indexes 0 to 3, and before HOME.
  EXPECT_EQ(index, 4);
  CmnEnvDump(&v, 10);
  CmnEnvFree(v.count, v.items);
}

TEST(CmnEnvTest, CompareOrdersByNameOnly) {
  EXPECT_EQ(CmnEnvCompare("A=2", "a=1"), 0);
  EXPECT_LT(CmnEnvCompare("A=9", "AB=1"), 0);
  EXPECT_LT(CmnEnvCompare("A", "A-"), 0);  // the end of a name sorts first
  // A plain byte comparison would fail here, since '=' has a higher ASCII code than '-'.
  EXPECT_LT(CmnEnvCompare("A=x", "A-"), 0);
  EXPECT_GT(CmnEnvCompare("b", "A=1"), 0);
}

TEST(CmnEnvTest, ExportPutsEveryItem) {
  ArgvVector v;
  ArgvInit(&v, 0);
  CmnEnvAdd(&v, "ZT_CMNENV_A=1");
  CmnEnvAdd(&v, "ZT_CMNENV_B=two");
  CmnEnvExport(&v);
  EXPECT_STREQ(getenv("ZT_CMNENV_A"), "1");
  EXPECT_STREQ(getenv("ZT_CMNENV_B"), "two");
  unsetenv("ZT_CMNENV_A");
  unsetenv("ZT_CMNENV_B");
  ArgvFree(&v);
}

TEST(CmnEnvTest, NullArgumentsAreFatal) {
  auto r = zt::RunInChild([] {
    ArgvVector v;
    ArgvInit(&v, 0);
    CmnEnvAdd(&v, nullptr);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  r = zt::RunInChild([] {
    CmnEnvFind(nullptr, nullptr, nullptr, nullptr);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
}

}  // namespace
