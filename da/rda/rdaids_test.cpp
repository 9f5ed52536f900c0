// The kept effective user id: read once, read again after a change the
// process announces, and read afresh in a forked child.
#include "rda/rdaids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport.h"

namespace {

const uid_t kNobody = 65534;

TEST(RdaIds, TheIdIsKeptUntilAChangeIsAnnounced) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
  zt::ChildResult r = zt::RunInChild([] {
    if (RdaEffectiveUid() != 0) return 1;
    // Only the effective id: the real one (root) brings it back.
    if (seteuid(kNobody) != 0) return 10;
    if (RdaEffectiveUid() != 0) return 2;  // kept, not asked again
    RdaEffectiveUidChanged();
    if (RdaEffectiveUid() != kNobody) return 3;
    if (seteuid(0) != 0) return 11;
    RdaEffectiveUidChanged();
    return RdaEffectiveUid() == 0 ? 0 : 4;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(RdaIds, AForkedChildReadsItsOwnId) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
  ASSERT_EQ(RdaEffectiveUid(), 0u);  // kept here before the fork
  zt::ChildResult r = zt::RunInChild([] {
    if (setresuid(kNobody, kNobody, kNobody) != 0) return 10;
    return RdaEffectiveUid() == kNobody ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(RdaEffectiveUid(), 0u) << "the parent keeps its own";
}

}  // namespace
