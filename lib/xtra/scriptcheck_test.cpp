// Tests of the script command-line check: the vetting table of programs and
// parameters, both detached forms, the exact inet.log lines of refusals and
// the length limit of lbin and program together.
#include "xtra/scriptcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/container/argv.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"

namespace {

struct Checked {
  int rc;
  std::vector<std::string> argv;
  int timeout;
  unsigned flags;
  std::vector<std::string> inetLog;
};

class ScriptCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { zt::LogsInto(dir_.path()); }

  // Splits `command` as the script runner does and checks it with the
  // time-out 42; the run record starts with timeout 5 and no flags.
  Checked Check(const std::string& command) {
    ArgvVector words = {};
    ArgvReadFromBuffer(&words, command.c_str());
    ArgvVector out = {};
    CmnRunScriptParams params = {};
    params.timeout = 5;
    Checked c;
    c.rc = removeDetachArgs(&out, &params, words.items, words.count, 42);
    for (int i = 0; i < out.count; i++) c.argv.push_back(out.items[i]);
    c.timeout = params.timeout;
    c.flags = params.flags;
    c.inetLog = zt::LogMessages(zt::ReadFile(dir_.file("log/inet.log")));
    ArgvFree(&out);
    ArgvFree(&words);
    return c;
  }

  std::string Lbin(const std::string& name) { return std::string(cmnPanLBin) + "/" + name; }

  zt::TempDir dir_;
};

using Lines = std::vector<std::string>;

TEST_F(ScriptCheckTest, LbinIsTheTestBuildsInstallTree) {
  // Scripts of the tests never come from the machine's own installation.
  std::string lbin = cmnPanLBin;
  EXPECT_NE(lbin, "/opt/zelt/lbin");
  EXPECT_EQ(lbin.substr(lbin.size() - 14), "/opt/zelt/lbin");
}

TEST_F(ScriptCheckTest, PlainScriptRunsFromLbinWithTheCallersTimeout) {
  Checked c = Check("sub/myscript a '' b");
  EXPECT_EQ(c.rc, SCRIPT_CHECK_RUN);
  EXPECT_EQ(c.argv, (Lines{Lbin("sub/myscript"), "a", "b"}));  // the empty word is left out
  EXPECT_EQ(c.timeout, 42);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_TRUE(c.inetLog.empty());
}

TEST_F(ScriptCheckTest, DetachFormStartsTheProgramWithoutWaiting) {
  Checked c = Check("detach myscript a b");
  EXPECT_EQ(c.rc, SCRIPT_CHECK_RUN_DETACHED);
  EXPECT_EQ(c.argv, (Lines{Lbin("myscript"), "a", "b"}));
  EXPECT_EQ(c.timeout, CMN_RUN_DETACHED);
  EXPECT_EQ(c.flags, (unsigned)CMN_RUN_NO_OUTPUT);
  EXPECT_TRUE(c.inetLog.empty());
}

TEST_F(ScriptCheckTest, DetachHelperRunsTheProgramItsCommandOptionNames) {
  Checked c = Check("utilns/detach -debug 1-9 x -command myscript p1 p2 -dir /tmp");
  EXPECT_EQ(c.rc, SCRIPT_CHECK_RUN_DETACHED);
  EXPECT_EQ(c.argv, (Lines{Lbin("myscript"), "p1", "p2"}));
  EXPECT_EQ(c.timeout, 0);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_TRUE(c.inetLog.empty());
}

struct HelperCase {
  const char* command;
  std::vector<std::string> argv;  // names relative to lbin first
};

TEST_F(ScriptCheckTest, DetachHelperOptionTable) {
  const HelperCase cases[] = {
      // -help anywhere: the helper itself runs, with nothing.
      {"utilns/detach -command myscript p1 -help", {"utilns/detach"}},
      {"utilns/detach -HELP", {"utilns/detach"}},
      // No -command: the helper itself.
      {"utilns/detach", {"utilns/detach"}},
      {"utilns/detach stray words", {"utilns/detach"}},
      // Abbreviations of the option table.
      {"utilns/detach -com myscript p", {"myscript", "p"}},
      {"utilns/detach -directory /tmp -command myscript", {"myscript"}},
      // A directory option followed by an option takes no value.
      {"utilns/detach -dir -command myscript p1", {"myscript", "p1"}},
      // Parameters end at the next option, known or not.
      {"utilns/detach -command myscript p1 -bogus p2", {"myscript", "p1"}},
      // -command without a name is passed over.
      {"utilns/detach -command -debug 3 -command s q", {"s", "q"}},
      {"utilns/detach -command", {"utilns/detach"}},
      // The last -command names the program, with its own parameters only.
      {"utilns/detach -command a x -command b y", {"b", "y"}},
      // Both detached forms together.
      {"detach utilns/detach -command myscript p1", {"myscript", "p1"}},
  };
  for (const HelperCase& k : cases) {
    SCOPED_TRACE(k.command);
    Checked c = Check(k.command);
    EXPECT_EQ(c.rc, SCRIPT_CHECK_RUN_DETACHED);
    Lines want = k.argv;
    want[0] = Lbin(want[0]);
    EXPECT_EQ(c.argv, want);
    EXPECT_EQ(c.timeout, 0);
    EXPECT_TRUE(c.inetLog.empty());
  }
}

