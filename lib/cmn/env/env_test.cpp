// Environment access: ZR4 settings, the process environment and the per-context environment table.
#include "cmn/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/container/hash.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

TEST(EnvTest, ReadIntAcceptsNumbersAndWords) {
  const char* name = "ZT_ENV_READINT";
  unsetenv(name);
  int v = 42;
  EXPECT_EQ(EnvReadInt(name, &v), 0);
  EXPECT_EQ(v, 42);
  struct Case {
    const char* value;
    int read;
    int result;
  } cases[] = {{"yes", 1, 1},  {"ON", 1, 1}, {"12abc", 1, 12}, {"", 1, 1},   {"off", 1, 0},   {"abc", 0, 42},
               {"TRUE", 1, 1}, {"No", 1, 0}, {"-5", 1, -5},    {" 7", 1, 7}, {"False", 1, 0}, {"yess", 0, 42}};
  for (const auto& c : cases) {
    setenv(name, c.value, 1);
    v = 42;
    EXPECT_EQ(EnvReadInt(name, &v), c.read) << c.value;
    EXPECT_EQ(v, c.result) << c.value;
  }
  setenv(name, "9", 1);
  EXPECT_EQ(EnvGetInt(name), 9);
  unsetenv(name);
  EXPECT_EQ(EnvGetInt(name), 0);
}

TEST(EnvTest, ProcessEnvironment) {
  const char* name = "ZT_ENV_PROCESS";
  unsetenv(name);
  EXPECT_EQ(EnvGetValue(name), nullptr);
  EXPECT_EQ(EnvGetString(name), nullptr);
  EXPECT_EQ(EnvGetCopy(name), nullptr);
  EXPECT_EQ(EnvPut("ZT_ENV_PROCESS=one"), 0);
  EXPECT_STREQ(getenv(name), "one");
  EXPECT_STREQ(EnvGetValue(name), "one");
  EXPECT_EQ(zt::Take(EnvGetString(name)), "one");
  EXPECT_EQ(zt::Take(EnvGetValueCopy(name)), "one");
  EXPECT_EQ(EnvSet(name, "two"), 0);  // replaces
  EXPECT_EQ(zt::Take(EnvGetCopy(name)), "two");
  EXPECT_EQ(EnvSet(name, nullptr), 0);
  EXPECT_STREQ(getenv(name), "");
  EXPECT_EQ(EnvSetenv(name, "three"), 0);
  EXPECT_STREQ(getenv(name), "three");
  EXPECT_EQ(EnvSetenv("", "x"), -1);
  EXPECT_EQ(EnvSetenv(nullptr, "x"), -1);
  unsetenv(name);
}

// The context environment: each case switches it on for its own duration.
class CtxEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { cmnDefine_CONTEXT_ENV = 1; }
  void TearDown() override {
    cmnDefine_CONTEXT_ENV = 0;
    EnvCtxTableRelease(CmnGetPtd());
  }
};

TEST_F(CtxEnvTest, SetAndGetStayInTheContext) {
  const char* name = "ZT_ENV_CTX";
  unsetenv(name);
  EXPECT_EQ(EnvSet(name, "ctx"), 0);
  EXPECT_EQ(getenv(name), nullptr);  // the process environment is untouched
  EXPECT_STREQ(EnvGetValue(name), "ctx");
  EXPECT_EQ(zt::Take(EnvGetString(name)), "ctx");
  EXPECT_EQ(EnvPut("ZT_ENV_CTX2=v2"), 0);
  EXPECT_STREQ(EnvCtxGet("ZT_ENV_CTX2"), "v2");
  EnvCtxPut("no equals sign");
  EXPECT_EQ(EnvCtxGet("no equals sign"), nullptr);
  EnvCtxSet("NULLVALUE", nullptr);
  EXPECT_EQ(EnvCtxGet("NULLVALUE"), nullptr);
  EXPECT_EQ(hash_get(EnvCtxTable(), "zt_env_ctx"), nullptr);  // names keep their case
}

TEST_F(CtxEnvTest, ProcessValuesAreTakenOverOnFirstUse) {
  setenv("ZT_ENV_INHERITED", "from-process", 1);
  const char* v = EnvCtxGet("ZT_ENV_INHERITED");
  EXPECT_STREQ(v, "from-process");
  setenv("ZT_ENV_INHERITED", "changed", 1);
  EXPECT_EQ(EnvCtxGet("ZT_ENV_INHERITED"), v);  // the context keeps its copy
  unsetenv("ZT_ENV_INHERITED");
}

// A value taken over from the process environment was handed out like any
// other: setting the name in the context leaves it readable.
TEST_F(CtxEnvTest, ProcessValueStaysValidAfterASetOfItsName) {
  setenv("ZT_ENV_IMPORTED", "from-process", 1);
  const char* v = EnvCtxGet("ZT_ENV_IMPORTED");
  unsetenv("ZT_ENV_IMPORTED");
  ASSERT_STREQ(v, "from-process");
  EnvCtxSet("ZT_ENV_IMPORTED", "in-context");
  EXPECT_STREQ(v, "from-process");  // a freed block would be a sanitizer report
  EXPECT_STREQ(EnvCtxGet("ZT_ENV_IMPORTED"), "in-context");
}

TEST_F(CtxEnvTest, HandedOutValuesStayValid) {
  EnvCtxSet("K", "first");
  const char* first = EnvCtxGet("K");  // handed out
  EnvCtxSet("K", "first");             // equal value: nothing happens
  EXPECT_EQ(EnvCtxGet("K"), first);
  EnvCtxSet("K", "second");
  EXPECT_STREQ(first, "first");  // still readable (the sanitizer would see a freed block)
  const char* second = EnvCtxGet("K");
  EXPECT_STREQ(second, "second");
  EnvCtxSet("K", "third");
  EXPECT_STREQ(second, "second");
  EXPECT_STREQ(EnvCtxGet("K"), "third");

  EnvCtxSet("M", "m1");  // never handed out: replaced in place
  EnvCtxSet("M", "m2");
  EXPECT_STREQ(EnvCtxGet("M"), "m2");
  EnvCtxSet("M", nullptr);
  EXPECT_STREQ(EnvCtxGet("M"), "");
}

TEST_F(CtxEnvTest, InheritCopiesTheTable) {
  EnvCtxSet("A", "1");
  EnvCtxSet("B", "2");
  CmnPtd other{};
  EnvCtxTableInherit(CmnGetPtd(), &other);
  ASSERT_NE(other.envTable, nullptr);
  hash_t* copy = static_cast<hash_t*>(other.envTable);
  EXPECT_STREQ(static_cast<const char*>(hash_get(copy, "B")), "2");
  EXPECT_NE(hash_get(copy, "B"), hash_get(EnvCtxTable(), "B"));  // its own copies
  EnvCtxTableRelease(&other);
  EXPECT_EQ(other.envTable, nullptr);
}

}  // namespace
