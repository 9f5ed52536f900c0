// Tests of the change-log provider loader: its result codes and reports for
// no provider, a library that cannot be loaded, a missing entry point, a
// provider that refuses the mount point or asks to abort, and a working
// provider through its whole life; the report hook handed to providers.
#include "clp/clphandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "dacmn/dacmntest.h"

namespace {

// Drives the loader against small provider libraries built in variants, picked through the
// environment variable that the loader reads. Reports are captured with the message texts below,
// so a test can compare severity, wording and order exactly. The providers report their own calls
// through the hook, which shows whether and when the loader called them. Because the loader's
// state is process-wide, the fixture frees the provider and resets the environment around each
// test.
const std::vector<zt::CatEntry> kMessages = {
    {80, 1552, "Cannot load provider %s: %s"},
    {80, 1553, "No %s in provider %s: %s"},
    {80, 1554, "Provider refuses %s"},
    {80, 1555, "Provider requests abort"},
    {80, 1556, "Provider %s active"},
};

// The variant is part of the file name: "ok" gives libclptest_ok.so in the directory set by the
// build.
std::string Provider(const std::string& variant) {
  return std::string(CLP_TEST_PROVIDER_DIR) + "/libclptest_" + variant + ".so";
}

using Reports = std::vector<dt::Report>;

// Derive loader tests from this fixture: its teardown calls ClpFree even when a test stops early
// at a failed ASSERT, so no library or context leaks into the next test.
class ClpLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::CaptureReports(nls_.path(), kMessages);
    // A change list left by an earlier test would otherwise be read by the "ok" provider.
    unsetenv("ZELT_TEST_CLP_CHANGES");
  }
  void TearDown() override {
    ClpFree();
    unsetenv("ZR4_CLP_LIBRARY_PATH");
  }
  void Use(const std::string& path) { setenv("ZR4_CLP_LIBRARY_PATH", path.c_str(), 1); }
  // Holds only after ClpFree or when no library was opened; a refused or aborted load still has
  // its handle and function pointers set.
  static void ExpectNothingLoaded() {
    EXPECT_EQ(_clp_ctx, nullptr);
    EXPECT_EQ(clp_library, nullptr);
    EXPECT_EQ(_clp_init, nullptr);
    EXPECT_EQ(_clp_ftw_hasNext, nullptr);
    EXPECT_EQ(_clp_ftw_getNext, nullptr);
    EXPECT_EQ(_clp_restore_post_exec, nullptr);
    EXPECT_EQ(_clp_close, nullptr);
  }

  // Holds the message catalogue and also serves as scratch space for the change list and for the
  // path of a library that does not exist.
  zt::TempDir nls_;
};

TEST_F(ClpLoadTest, WithoutAProviderNothingIsUsedOrReported) {
  unsetenv("ZR4_CLP_LIBRARY_PATH");
  EXPECT_EQ(ClpLoad("/mnt", 5, 2), CLP_LOAD_NOT_USED);
  EXPECT_EQ(clp_flags, 2);
  // An empty variable counts as unset. The flags change from 2 to 3 to show that each call stores
  // its own, even without a provider.
  Use("");
  EXPECT_EQ(ClpLoad("/mnt", 5, 3), CLP_LOAD_NOT_USED);
  EXPECT_EQ(clp_flags, 3);
  EXPECT_TRUE(dt::Reports().empty());
  ExpectNothingLoaded();
}

TEST_F(ClpLoadTest, ALibraryThatCannotBeLoadedIsAWarning) {
  std::string missing = nls_.file("libnone.so");
  Use(missing);
  EXPECT_EQ(ClpLoad("/mnt", 0, 0), CLP_LOAD_NOT_USED);
  ASSERT_EQ(dt::Reports().size(), 1u);
  EXPECT_EQ(dt::Reports()[0].severity, "Warning");
  // The path appears twice: once from the catalogue text and once because the dynamic loader's own
  // error text begins with it.
  std::string want = "Cannot load provider " + missing + ": " + missing;
  EXPECT_EQ(dt::Reports()[0].text.substr(0, want.size()), want) << dt::Reports()[0].text;
  EXPECT_NE(dt::Reports()[0].text.find("No such file"), std::string::npos) << dt::Reports()[0].text;
  ExpectNothingLoaded();
}

