// The global options record: zeroed at first use, process-wide without a context.
#include "cmn/cell/globalopt.h"

#include <gtest/gtest.h>

#include "cmn/core/ctx.h"
#include "testsupport.h"

namespace {

// An agent never reads options: the record the context points at stays
// zeroed.  Checked in a fresh process so that no other test has touched it.
TEST(GlobalOptInitial, EnsureGivesTheZeroedRecord) {
  zt::ChildResult r = zt::RunInChild([] {
    EXPECT_EQ(nullptr, cmnGlobal->globalOptions);
    GlobalOptions* g = CmnGlobalOptionsEnsure();
    EXPECT_EQ(static_cast<void*>(g), cmnGlobal->globalOptions);
    EXPECT_EQ(g, CmnGlobalOptionsEnsure());
    EXPECT_STREQ("", g->ScriptUser);
    EXPECT_EQ(0, g->BindTimeout);
    EXPECT_STREQ("", g->NonResidentLocation);
    EXPECT_EQ(0, g->MaxSessions);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, r.exitCode) << r.out << r.err;
}

TEST(GlobalOpt, NoContextGivesTheProcessRecord) {
  CmnGlobalRec* saved = CmnGetGlobal();
  GlobalOptions* g = CmnGlobalOptionsEnsure();
  CmnSetGlobal(nullptr);
  EXPECT_EQ(g, CmnGlobalOptionsEnsure());
  CmnSetGlobal(saved);
}

}  // namespace