struct RefusedCase {
  const char* command;
  const char* line;  // the inet.log line
};

TEST_F(ScriptCheckTest, RefusedCommandsAndTheirLogLines) {
  const RefusedCase cases[] = {
      {"myscript a;b", "Security error ! Parameter a;b not allowed."},
      {"myscript ok 'a b|c'", "Security error ! Parameter a b|c not allowed."},
      {"myscript $(id)", "Security error ! Parameter $(id) not allowed."},
      {"myscript ../x", "Security error ! Parameter ../x not allowed."},
      {"myscript a&", "Security error ! Parameter a& not allowed."},
      {"myscript <in", "Security error ! Parameter <in not allowed."},
      {"myscript >out", "Security error ! Parameter >out not allowed."},
      {"myscript `id`", "Security error ! Parameter `id` not allowed."},
      {"detach myscript a;b", "Security error ! Parameter a;b not allowed."},
      {"utilns/detach -command myscript a|b", "Security error ! Parameter a|b not allowed."},
      {"/usr/bin/myscript", "Security error ! Execution of /usr/bin/myscript denied."},
      {"perl x", "Security error ! Execution of perl denied."},
      {"bin/PERL.EXE", "Security error ! Execution of bin/PERL.EXE denied."},
      {"OpenSSL x", "Security error ! Execution of OpenSSL denied."},
      {"openssl.exe", "Security error ! Execution of openssl.exe denied."},
      {"../myscript", "Security error ! Execution of ../myscript denied."},
      {"sub/../../x", "Security error ! Execution of sub/../../x denied."},
      {"my;script", "Security error ! Execution of my;script denied."},
      {"''", "Security error ! Execution of  denied."},
      {"detach /bin/sh", "Security error ! Execution of /bin/sh denied."},
      {"utilns/detach -command /bin/sh", "Security error ! Execution of /bin/sh denied."},
      {"utilns/detach -command perl -e", "Security error ! Execution of perl denied."},
      // A detach without a program names nothing that could run.
      {"detach", "Security error ! Execution of detach denied."},
      {"", "Security error ! Execution of  denied."},
  };
  for (const RefusedCase& k : cases) {
    SCOPED_TRACE(k.command);
    zt::LogsInto(dir_.path());
    remove(dir_.file("log/inet.log").c_str());
    Checked c = Check(k.command);
    EXPECT_EQ(c.rc, SCRIPT_CHECK_DENIED);
    EXPECT_EQ(c.inetLog, (Lines{k.line}));
    // Nothing runnable is left behind: no program path in front.
    for (const std::string& a : c.argv) EXPECT_EQ(a.find(cmnPanLBin), std::string::npos) << a;
  }
}

TEST_F(ScriptCheckTest, LbinAndProgramMayTogetherHoldAtMost1022Characters) {
  size_t room = 1022 - strlen(cmnPanLBin);
  Checked fits = Check(std::string(room, 'a'));
  EXPECT_EQ(fits.rc, SCRIPT_CHECK_RUN);
  ASSERT_EQ(fits.argv.size(), 1u);
  EXPECT_EQ(fits.argv[0].size(), 1023u);
  EXPECT_TRUE(fits.inetLog.empty());

  Checked tooLong = Check(std::string(room + 1, 'a') + " p");
  EXPECT_EQ(tooLong.rc, SCRIPT_CHECK_BAD_NAME);
  EXPECT_EQ(tooLong.inetLog, (Lines{"[removeDetachArgs] Invalid script name received."}));
  EXPECT_EQ(tooLong.argv, (Lines{"p"}));
}

TEST_F(ScriptCheckTest, HelperParsingIsTraced) {
  auto r = zt::RunTraced(
      [this] {
        Check("utilns/detach -debug 1-9 -bogus x -command myscript p1 -dir /tmp -dir -help2");
        return 0;
      },
      "1-1023");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {"[removeDetachArgs] exe=utilns/detach, param num: 12",
                           "[removeDetachArgs] debug ignored 1-9", "[removeDetachArgs] ignored by parser -bogus",
                           "[removeDetachArgs] ignored x", "[removeDetachArgs] exe specified for detach=myscript",
                           "[removeDetachArgs] param[1]=p1", "[removeDetachArgs] directory /tmp ignored",
                           "[removeDetachArgs] option -help2 instead of directory",
                           "[removeDetachArgs] ignored by parser -help2", "[removeDetachArgs] delay: 0, flags: 0x0"})
    EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
}

}  // namespace
