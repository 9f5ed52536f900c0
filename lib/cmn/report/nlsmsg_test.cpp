// Catalogue texts formatted with typed arguments.
#include "cmn/report/nlsmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "catwriter.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

TEST(NlsGetMessage, FormatsTheCatalogueTextWithTypedArguments) {
  zt::TempDir nls;
  zt::WriteLocaleCatalogue(nls.path(), "C", {{80, 1, "%d files in %s"}});
  auto r = zt::ChildChecks([&] {
    // The locale and catalogue directory must be set before the first look-up, to match the "C"
    // catalogue written above.
    setenv("LC_ALL", "C", 1);
    snprintf(cmnPanNls, sizeof cmnPanNls, "%s", nls.path().c_str());
    // 5 travels as an integer and "/home" as a text; "%d" takes argument 0 and "%s" argument 1.
    EXPECT_STREQ(NlsGetMessage(80, 1, 5, "/home"), "5 files in /home");
    EXPECT_STREQ(NlsGetMessageA(80, 1, 7, "/tmp"), "7 files in /tmp");
    // The catalogue holds only message 1 of set 80, so number 2 returns the look-up's failure
    // text.
    std::string missing = NlsGetMessage(80, 2);
    EXPECT_NE(missing.find("message #2 in set 80"), std::string::npos) << missing;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
