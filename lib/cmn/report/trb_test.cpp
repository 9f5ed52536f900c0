// Tests of the troubleshooting index, built from a generated catalogue.
#include "cmn/report/trb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "catwriter.h"
#include "cmn/core/safemem.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/nls.h"
#include "testsupport.h"

namespace {

// Checks the index against a small written catalogue and against an empty directory. The index,
// the catalogue path and the environment are process-wide, so the bodies run through RunInChild
// and leave the test process unchanged. A failed expectation inside makes the body return 1, which
// the outer check on exitCode turns into a failure of the test.
const char kTag[] = "$Id: /src/lib/cmn/trb_test.cpp#1 $";

TEST(Trb, IndexFromSet253) {
  zt::TempDir nls;
  // Row 2 exists but has no number above 0, row 3 has only a description, and text 4 ends the
  // index, so 81:1 must not be found.
  zt::WriteLocaleCatalogue(nls.path(), "C",
                           {{253, 1, "12:5,\\t100 ,\\t101"},
                            {253, 2, "12:6,\\t0 ,\\t0"},
                            {253, 3, "80:1,\\t3 ,\\t-1"},
                            {253, 4, "not a row"},
                            {253, 5, "81:1,\\t1 ,\\t1"}});
  auto r = zt::RunInChild([&] {
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    snprintf(cmnPanNls, sizeof cmnPanNls, "%s", nls.path().c_str());
    int d = 0, a = 0;
    EXPECT_EQ(TrbGetExtendedInfo(12, 5, &d, &a), 1);
    EXPECT_EQ(d, 100);
    EXPECT_EQ(a, 101);
    EXPECT_EQ(TrbGetExtendedInfo(80, 1, &d, &a), 3);
    EXPECT_EQ(TrbGetExtendedInfo(81, 1, &d, &a), 0);  // after the end of the index
    EXPECT_EQ(TrbInit(), 0);
    EXPECT_EQ(TrbIsExtendedMessage(12, 5), 1);
    EXPECT_EQ(TrbIsExtendedMessage(12, 6), 0);
    EXPECT_EQ(TrbIsExtendedMessage(12, 7), 0);
    EXPECT_EQ(TrbHasDescription(80, 1), 3);
    EXPECT_EQ(TrbHasAction(80, 1), -1);
    EXPECT_EQ(TrbHasAction(12, 7), -1);

    char text[] = "see [12:5] and [12:6x] or [80:1]";
    char** list = nullptr;
    EXPECT_EQ(TrbParseNext(text, &list), 2);
    // Rejected references lose their "[" as well; only the returned list tells them apart.
    EXPECT_STREQ(text, "see X12:5] and X12:6x] or X80:1]");
    EXPECT_STREQ(list[0], "12:5");
    EXPECT_STREQ(list[1], "80:1");
    for (int k = 0; k < 2; k++) safe_free(list[k], kTag, __LINE__);
    safe_free(list, kTag, __LINE__);
    char plain[] = "nothing here";
    // list still holds the freed pointer here, so the next check proves that the call resets it.
    EXPECT_EQ(TrbParseNext(plain, &list), 0);
    EXPECT_EQ(list, nullptr);
    TrbExit();
    NlsCloseAll();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// With no row to read, TrbInit still succeeds with a table holding just the end row, and look-ups
// answer 0.
TEST(Trb, WithoutCatalogueTheIndexIsEmpty) {
  zt::TempDir nls;
  auto r = zt::RunInChild([&] {
    snprintf(cmnPanNls, sizeof cmnPanNls, "%s", nls.path().c_str());
    EXPECT_EQ(TrbGetExtendedInfo(12, 5, nullptr, nullptr), 0);
    EXPECT_EQ(TrbIsExtendedMessage(12, 5), 0);
    TrbExit();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
