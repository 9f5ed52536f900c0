// Library start-up and exit: identity, cell files, catalogue, trace, usage count, start without a catalogue.
#include "cmn/app/cmninit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "catwriter.h"
#include "cmn/cell/cmncell.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/trace/dbg.h"
#include "testsupport.h"

namespace {

// Every case starts the library in a child process, with the install tree in
// a temporary root: client configuration, catalogues and logs.
class CmnInitTest : public ::testing::Test {
 protected:
  void SetUp() override { zt::MakeInstallRoot(root_); }

  // Points the install paths of the child at the temporary root.
  void UseRoot() const { zt::UseInstallRoot(root_); }

  // The default catalogue, with one text.
  void WriteCatalogue() const { zt::WriteLocaleCatalogue(root_.file("nls"), "C", {{12, 1, "report"}}); }

  // Runs `body` in a child with the root in place; the child's failures fail
  // the case.
  zt::TracedResult Run(const std::function<void()>& body) const {
    return zt::ChildRun([&] { UseRoot(); }, body);
  }

  void WriteCellServer(const std::string& text) const { zt::WriteFile(root_.file("client/cell_server"), text); }

  // Runs `body` in a child that starts without a trace, with the root and a
  // catalogue in place and trace files going to `traces`; the child's
  // failures fail the case.
  void RunUntraced(const zt::TempDir& traces, const std::function<void()>& body) const {
    WriteCellServer("localhost");
    WriteCatalogue();
    zt::ChildResult r = zt::RunInChild([&] {
      UseRoot();
      for (const char* name : {"ZR4DBG", "ZR4OPTS", "ZR4DBG_PATH"}) unsetenv(name);
      setenv("ZR4DBGDIR", traces.path().c_str(), 1);
      body();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  zt::TempDir root_;
};

TEST_F(CmnInitTest, WithoutCatalogueEveryStepRunsAndTheResultIsFailure) {
  WriteCellServer("localhost\n");
  Run([&] {
    setenv("ZR4SGENABLED", "1", 1);
    EXPECT_EQ(CmnInitA("FSBK", "/home ws1", "", "", "", 2), -1);
    EXPECT_STREQ(CmnGetProgName(), "FSBK");
    EXPECT_STREQ(CmnGetAppArg(), "/home ws1");
    EXPECT_NE(cmnGlobal->startTime, 0u);
    EXPECT_EQ(cmnGlobal->initialised, 1);
    EXPECT_EQ(cmnGlobal->usageCount, 1);
    EXPECT_EQ(CmnIsInitialized(), 1);
    EXPECT_STREQ(cmnGlobal->cellManager, "localhost");
    EXPECT_STREQ(cmnGlobal->cellManagerCanon, "localhost");
    EXPECT_NE(std::string(cmnGlobal->hostName), "hostname_unknown");
    EXPECT_NE(cmnGlobal->globalOptions, nullptr);
    EXPECT_EQ(cmnClus, 1);
    EXPECT_EQ(cmnClusLibLoaded, 1);
    ErhPtd* e = ErhGetErrorPtr();
    EXPECT_EQ(e->initialised, 1);
    EXPECT_EQ(e->reportLevel, 2);
    EXPECT_EQ(CmnExit(), 0);
    EXPECT_EQ(CmnIsInitialized(), 0);
  });
}

TEST_F(CmnInitTest, WithCatalogueStartUpSucceeds) {
  WriteCellServer("localhost");
  WriteCatalogue();
  Run([&] {
    unsetenv("ZR4SGENABLED");
    EXPECT_EQ(CmnInitA("FSRS", "", "", "", "", 0), 0);
    EXPECT_EQ(cmnClus, 0);
    EXPECT_EQ(CmnExit(), 0);
  });
}

TEST_F(CmnInitTest, SecondStartKeepsIdentityAndUsageCount) {
  WriteCellServer("localhost");
  WriteCatalogue();
  Run([&] {
    EXPECT_EQ(CmnInitA("DVBK", "", "", "", "", 0), 0);
    WriteCellServer("127.0.0.1");
    EXPECT_EQ(CmnInitA("DVBK", "", "", "", "", 0), 0);
    EXPECT_STREQ(cmnGlobal->cellManager, "localhost");
    EXPECT_EQ(cmnGlobal->usageCount, 1);
    EXPECT_EQ(CmnExit(), 0);
    EXPECT_EQ(CmnExit(), 0);  // counted out once only
  });
}

// The "-debug" words given to CmnInit open the trace in ZR4DBGDIR; CmnExit
// ends it.  The start banner comes before the start-up's own trace, the
// resource limits after it, and the exit trace before the end banner.
TEST_F(CmnInitTest, DebugWordsOpenTheTraceAndExitEndsIt) {
  zt::TempDir traces;
  RunUntraced(traces, [&] {
    EXPECT_EQ(CmnInitA("FSBK", "", "bk.txt", "1-99", "", 0), 0);
    std::string pid = std::to_string(getpid());
    std::string path = traces.path() + "/ZR4DBG_" + pid + "__FSBK_" + cmnGlobal->hostName + "_" + pid + "_bk.txt";
    const char* open = DbgGetFileName();
    EXPECT_EQ(open != nullptr ? open : "", path);
    EXPECT_EQ(cmnGlobal->traceActive, 1);
    EXPECT_EQ(DbgGetRanges(), "1-99,ID:" + pid);

    // Trace ranges set again after start reach the running trace.
    EXPECT_EQ(DbgIsLevelOn(150), 0);
    CmnSetDebugAndErhLevel("150", -1);
    EXPECT_EQ(DbgIsLevelOn(150), 1);

    std::string started = zt::ReadFile(path);
    size_t banner = started.find("  DEBUGGING STARTED\n     PROGNAME: FSBK\n");
    size_t done = started.find("CmnInit() done");
    size_t limits = started.find("\n[DbgDumpLimits] RLIMIT_AS:");
    EXPECT_NE(started.find("     RANGES:   1-99,ID:" + pid + "\n"), std::string::npos) << started;
    EXPECT_NE(banner, std::string::npos) << started;
    EXPECT_NE(done, std::string::npos) << started;
    EXPECT_NE(limits, std::string::npos) << started;
    EXPECT_LT(banner, done);
    EXPECT_LT(done, limits);

    EXPECT_EQ(CmnExit(), 0);
    EXPECT_EQ(DbgIsActive(), 0);
    DbgPlain(1, "after the end");
    std::string ended = zt::ReadFile(path);
    size_t exitLine = ended.find("CmnExit(cmnUsageCount:1)");
    size_t endBanner = ended.find("  DEBUGGING ENDED PROPERLY\n");
    EXPECT_NE(exitLine, std::string::npos) << ended;
    EXPECT_NE(endBanner, std::string::npos) << ended;
    EXPECT_LT(exitLine, endBanner);
    EXPECT_EQ(ended.find("after the end"), std::string::npos);
  });
  EXPECT_NE(zt::TraceFileIn(traces.path()), "");
}

// Without "-debug" words (and without ZR4DBG) the process is not traced.
TEST_F(CmnInitTest, WithoutDebugWordsNothingIsTraced) {
  zt::TempDir traces;
  RunUntraced(traces, [&] {
    EXPECT_EQ(CmnInitA("FSBK", "", "bk.txt", "", "", 0), 0);
    EXPECT_EQ(DbgIsActive(), 0);
    EXPECT_EQ(cmnGlobal->traceActive, 0);
    EXPECT_EQ(CmnExit(), 0);
  });
  EXPECT_EQ(zt::TraceFileIn(traces.path()), "");
}

TEST_F(CmnInitTest, MissingCellServerMarks2001AndStartUpClearsIt) {
  WriteCatalogue();
  auto r = Run([&] {
    char* host = reinterpret_cast<char*>(1);
    EXPECT_EQ(CliReadCSHost(&host), -1);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(ErhGetError(), CMN_ERR_CELLSERVER);
    EXPECT_EQ(ErhGetErrorPtr()->severity, ERH_SEV_CRITICAL);
    ErhClear("", 0);

    EXPECT_EQ(CmnInitA("FSBK", "", "", "", "", 0), 0);
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_STREQ(cmnGlobal->cellManager, "unnamed");
    EXPECT_STREQ(cmnGlobal->cellManagerCanon, cmnGlobal->hostName);
  });
  EXPECT_EQ(zt::CountOf(r.err, "CliReadCSHost] read"), 0) << "a missing file is not an unexpected failure";
}

TEST_F(CmnInitTest, UnreadableCellServerIsTracedAndMarks2001) {
  mkdir(root_.file("client/cell_server").c_str(), 0755);  // read() fails with EISDIR
  auto r = Run([&] {
    char* host = nullptr;
    EXPECT_EQ(CliReadCSHost(&host), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_CELLSERVER);
  });
  EXPECT_GE(zt::CountOf(zt::Unexpected(r), "[CliReadCSHost] read("), 1) << r.trace;
}

TEST_F(CmnInitTest, CellServerSkipsEmptyAndUnresolvableLines) {
  WriteCellServer("\n\nzelt-no-such-host-for-tests\nLOCALHOST\nfirst-after\n");
  Run([&] {
    char* host = nullptr;
    EXPECT_EQ(CliReadCSHost(&host), 0);
    EXPECT_EQ(zt::Take(host), "LOCALHOST");
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_EQ(CmnInitA("FSBK", "", "", "", "", 0), -1);
    EXPECT_STREQ(cmnGlobal->cellManager, "LOCALHOST");
    EXPECT_STREQ(cmnGlobal->cellManagerCanon, "localhost");
  });
}

TEST_F(CmnInitTest, CellServerWithoutResolvableLineMarks2001) {
  WriteCellServer("\n\n");
  Run([&] {
    char* host = nullptr;
    EXPECT_EQ(CliReadCSHost(&host), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_CELLSERVER);
  });
}

TEST_F(CmnInitTest, FirewallFile) {
  Run([&] {
    int32_t flags = 77;
    EXPECT_EQ(CmnReadFirewallFile(&flags), 0);  // missing: 0 and success
    EXPECT_EQ(flags, 0);

    zt::WriteFile(root_.file("client/firewall"), "");
    flags = 77;
    EXPECT_EQ(CmnReadFirewallFile(&flags), -1);  // empty: an error, flags 0
    EXPECT_EQ(flags, 0);

    zt::WriteFile(root_.file("client/firewall"), std::string("\x21\x80", 2));
    EXPECT_EQ(CmnReadFirewallFile(&flags), 0);  // two bytes fill the first two
    int32_t expected = 0;
    memcpy(&expected, "\x21\x80", 2);
    EXPECT_EQ(flags, expected);

    cmnGlobal->cmnFirewallMode = 0;
    EXPECT_EQ(CmnWriteFirewallFile(0x81), 0);
    EXPECT_EQ(cmnGlobal->cmnFirewallMode, 0x81);
    EXPECT_EQ(CmnReadFirewallFile(&flags), 0);
    EXPECT_EQ(flags, 0x81);
    EXPECT_EQ(zt::ReadFile(root_.file("client/firewall")).size(), 4u);
  });
}

TEST_F(CmnInitTest, FirewallFlagsAreReadAtStartUp) {
  WriteCatalogue();
  const int32_t word = 0x20;
  zt::WriteFile(root_.file("client/firewall"), std::string(reinterpret_cast<const char*>(&word), sizeof word));
  Run([&] {
    CmnInitA("FSBK", "", "", "", "", 0);
    EXPECT_EQ(cmnGlobal->cmnFirewallMode, 0x20);
  });
}

// The defaults of the install paths share the build-time root.
TEST(InstallPaths, DefaultsLieUnderOneRoot) {
  const std::string base = cmnPanBase;
  ASSERT_GE(base.size(), strlen("/opt/zelt"));
  const std::string root = base.substr(0, base.size() - strlen("/opt/zelt"));
  const struct {
    const char* value;
    const char* suffix;
  } paths[] = {
      {cmnPanBase, "/opt/zelt"},
      {cmnPanBaseAppData, "/opt/zelt"},
      {cmnPanBaseSAppData, "/opt/zelt"},
      {cmnPanLBin, "/opt/zelt/lbin"},
      {cmnPanLib, "/opt/zelt/lib"},
      {cmnPanLib64, "/opt/zelt/lib64"},
      {cmnPanNls, "/opt/zelt/lib/nls"},
      {cmnPanConfig, "/etc/opt/zelt/server"},
      {cmnPanConfigClient, "/etc/opt/zelt/client"},
      {cmnPanClientCertificates, "/etc/opt/zelt/client/certificates"},
      {cmnPanLog, "/var/opt/zelt/log"},
      {cmnPanLogCM, "/var/opt/zelt/server/log"},
      {cmnPanTmp, "/var/opt/zelt/tmp"},
      {cmnPanEnhincrDB, "/var/opt/zelt/enhincrdb"},
      {cmnPanSessMsg, "/var/opt/zelt/server/db80/msg"},
  };
  for (const auto& p : paths) EXPECT_EQ(std::string(p.value), root + p.suffix);
  // A test build's root is its own, below the build folder: tests that use
  // the defaults never touch the machine's install tree.
  for (const auto& p : paths) EXPECT_TRUE(zt::InTestArea(p.value)) << p.value;
}

int DirectoriesWithSeparators(char* base, char* appData, char* log, char* tmp) {
  strcpy(base, "/srv/host/base//");
  strcpy(appData, "/srv/host/data\\");
  log[0] = '\0';
  tmp[0] = '\0';
  return 0;
}

int DirectoriesFailing(char*, char*, char*, char*) { return 5; }

TEST(CmnInitEnvironment, EmbeddedHostFillsTheDirectories) {
  auto r = zt::ChildChecks([] {
    cmnDefine_XJ_AGNOSTIC = 1;
    cmnPanBaseSAppData[0] = '\0';
    cmnInitializationInfo.directories = DirectoriesWithSeparators;
    EXPECT_EQ(CmnInitializeEnvironment(), 0);
    EXPECT_STREQ(cmnPanBase, "/srv/host/base");
    EXPECT_STREQ(cmnPanBaseAppData, "/srv/host/data");
    EXPECT_STREQ(cmnPanLog, "/srv/host/data/log/");
    EXPECT_STREQ(cmnPanTmp, "/srv/host/data/tmp/");
    EXPECT_STREQ(cmnPanBaseSAppData, "/srv/host/data");

    cmnInitializationInfo.directories = DirectoriesFailing;
    EXPECT_EQ(CmnInitializeEnvironment(), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_ENVIRONMENT);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(CmnInitTest, WithoutInstallTreeStartUpCarriesOn) {
  Run([&] {
    cmnDefine_NOINSTALL = 1;
    // The log folder falls back to /tmp here: keep the machine's
    // /tmp/debug.log out of the test.
    cmnDefine_DISABLE_DBG_UNEXPECTED = 1;
    snprintf(cmnPanLog, sizeof cmnPanLog, "%s", root_.file("no/such/log").c_str());
    EXPECT_EQ(CmnInitA("FSBK", "", "", "", "", 0), -1);
    EXPECT_STREQ(cmnPanLog, "/tmp");
    EXPECT_EQ(CmnIsInitialized(), 1);
  });
}

// The closing trace line of a start-up: "done" whenever all steps ran to the
// end (also without install tree, whose failures only show in the result),
// "failed" when a missing catalogue fails a start-up of an installed product.
TEST_F(CmnInitTest, ClosingTraceLineFollowsTheInstallTree) {
  struct Case {
    const char* name;
    bool noInstall;
    bool catalogue;
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {"installed", false, true, 0, "CmnInit() done"},
      {"no catalogue", false, false, -1, "CmnInit() failed"},
      {"no install tree", true, true, -1, "CmnInit() done"},
  };
  for (const Case& c : cases) {
    zt::TempDir traces;
    RunUntraced(traces, [&] {
      // Keep level -2 events out of the machine's /tmp/debug.log, where the
      // log folder of a start-up without install tree falls back to.
      cmnDefine_DISABLE_DBG_UNEXPECTED = 1;
      if (!c.catalogue) snprintf(cmnPanNls, sizeof cmnPanNls, "%s", root_.file("no/such/nls").c_str());
      if (c.noInstall) {
        cmnDefine_NOINSTALL = 1;
        snprintf(cmnPanLog, sizeof cmnPanLog, "%s", root_.file("no/such/log").c_str());
      }
      EXPECT_EQ(CmnInitA("FSBK", "", "bk.txt", "1", "", 0), c.rc) << c.name;
    });
    std::string trace = zt::ReadFile(zt::TraceFileIn(traces.path()));
    EXPECT_NE(trace.find(std::string("[  1] ") + c.line + "\n"), std::string::npos) << c.name << "\n" << trace;
    EXPECT_EQ(zt::CountOf(trace, "CmnInit() "), 1) << c.name << "\n" << trace;
  }
}

TEST(CmnInitExit, ExitProcessEndsWithTheStatus) {
  auto r = zt::RunInChild([] {
    CmnExitProcess(7);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 7);
}

TEST(CmnInitExit, ExitWithoutRecordChangesNothing) {
  auto r = zt::ChildChecks([] {
    EXPECT_EQ(CmnIsInitialized(), 0);
    EXPECT_EQ(CmnExit(), 0);
    EXPECT_EQ(CmnPrepareArgs(nullptr, nullptr), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