TEST_F(ClpLoadTest, AMissingEntryPointIsAWarningAndNothingIsCalled) {
  Use(Provider("noclose"));
  EXPECT_EQ(ClpLoad("/mnt", 0, 0), CLP_LOAD_NOT_USED);
  ASSERT_EQ(dt::Reports().size(), 1u);  // clp_init was not called: it would have reported
  EXPECT_EQ(dt::Reports()[0].severity, "Warning");
  // Only the start is compared, since the dynamic loader's wording follows; the check below looks
  // for the one phrase that matters in it.
  std::string want = "No clp_close in provider " + Provider("noclose") + ": ";
  EXPECT_EQ(dt::Reports()[0].text.substr(0, want.size()), want) << dt::Reports()[0].text;
  EXPECT_NE(dt::Reports()[0].text.find("undefined symbol: clp_close"), std::string::npos) << dt::Reports()[0].text;
  // The full check has to wait for ClpFree, because the library itself is still open here.
  EXPECT_EQ(_clp_ctx, nullptr);
  EXPECT_EQ(_clp_init, nullptr);
  ClpFree();
  ExpectNothingLoaded();
}

TEST_F(ClpLoadTest, AProviderThatRefusesTheMountPointIsAWarning) {
  Use(Provider("refuse"));
  EXPECT_EQ(ClpLoad("/mnt/a", 1700000000, 2), CLP_LOAD_NOT_USED);
  // The provider's line comes first, as it is reported from inside clp_init, before the loader
  // sees the NULL answer.
  EXPECT_EQ(dt::Reports(), (Reports{{"Normal", "\tCLP-API: init mount=/mnt/a value=1700000000 flags=2"},
                                    {"Warning", "Provider refuses /mnt/a"}}));
  EXPECT_EQ(_clp_ctx, nullptr);
  dt::Reports().clear();
  ClpFree();
  EXPECT_TRUE(dt::Reports().empty());  // no context: clp_close is not called
  ExpectNothingLoaded();
}

TEST_F(ClpLoadTest, AProviderThatAsksToAbortFailsTheLoad) {
  Use(Provider("abort"));
  EXPECT_EQ(ClpLoad("/mnt", 0, 1), CLP_LOAD_ABORT);
  EXPECT_EQ(dt::Reports(),
            (Reports{{"Normal", "\tCLP-API: init mount=/mnt value=0 flags=1"}, {"Critical", "Provider requests abort"}}));
  // The abort answer is no context: it is never handed back to the provider.
  EXPECT_EQ(_clp_ctx, nullptr);
  // Cleared so that a report from clp_close during ClpFree would stand out.
  dt::Reports().clear();
  ClpFree();
  EXPECT_TRUE(dt::Reports().empty());
  ExpectNothingLoaded();
}

