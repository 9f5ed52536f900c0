// Tests of the btrfs test (both answers through the statfs seam, failures)
// and of the script runner: scripts from lbin in the ordinary and both
// detached forms, the vetting table with its exact inet.log lines and
// reports, switched-off scripts, a missing program and the time-out taken
// from the environment.
#include "dacmn/ux_dacmn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "dacmn/dacmntest.h"

namespace {

// ---- DaIsBtrfs ----------------------------------------------------------------

long fakeType = 0;
std::string fakePath;

int FakeStatfs(const char* path, struct statfs* buf) {
  fakePath = path;
  *buf = {};
  buf->f_type = fakeType;
  return 0;
}

TEST(DaIsBtrfs, AnswersByTheFileSystemType) {
  zt::SysTableGuard guard;
  cmnSys.statfs = FakeStatfs;
  const struct {
    long type;
    int want;
  } cases[] = {
      {0x9123683E, 1},                // btrfs
      {0xEF53, 0},                    // ext4
      {0x58465342, 0},                // xfs
      {(long)0xFFFFFFFF9123683E, 1},  // the type word as a sign-extended 32-bit value
  };
  for (const auto& c : cases) {
    fakeType = c.type;
    EXPECT_EQ(DaIsBtrfs("/data/vol"), c.want) << std::hex << c.type;
    EXPECT_EQ(fakePath, "/data/vol");
  }
}

TEST(DaIsBtrfs, AFailedStatfsOrNoPathIsNoBtrfs) {
  {
    zt::SysTableGuard guard;
    cmnSys.statfs = FakeStatfs;
    fakeType = 0x9123683E;
    zt::SysFaults faults;
    faults.Fail(CmnSysId::statfs, EACCES);
    EXPECT_EQ(DaIsBtrfs("/data/vol"), 0);
    EXPECT_EQ(faults.Injected(), 1);
    fakePath.clear();
    EXPECT_EQ(DaIsBtrfs(nullptr), 0);
    EXPECT_EQ(fakePath, "");
  }
  // The real call: /proc is never btrfs, a missing path fails.
  EXPECT_EQ(DaIsBtrfs("/proc"), 0);
  EXPECT_EQ(DaIsBtrfs("/no/such/path/at/all"), 0);
}

TEST(DaIsBtrfs, ABtrfsPathIsTraced) {
  auto r = zt::RunTraced(
      [] {
        cmnSys.statfs = FakeStatfs;
        fakeType = 0x9123683E;
        return DaIsBtrfs("/data/vol");
      },
      "1-1023");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.trace.find("/data/vol is BTRFS."), std::string::npos) << r.trace;
}

// ---- DaRunScript ---------------------------------------------------------------

const std::vector<zt::CatEntry> kMessages = {
    {80, 48, "Scripts are switched off: %s"},
    {80, 49, "Script refused: %s"},
    {61, 3005, "System error %s for %s"},
};

// A script that writes its own path and arguments, one per line, to the
// file $ZT_OUT and exits with `code`.
std::string Script(int code) {
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$ZT_OUT.tmp\" && mv \"$ZT_OUT.tmp\" \"$ZT_OUT\"\nexit " +
         std::to_string(code) + "\n";
}

using Lines = std::vector<std::string>;

class DaRunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"lbin", "lbin/sub", "lbin/utilns", "nls"}) mkdir(dir_.file(d).c_str(), 0755);
    Put("lbin/myscript", Script(3));
    Put("lbin/sub/myscript", Script(4));
    Put("lbin/perl", Script(5));
  }

  void Put(const std::string& name, const std::string& text) {
    zt::WriteFile(dir_.file(name), text);
    chmod(dir_.file(name).c_str(), 0755);
  }

  // Runs `body` in a traced child whose lbin, shared logs and catalogue lie
  // in this test's folder, with reports captured and no script settings.
  zt::TracedResult Run(const std::function<void()>& body) {
    remove(dir_.file("out").c_str());
    auto r = zt::RunTraced(
        [&] {
          snprintf(cmnPanLBin, sizeof cmnPanLBin, "%s", dir_.file("lbin").c_str());
          zt::LogsInto(dir_.path());
          dt::CaptureReports(dir_.file("nls"), kMessages);
          for (const char* v : {"ZR4OEXECOFF", "ZR4SCRIPTOUTPUTTIMEOUT", "ZR4EXECTIMEOUT", "ZR4RUNSCRIPT"}) unsetenv(v);
          setenv("ZT_OUT", dir_.file("out").c_str(), 1);
          body();
          return ::testing::Test::HasFailure() ? 1 : 0;
        },
        "1-1023");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r;
  }

  std::string Lbin(const std::string& name) { return dir_.file("lbin/" + name); }

  // The lines the script wrote; empty when it did not run.
  Lines Ran() {
    std::string text = zt::ReadFile(dir_.file("out"));
    Lines lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  Lines InetLog() { return zt::LogMessages(zt::ReadFile(dir_.file("log/inet.log"))); }

  zt::TempDir dir_;
};

TEST_F(DaRunScriptTest, ScriptRunsFromLbinAndItsExitCodeIsReturned) {
  Run([] {
    EXPECT_EQ(DaRunScript("myscript a 'b c'", 0), 3);
    EXPECT_TRUE(dt::Reports().empty());
  });
  EXPECT_EQ(Ran(), (Lines{Lbin("myscript"), "a", "b c"}));
  EXPECT_TRUE(InetLog().empty());
}

