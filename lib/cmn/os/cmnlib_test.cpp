// Run-time loading of shared libraries and the one error a failure leaves.
#include "cmn/os/cmnlib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"

namespace {

// Drives the loader through failure and success inside zt::ChildChecks and inspects the error
// record after each step. A failed load or look-up must leave its own 1026 error, and a handle
// goes from load through look-up to free, which clears it.
TEST(ZR4LoadLibrary, FailureLeavesOneErrorNamingTheLibrary) {
  auto r = zt::ChildChecks([] {
    // Marked first so that the checks below prove that the failed load replaces an older error
    // instead of keeping it.
    ErhMark(1234, 0, "Earlier", ERH_SEV_WARNING, "", 1);
    EXPECT_EQ(ZR4_LoadLibraryNow("/nonexistent/libnothing.so"), nullptr);
    ErhPtd* e = ErhGetErrorPtr();
    EXPECT_EQ(e->code, ERH_SYSERR);
    EXPECT_EQ(e->severity, ERH_SEV_MAJOR);
    EXPECT_STREQ(e->markFunction, "dlopen");
    // Only the start is compared, because the loader's own message follows it.
    EXPECT_EQ(std::string(e->sysErrText).rfind("/nonexistent/libnothing.so: ", 0), 0u) << e->sysErrText;
    EXPECT_STREQ(e->info, "");
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(ZR4LoadLibrary, LoadLookUpAndFree) {
  auto r = zt::ChildChecks([] {
    void* handle = ZR4_LoadLibrary("libc.so.6", RTLD_LAZY);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(ZR4_GetProcAddress(handle, "strlen"), nullptr);
    EXPECT_EQ(ErhGetError(), 0);

    EXPECT_EQ(ZR4_GetProcAddress(handle, "zelt_no_such_symbol"), nullptr);
    EXPECT_EQ(ErhGetError(), ERH_SYSERR);
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "dlsym");
    EXPECT_EQ(std::string(ErhGetErrorPtr()->sysErrText).rfind("zelt_no_such_symbol: ", 0), 0u);

    EXPECT_EQ(ZR4_FreeLibrary(&handle), 1);
    EXPECT_EQ(handle, nullptr);
    // The first free set the handle to NULL, so this one returns 0 without reaching dlclose.
    EXPECT_EQ(ZR4_FreeLibrary(&handle), 0);
    EXPECT_EQ(ZR4_FreeLibrary(nullptr, 0), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