TEST_F(ClpLoadTest, AWorkingProviderThroughItsWholeLife) {
  // Two lines make two changed objects, so clp_hasNext answers 2, then 1, then 0, which ends the
  // loop below.
  zt::WriteFile(nls_.file("changes"), "/mnt/a\n/mnt/b/c\n");
  setenv("ZELT_TEST_CLP_CHANGES", nls_.file("changes").c_str(), 1);
  Use(Provider("ok"));
  // The negative value shows that the signed 64-bit argument reaches the provider unchanged.
  ASSERT_EQ(ClpLoad("/mnt", -7, 0), CLP_LOAD_ACTIVE);
  EXPECT_EQ(dt::Reports(), (Reports{{"Normal", "\tCLP-API: init mount=/mnt value=-7 flags=0"},
                                    {"Normal", "Provider " + Provider("ok") + " active"}}));
  ASSERT_NE(_clp_ctx, nullptr);
  EXPECT_NE(clp_library, nullptr);
  std::vector<std::string> changed;
  while (_clp_ftw_hasNext(_clp_ctx) > 0) {
    char* path = nullptr;
    ASSERT_GE(_clp_ftw_getNext(_clp_ctx, &path, nullptr), 0);
    // Copied into a string at once, because the interface keeps the name valid only until the next
    // call.
    changed.push_back(path);
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"/mnt/a", "/mnt/b/c"}));
  dt::Reports().clear();
  EXPECT_EQ(_clp_restore_post_exec(_clp_ctx, "/mnt/a"), 0);
  ClpFree();
  // The close report proves that ClpFree called the provider with flags 0 before unloading it.
  EXPECT_EQ(dt::Reports(),
            (Reports{{"Normal", "\tCLP-API: restored /mnt/a"}, {"Normal", "\tCLP-API: close flags=0"}}));
  ExpectNothingLoaded();
  // A second life after the first.
  dt::Reports().clear();
  // Loading again works because ClpFree reset the whole state. The two reports are the provider's
  // init line and the loader's active message; this second provider is closed by the teardown.
  EXPECT_EQ(ClpLoad("/srv", 1, 0), CLP_LOAD_ACTIVE);
  EXPECT_EQ(dt::Reports().size(), 2u);
}

TEST_F(ClpLoadTest, TheLoaderTracesEveryStep) {
  std::string ok = Provider("ok");
  std::string noclose = Provider("noclose");
  // Runs three rounds, with no provider, an incomplete one and a working one, traced at level 66,
  // the level the loader uses.
  auto r = zt::RunTraced(
      [&] {
        unsetenv("ZR4_CLP_LIBRARY_PATH");
        ClpLoad("/mnt", 0, 0);
        ClpFree();
        setenv("ZR4_CLP_LIBRARY_PATH", noclose.c_str(), 1);
        ClpLoad("/mnt", 0, 0);
        ClpFree();
        setenv("ZR4_CLP_LIBRARY_PATH", ok.c_str(), 1);
        ClpLoad("/mnt", 0, 0);
        ClpFree();
        return 0;
      },
      "66");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // These texts are matched literally, including the name clp_handler.c, so rewording a trace in
  // the loader means changing them here too.
  for (std::string line :
       {std::string("clp_handler.c in function ClpLoad: No change log provider library specified in environment"),
        "clp_handler.c in function ClpLoad: Cannot load function \"clp_close\" from library \"" + noclose +
            "\". Error: ",
        "clp_handler.c in function ClpLoad: CLP API was initialized properly from the " + ok + " API library",
        std::string("clp_handler.c in function ClpFree: Freeing CLP library."),
        std::string("clp_handler.c in function ClpFree: Library handle successfully closed."),
        std::string("clp_handler.c function ClpFree. EXIT")})
    EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
  // One exit line per round: ClpFree traces it even when there was nothing to unload.
  EXPECT_EQ(zt::CountOf(r.trace, "clp_handler.c function ClpFree. EXIT"), 3) << r.trace;
}

TEST_F(ClpLoadTest, ReportHookCutsTheTextAt2038Characters) {
  // Of the 3000 characters 2038 remain, and the prefix is not counted in that limit. The short
  // second call shows that nothing of the long text carries over.
  std::string longText(3000, 'x');
  clp_reportHook(2, "%s", longText.c_str());
  clp_reportHook(0, "n=%d", 42);
  ASSERT_EQ(dt::Reports().size(), 2u);
  EXPECT_EQ(dt::Reports()[0].severity, "Major");
  EXPECT_EQ(dt::Reports()[0].text, "\tCLP-API: " + std::string(2038, 'x'));
  EXPECT_EQ(dt::Reports()[1], (dt::Report{"Warning", "\tCLP-API: n=42"}));
}

}  // namespace