TEST_F(DaRunScriptTest, ScriptInASubfolderOfLbin) {
  Run([] { EXPECT_EQ(DaRunScript("sub/myscript x", 30), 4); });
  EXPECT_EQ(Ran(), (Lines{Lbin("sub/myscript"), "x"}));
}

TEST_F(DaRunScriptTest, DetachedScriptIsStartedAndNotWaitedFor) {
  std::string out = dir_.file("out");
  Run([out] {
    EXPECT_EQ(DaRunScript("detach myscript a b", 0), 0);
    // The script runs on by itself; wait for its output, then reap it.
    for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // It may already have been reaped while the runner ignored SIGCHLD.
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    EXPECT_TRUE(pid > 0 || errno == ECHILD);
    EXPECT_TRUE(zt::NoChildrenLeft());
  });
  EXPECT_EQ(Ran(), (Lines{Lbin("myscript"), "a", "b"}));
  EXPECT_TRUE(InetLog().empty());
}

TEST_F(DaRunScriptTest, DetachHelperFormRunsTheNamedScript) {
  Run([] { EXPECT_EQ(DaRunScript("utilns/detach -debug 1-9 x -command myscript p1 p2 -dir /tmp", 0), 3); });
  EXPECT_EQ(Ran(), (Lines{Lbin("myscript"), "p1", "p2"}));
}

struct Refused {
  const char* command;
  Lines inetLog;
};

TEST_F(DaRunScriptTest, RefusedCommandsRunNothingAndAreLoggedAndReported) {
  const Refused cases[] = {
      {"myscript a;b",
       {"Security error ! Parameter a;b not allowed.", "Security error ! Execution of myscript a;b denied."}},
      {"/usr/bin/myscript",
       {"Security error ! Execution of /usr/bin/myscript denied.",
        "Security error ! Execution of /usr/bin/myscript denied."}},
      // lbin/perl exists, and still no interpreter runs.
      {"perl x", {"Security error ! Execution of perl denied.", "Security error ! Execution of perl x denied."}},
      {"detach", {"Security error ! Execution of detach denied.", "Security error ! Execution of detach denied."}},
  };
  for (const Refused& k : cases) {
    SCOPED_TRACE(k.command);
    remove(dir_.file("log/inet.log").c_str());
    std::string command = k.command;
    Run([command] {
      EXPECT_EQ(DaRunScript(command.c_str(), 0), -1);
      EXPECT_EQ(dt::Reports(), (std::vector<dt::Report>{{"Major", "Script refused: " + command}}));
    });
    EXPECT_TRUE(Ran().empty());
    EXPECT_EQ(InetLog(), k.inetLog);
  }
}

TEST_F(DaRunScriptTest, SwitchedOffScriptsAreLoggedAndNotRun) {
  auto r = Run([] {
    setenv("ZR4OEXECOFF", "1", 1);
    EXPECT_EQ(DaRunScript("myscript a", 0), 0);
    EXPECT_EQ(dt::Reports(), (std::vector<dt::Report>{{"Warning", "Scripts are switched off: myscript a"}}));
  });
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(InetLog(), (Lines{"ZR4OEXECOFF=1, script \"myscript a\" specified but not executed."}));
  // Only the value 1 switches them off.
  for (const char* value : {"0", "2"}) {
    SCOPED_TRACE(value);
    std::string v = value;
    Run([v] {
      setenv("ZR4OEXECOFF", v.c_str(), 1);
      EXPECT_EQ(DaRunScript("myscript a", 0), 3);
    });
    EXPECT_EQ(Ran(), (Lines{Lbin("myscript"), "a"}));
  }
}

TEST_F(DaRunScriptTest, AMissingProgramIsReportedAndNotLogged) {
  std::string missing = Lbin("nothere");
  auto r = Run([missing] {
    EXPECT_EQ(DaRunScript("nothere a", 0), -1);
    EXPECT_EQ(dt::Reports(),
              (std::vector<dt::Report>{{"Critical", "System error [2] No such file or directory for " + missing}}));
  });
  EXPECT_NE(r.trace.find("[DaRunScript] Exiting (stat returns -1)!"), std::string::npos) << r.trace;
  EXPECT_TRUE(InetLog().empty());
}

TEST_F(DaRunScriptTest, TimeOutComesFromTheCallerOrFromTheEnvironmentInMinutes) {
  auto r = Run([] {
    setenv("ZR4SCRIPTOUTPUTTIMEOUT", "2", 1);
    DbgPlain(1, "--- default");
    EXPECT_EQ(DaRunScript("myscript", 0), 3);
    DbgPlain(1, "--- given");
    EXPECT_EQ(DaRunScript("myscript", 7), 3);
  });
  size_t given = r.trace.find("--- given");
  ASSERT_NE(given, std::string::npos) << r.trace;
  // The runner's entry line shows the run record it was handed.
  size_t first = r.trace.find("flags:0x100, timeout:120,");
  size_t second = r.trace.find("flags:0x100, timeout:7,");
  EXPECT_LT(first, given) << r.trace;
  EXPECT_NE(second, std::string::npos) << r.trace;
  EXPECT_GT(second, given) << r.trace;
}

}  // namespace
