// Child programs under both runners: exit codes, output, input, time-outs, users, signals, other children.
#include "cmn/run/runscript.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmn/cell/globalopt.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/nlstest.h"
#include "cmn/testing/sysfault.h"

// Every user look-up of this test program passes here on its way to the C
// library, and the first ones are noted with the process that made them: a
// look-up made in a forked child is noted in the child's memory only.
namespace {
struct Lookup {
  char name[64];
  pid_t pid;
};
Lookup lookups[64];
int lookupCount;
}  // namespace

extern "C" struct passwd* getpwnam(const char* name) {
  using Real = struct passwd* (*)(const char*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwnam"));
  if (lookupCount < 64) {
    snprintf(lookups[lookupCount].name, sizeof lookups[lookupCount].name, "%s", name);
    lookups[lookupCount++].pid = getpid();
  }
  return real(name);
}

namespace {

// Lines handed to a test callback.
int Collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
  return 0;
}

std::string Collected(const CmnRunScriptParams& p) {
  return p.collected.data != nullptr ? std::string(p.collected.data, p.collected.used) : "";
}

// Waits (at most about ten seconds) until `path` exists.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 1000; i++) {
    if (access(path.c_str(), F_OK) == 0) return true;
    poll(nullptr, 0, 10);
  }
  return false;
}

// Small programs written by the tests, and a run record that the test frees.
class RunFixture : public ::testing::Test {
 protected:
  ~RunFixture() override { CmnBufferFree(&p.collected); }

  void Reset() {
    CmnBufferFree(&p.collected);
    p = {};
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    zt::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }

  int Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return CmnRunScriptEx((int)args.size(), argv.data(), &p);
  }

  // Kills and reaps the process whose id a script wrote into `file`.
  void KillFromPidFile(const std::string& file) {
    ASSERT_TRUE(AwaitFile(file));
    pid_t pid = (pid_t)atoi(zt::ReadFile(file).c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  zt::TempDir dir;
  CmnRunScriptParams p = {};
};

// The same behaviour from both runners; the parameter is the runner number.
class BothRunners : public RunFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 1)
      setenv("ZR4RUNSCRIPT", "1", 1);
    else
      unsetenv("ZR4RUNSCRIPT");
  }
  void TearDown() override {
    unsetenv("ZR4RUNSCRIPT");
    unsetenv("ZR4EXECTIMEOUT");
  }
  // Runner 2 waits for output and exit with poll: its time-outs can run on
  // the simulated clock.  Runner 1 times out by alarm(), in real seconds:
  // no clock for it.
  std::unique_ptr<zt::FakeClock> SimulatedWaits() {
    if (GetParam() != 2) return nullptr;
    auto clock = std::make_unique<zt::FakeClock>();
    clock->SimulateWaits();
    return clock;
  }
};

INSTANTIATE_TEST_SUITE_P(Runner, BothRunners, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return "Runner" + std::to_string(i.param); });

TEST_P(BothRunners, ExitStatusOfTheProgram) {
  for (int code : {0, 3, 255}) {
    Reset();
    EXPECT_EQ(Run({Script("exit.sh", "exit " + std::to_string(code) + "\n")}), 0) << code;
    EXPECT_EQ(p.exitCode, code);
  }
}

TEST_P(BothRunners, ProgramThatCannotStart) {
  EXPECT_EQ(Run({dir.file("missing")}), -3);
  EXPECT_EQ(p.exitCode, ENOENT);
  zt::WriteFile(dir.file("plain"), "not a program\n");
  Reset();
  EXPECT_EQ(Run({dir.file("plain")}), -3);
  EXPECT_EQ(p.exitCode, EACCES);
}

// System-call faults while a program is started: the result and exitCode
// the run reports, and that no descriptor and no child is left behind.
// The program reads its input, so that both runners make two pipes or more.
TEST_P(BothRunners, SystemCallFaultsOfTheStart) {
  using Id = CmnSysId;
  struct Case {
    const char* what;
    std::function<void(zt::SysFaults&)> plan;
    int rc;
    int exitCode;
    int injectedHere;  // an exec fault hits in the forked child, not counted here
  } cases[] = {
      {"the first pipe fails", [](zt::SysFaults& f) { f.Fail(Id::pipe2, EMFILE); }, -1, EMFILE, 1},
      {"the second pipe fails", [](zt::SysFaults& f) { f.Fail(Id::pipe2, ENFILE, 2); }, -1, ENFILE, 1},
      {"the fork fails", [](zt::SysFaults& f) { f.Fail(Id::fork, EAGAIN); }, -1, EAGAIN, 1},
      {"the exec fails", [](zt::SysFaults& f) { f.Fail(Id::execvp, EACCES); }, -3, EACCES, 0},
      {"the exec fails with an error of its own", [](zt::SysFaults& f) { f.Fail(Id::execvp, E2BIG); }, -3, E2BIG,
       0},
  };
  std::string prog = Script("read.sh", "read x\nexit 0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = zt::ChildChecks([&] {
      std::set<int> before = zt::OpenFds();
      Reset();
      p.stdinText = "x\n";
      {
        zt::SysFaults faults;
        c.plan(faults);
        EXPECT_EQ(Run({prog}), c.rc);
        EXPECT_EQ(faults.Injected(), c.injectedHere);
      }
      EXPECT_EQ(p.exitCode, c.exitCode);
      EXPECT_EQ(zt::OpenFds(), before);
      EXPECT_TRUE(zt::NoChildrenLeft());
      // The next run is not disturbed by what the failed one left.
      Reset();
      p.stdinText = "x\n";
      EXPECT_EQ(Run({prog}), 0);
      EXPECT_EQ(p.exitCode, 0);
      EXPECT_EQ(zt::OpenFds(), before);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

// More input than a pipe holds: the write can only end when the child whose
// exec failed has gone, and the exec's error is still the one reported.
TEST_P(BothRunners, AFailedExecWithInputLeftUnwrittenReportsTheExecError) {
  std::string prog = Script("read.sh", "read x\nexit 0\n");
  auto r = zt::ChildChecks([&] {
    std::set<int> before = zt::OpenFds();
    Reset();
    std::string input(1 << 20, 'x');
    p.stdinText = input.c_str();
    {
      zt::SysFaults faults;
      faults.Fail(CmnSysId::execvp, EACCES);
      EXPECT_EQ(Run({prog}), -3);
    }
    EXPECT_EQ(p.exitCode, EACCES);
    EXPECT_TRUE(zt::NoChildrenLeft());
    EXPECT_EQ(zt::OpenFds(), before);  // the output that ended is closed
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_P(BothRunners, ProgramKilledBySignal) {
  int rc = Run({Script("kill.sh", "kill -9 $$\n")});
  if (GetParam() == 2) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.exitCode, 1009);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(p.exitCode, 109);
  }
}

TEST_P(BothRunners, LinesReachTheCallbackWithTheirNewlines) {
  std::vector<std::string> lines;
  p.output = Collect;
  p.outputContext = &lines;
  EXPECT_EQ(Run({Script("two.sh", "printf 'first\\nsecond'\n")}), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "second"}));
}

TEST_P(BothRunners, ArgumentsReachTheProgramUnchanged) {
  std::string s = Script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  p.flags = CMN_RUN_COLLECT;
  EXPECT_EQ(Run({s, "a b", "$(id)", "'q'", "*", "", "x;y"}), 0);
  EXPECT_EQ(Collected(p), "[a b]\n[$(id)]\n['q']\n[*]\n[]\n[x;y]\n");
}

TEST_P(BothRunners, OutputOfVariousSizesIsCollectedWhole) {
  std::string lines = Script("lines.sh", "yes 0123456789 | head -c \"$1\"\n");
  for (int size : {0, 1, 4095, 4096, 65537, 1 << 20}) {
    Reset();
    p.flags = CMN_RUN_COLLECT;
    ASSERT_EQ(Run({lines, std::to_string(size)}), 0) << size;
    std::string expect;
    while ((int)expect.size() < size) expect += "0123456789\n";
    expect.resize((size_t)size);
    EXPECT_EQ(Collected(p), expect) << size;
  }
  // One line of 300000 characters without a newline.
  Reset();
  p.flags = CMN_RUN_COLLECT;
  ASSERT_EQ(Run({Script("long.sh", "head -c 300000 /dev/zero | tr '\\0' y\n")}), 0);
  EXPECT_EQ(Collected(p), std::string(300000, 'y'));
}

TEST_P(BothRunners, InputOfVariousSizesReachesTheProgram) {
  std::string cat = Script("cat.sh", "exec cat\n");
  for (size_t size : {(size_t)0, (size_t)10, (size_t)65536, (size_t)(1 << 20)}) {
    std::string input;
    for (size_t i = 0; input.size() < size; i++) input += "line " + std::to_string(i) + "\n";
    input.resize(size);
    Reset();
    p.flags = CMN_RUN_COLLECT;
    p.stdinText = input.c_str();
    // A program that echoes its input while reading it must not block the
    // run, whatever the size.
    ASSERT_EQ(Run({cat}), 0) << size;
    EXPECT_EQ(p.exitCode, 0);
    EXPECT_TRUE(Collected(p) == input) << size;
  }
}

TEST_P(BothRunners, InputThatTheProgramRefusesIsAFailedRun) {
  // A program may leave part of its input unread: the text went into the
  // pipe before it ended.
  p.stdinText = "first\nignored\n";
  EXPECT_EQ(Run({Script("one.sh", "read x\nexit 0\n")}), 0);
  EXPECT_EQ(p.exitCode, 0);
  // A large one cannot be delivered to a program that is gone.
  std::string big(1 << 20, 'i');
  Reset();
  p.stdinText = big.c_str();
  EXPECT_EQ(Run({Script("gone.sh", "exit 0\n")}), -3);
  EXPECT_EQ(p.exitCode, EPIPE);
}

TEST_P(BothRunners, SilentProgramTimesOut) {
  std::string pidFile = dir.file("pid");
  std::string s = Script("silent.sh", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                          "\nexec sleep 30\n");
  p.timeout = 1;
  auto clock = SimulatedWaits();
  EXPECT_EQ(Run({s}), -2);
  EXPECT_EQ(p.exitCode, EINVAL);  // a failed run never reports 0
  // The program is left running.
  KillFromPidFile(pidFile);
}

TEST_P(BothRunners, ExecTimeoutFromTheEnvironment) {
  std::string pidFile = dir.file("pid");
  std::string s = Script("silent.sh", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                          "\nexec sleep 30\n");
  setenv("ZR4EXECTIMEOUT", "1", 1);
  auto clock = SimulatedWaits();
  EXPECT_EQ(Run({s}), -2);
  KillFromPidFile(pidFile);
}

TEST_P(BothRunners, TimeoutCountsFromTheLastOutput) {
  std::vector<std::string> lines;
  p.output = Collect;
  p.outputContext = &lines;
  p.timeout = 2;
  if (GetParam() == 1) {
    // Four lines 0.6 s apart: 2.4 s in all, each gap below the time-out.
    EXPECT_EQ(Run({Script("ticks.sh", "for i in 1 2 3 4; do echo $i; sleep 0.6; done\nexit 6\n")}), 0);
  } else {
    // The program writes a line whenever the test feeds one, every 1.5
    // simulated seconds: 6 s in all, each gap below the time-out.
    std::string fifo = dir.file("feed");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    auto clock = SimulatedWaits();
    for (int i = 1; i <= 4; i++) {
      clock->At(1500 * i, [&feed, i] {
        std::string line = std::to_string(i) + "\n";
        EXPECT_EQ(write(feed, line.data(), line.size()), (ssize_t)line.size());
        if (i == 4) {
          close(feed);  // the end of the program's input
          feed = -1;
        }
      });
    }
    EXPECT_EQ(Run({Script("ticks.sh", "exec 3<" + fifo + "\nwhile read -r l <&3; do echo $l; done\nexit 6\n")}), 0);
    EXPECT_EQ(clock->ElapsedMs(), 6000);
    if (feed >= 0) close(feed);
  }
  EXPECT_EQ(p.exitCode, 6);
  EXPECT_EQ(lines.size(), 4u);
}

TEST_P(BothRunners, UnreadOutputDoesNotBlockTheProgram) {
  p.flags = CMN_RUN_NO_OUTPUT;
  EXPECT_EQ(Run({Script("chatty.sh", "yes | head -c 1000000\nexit 5\n")}), 0);
  EXPECT_EQ(p.exitCode, 5);
}

TEST_P(BothRunners, ProgramThatClosesItsOutputAndRunsOn) {
  EXPECT_EQ(Run({Script("close.sh", "echo early\nexec >&-\nsleep 0.3\nexit 4\n")}), 0);
  EXPECT_EQ(p.exitCode, 4);
}

// A child of the caller that ends during a run keeps its exit status for
// the caller, and the caller's SIGCHLD handler hears of it.
volatile sig_atomic_t sigchldCount;
void CountSigchld(int) { sigchldCount = sigchldCount + 1; }

TEST_P(BothRunners, OtherChildrenKeepTheirExitStatus) {
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool withHandler : {false, true}) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = withHandler ? CountSigchld : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &old);
    sigchldCount = 0;
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      char c;
      int fd = open(fifo.c_str(), O_RDONLY);
      ssize_t n = fd >= 0 ? read(fd, &c, 1) : -1;
      _exit(n == 1 ? 7 : 8);
    }
    // The program lets the other child end and runs on for a moment.
    Reset();
    EXPECT_EQ(Run({Script("release.sh", "echo go > " + fifo + "\nsleep 0.5\nexit 2\n")}), 0);
    EXPECT_EQ(p.exitCode, 2);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other) << strerror(errno);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    struct sigaction now = {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, sa.sa_handler);  // the caller's action is back
    if (withHandler) {
      EXPECT_GE(sigchldCount, 1);
    }
    sigaction(SIGCHLD, &old, nullptr);
  }
}

// The program starts with the signal mask the caller had before the run
// (SIGCHLD not blocked), and the caller's mask is unchanged afterwards.
TEST_P(BothRunners, ProgramGetsTheCallersSignalMask) {
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &before);
  // No shell in between: a shell changes its own mask.
  p.flags = CMN_RUN_COLLECT | CMN_RUN_SEARCH_PATH;
  EXPECT_EQ(Run({"sed", "-n", "s/^SigBlk:[[:space:]]*//p", "/proc/self/status"}), 0);
  sigprocmask(SIG_SETMASK, &before, &after);
  unsigned long long mask = strtoull(Collected(p).c_str(), nullptr, 16);
  EXPECT_NE(mask & (1ULL << (SIGUSR1 - 1)), 0u) << Collected(p);
  EXPECT_EQ(mask & (1ULL << (SIGCHLD - 1)), 0u) << Collected(p);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGCHLD), 0);
}

TEST_P(BothRunners, RunsAsAnotherUserWithThatUsersGroupsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  p.flags = CMN_RUN_COLLECT;
  p.user = "nobody";
  ASSERT_EQ(Run({"/usr/bin/id"}), 0);
  EXPECT_EQ(p.exitCode, 0);
  std::string out = Collected(p);
  EXPECT_NE(out.find("uid=65534("), std::string::npos) << out;
  EXPECT_NE(out.find("gid=65534("), std::string::npos) << out;
  size_t groups = out.find("groups=");
  ASSERT_NE(groups, std::string::npos) << out;
  EXPECT_EQ(out.find("0(root)", groups), std::string::npos) << out;
  EXPECT_EQ(out.find(','), std::string::npos) << out;  // one group only
}

TEST_P(BothRunners, UnknownUserFallsBackToTheScriptUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  GlobalOptions* g = CmnGlobalOptionsEnsure();
  snprintf(g->ScriptUser, sizeof g->ScriptUser, "%s", "nobody");
  p.flags = CMN_RUN_COLLECT;
  p.user = "zelt-no-such-user";
  EXPECT_EQ(Run({"/usr/bin/id", "-u"}), 0);
  EXPECT_EQ(Collected(p), "65534\n");
  g->ScriptUser[0] = '\0';
}

TEST_P(BothRunners, UnknownUserWithoutScriptUser) {
  p.flags = CMN_RUN_COLLECT;
  p.user = "zelt-no-such-user";
  int rc = Run({"/usr/bin/id", "-u"});
  if (GetParam() == 2) {
    EXPECT_EQ(rc, -3);
    EXPECT_NE(p.exitCode, 0);
  } else {
    // Runner 1's child says so on its output and exits with 13.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.exitCode, 13);
    EXPECT_NE(Collected(p), "");
  }
  EXPECT_EQ(Collected(p).find("65534"), std::string::npos);
}

// The child of a run only makes system calls: the user (and, for a
// privileged caller, the group list) is looked up before the fork.
TEST_P(BothRunners, UserIsLookedUpBeforeTheFork) {
  lookupCount = 0;
  p.flags = CMN_RUN_COLLECT;
  p.user = "nobody";
  int rc = Run({"/usr/bin/id", "-u"});
  bool byTheCaller = false;
  for (int i = 0; i < lookupCount; i++) {
    if (strcmp(lookups[i].name, "nobody") == 0 && lookups[i].pid == getpid()) byTheCaller = true;
  }
  EXPECT_TRUE(byTheCaller);
  if (geteuid() == 0) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Collected(p), "65534\n");
  }
}

TEST_F(RunFixture, Runner1SaysWhichUserIsUnknown) {
  zt::ChildResult r = zt::RunInChild([&] {
    zt::UseTestCatalogue(dir.file("nls"), {{61, 10004, "Cannot run as user %s."}});
    setenv("ZR4RUNSCRIPT", "1", 1);
    p.flags = CMN_RUN_COLLECT;
    p.user = "zelt-no-such-user";
    EXPECT_EQ(Run({"/usr/bin/id", "-u"}), 0);
    EXPECT_EQ(p.exitCode, 13);
    EXPECT_EQ(Collected(p), "Cannot run as user zelt-no-such-user.\n");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_P(BothRunners, ProgramPathFromDirectorySearchPathOrLbin) {
  Script("here.sh", "echo here\n");
  p.flags = CMN_RUN_COLLECT;
  p.dir = dir.path().c_str();
  EXPECT_EQ(Run({"here.sh"}), 0);
  EXPECT_EQ(Collected(p), "here\n");

  Reset();
  p.flags = CMN_RUN_SEARCH_PATH;
  EXPECT_EQ(Run({"false"}), 0);
  EXPECT_EQ(p.exitCode, 1);

  // Without either, a bare name is looked up in the lbin directory.
  Reset();
  EXPECT_EQ(Run({"false"}), -3);
  EXPECT_EQ(p.exitCode, ENOENT);
  std::string base = cmnPanBase;
  const std::string suffix = "/opt/zelt";
  if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    GTEST_SKIP() << "no test install root";
  std::string lbin = base + "/lbin";
  for (size_t k = 1; k != std::string::npos; k = lbin.find('/', k + 1)) mkdir(lbin.substr(0, k).c_str(), 0755);
  mkdir(lbin.c_str(), 0755);
  std::string name = "zt_lbin_" + std::to_string(getpid()) + ".sh";
  zt::WriteFile(lbin + "/" + name, "#!/bin/sh\necho lbin\n");
  chmod((lbin + "/" + name).c_str(), 0755);
  Reset();
  p.flags = CMN_RUN_COLLECT;
  EXPECT_EQ(Run({name}), 0);
  EXPECT_EQ(Collected(p), "lbin\n");
  unlink((lbin + "/" + name).c_str());
}

TEST_P(BothRunners, OutputLineThatLooksLikeTheCookie) {
  int rc = Run({Script("cookie.sh", "echo Cookie_error 77\nexit 0\n")});
  if (GetParam() == 1) {
    // Runner 1 cannot tell it from a failed exec.
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(p.exitCode, 77);
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.exitCode, 0);
  }
}

TEST_P(BothRunners, SameProcessReplacesTheCaller) {
  std::string s = Script("nine.sh", "exit 9\n");
  zt::ChildResult r = zt::RunInChild([&] {
    p.flags = CMN_RUN_SAME_PROCESS;
    Run({s});
    return 1;
  });
  EXPECT_EQ(r.exitCode, 9);
  r = zt::RunInChild([&] {
    p.flags = CMN_RUN_SAME_PROCESS;
    int rc = Run({dir.file("missing")});
    return rc == -3 && p.exitCode == ENOENT ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST_P(BothRunners, NoProgram) {
  EXPECT_EQ(CmnRunScriptEx(0, nullptr, &p), -4);
  EXPECT_EQ(p.exitCode, EINVAL);
  const char* none[] = {nullptr};
  EXPECT_EQ(CmnRunScriptEx(1, none, &p), -4);
  EXPECT_EQ(CmnRunScriptEx(1, none, nullptr), -4);
}

TEST_P(BothRunners, DetachedStart) {
  std::string done = dir.file("done");
  std::string s = Script("detached.sh", "echo hi && touch " + done + "\n");
  std::vector<std::string> lines;
  p.output = Collect;
  p.outputContext = &lines;
  p.timeout = -1;
  EXPECT_EQ(Run({s}), 0);
  EXPECT_EQ(p.exitCode, 0);
  // Runner 2 sends the output to /dev/null (where writing works); runner 1
  // still reads it.
  EXPECT_TRUE(AwaitFile(done));
  EXPECT_EQ(lines, GetParam() == 1 ? std::vector<std::string>{"hi\n"} : std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Runner 2 only.

TEST_F(RunFixture, Runner2StandardErrorJoinedOrDropped) {
  std::string s = Script("err.sh", "echo out\necho err >&2\n");
  p.flags = CMN_RUN_COLLECT;
  EXPECT_EQ(Run({s}), 0);
  EXPECT_EQ(Collected(p), "out\nerr\n");
  Reset();
  p.flags = CMN_RUN_COLLECT | CMN_RUN_NO_STDERR;
  EXPECT_EQ(Run({s}), 0);
  EXPECT_EQ(Collected(p), "out\n");
}

TEST_F(RunFixture, Runner2RecordsPidStartTimeAndExit) {
  EXPECT_EQ(Run({Script("ok.sh", "exit 0\n")}), 0);
  EXPECT_GT(p.pid, 0);
  EXPECT_GT(p.startTime, 116444736000000000LL);
  EXPECT_EQ(p.status & CMN_RUN_STATUS_EXITED, (unsigned)CMN_RUN_STATUS_EXITED);
  EXPECT_EQ(p.procfd, -1);
  EXPECT_EQ(waitpid((pid_t)p.pid, nullptr, WNOHANG), -1);  // already reaped
}

TEST_F(RunFixture, Runner2ExecTimeoutIsWrittenIntoTheRecord) {
  setenv("ZR4EXECTIMEOUT", "7", 1);
  EXPECT_EQ(Run({Script("ok.sh", "exit 0\n")}), 0);
  unsetenv("ZR4EXECTIMEOUT");
  EXPECT_EQ(p.timeout, 7);
}

// The child whose exec failed has exited: the record says so and the child
// is reaped before the run returns.
TEST_F(RunFixture, Runner2ReapsTheChildOfAFailedExec) {
  EXPECT_EQ(Run({dir.file("missing")}), -3);
  EXPECT_EQ(p.exitCode, ENOENT);
  ASSERT_GT(p.pid, 0);
  EXPECT_EQ(p.status & CMN_RUN_STATUS_EXITED, (unsigned)CMN_RUN_STATUS_EXITED);
  errno = 0;
  EXPECT_EQ(waitpid((pid_t)p.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunFixture, Runner2DetachedStartReportsAFailedExec) {
  p.timeout = -1;
  EXPECT_EQ(Run({dir.file("missing")}), -3);
  EXPECT_EQ(p.exitCode, ENOENT);
}

TEST_F(RunFixture, Runner2OutputEndsAtTheExitWhileAGrandchildHoldsThePipe) {
  p.flags = CMN_RUN_COLLECT;
  EXPECT_EQ(Run({Script("bg.sh", "sleep 3 &\necho done\nexit 3\n")}), 0);
  EXPECT_EQ(p.exitCode, 3);
  EXPECT_EQ(Collected(p), "done\n");
}

TEST_F(RunFixture, Runner2TraceOptionsAreOnlyPassedWhileTracing) {
  p.flags = CMN_RUN_COLLECT | CMN_RUN_PASS_DEBUG;
  EXPECT_EQ(Run({Script("argc.sh", "echo $#\n"), "one"}), 0);
  EXPECT_EQ(Collected(p), "1\n");
}

// While the option is known (also when the select word leaves this process
// untraced) the program gets "-debug", the ranges with the ID of the first
// traced process, the postfix and a non-empty select word.
TEST_F(RunFixture, Runner2HandsTheTraceOptionsToTheProgram) {
  std::string s = Script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  struct Case {
    const char* select;
    bool traced;
  } cases[] = {{"", true}, {"prog", true}, {"otherhost", false}};
  for (const Case& c : cases) {
    zt::TempDir traces;
    zt::ChildResult r = zt::RunInChild([&] {
      for (const char* name : {"ZR4DBG", "ZR4OPTS", "ZR4DBGDIR"}) unsetenv(name);
      setenv("ZR4DBG_PATH", traces.path().c_str(), 1);
      zt::LogsInto(traces.path());
      DbgInit("p.txt", "1-5", c.select, "PROG", 0);
      EXPECT_EQ(DbgGetStream() != nullptr, c.traced);
      p.flags = CMN_RUN_COLLECT | CMN_RUN_PASS_DEBUG;
      EXPECT_EQ(Run({s, "one"}), 0);
      std::string expected = "[one]\n[-debug]\n[1-5,ID:" + std::to_string(getpid()) + "]\n[p.txt]\n";
      if (c.select[0] != '\0') expected += std::string("[") + c.select + "]\n";
      EXPECT_EQ(Collected(p), expected);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exitCode, 0) << c.select << "\n" << r.out << r.err;
  }
}

// ---------------------------------------------------------------------------
// Choosing the runner, front ends, helpers.

TEST_F(RunFixture, RunnerChosenByEnvironment) {
  std::string s = Script("kill.sh", "kill -9 $$\n");
  struct Case {
    const char* value;
    int runner;
  } cases[] = {{nullptr, 2}, {"0", 2}, {"2", 2}, {"abc", 2}, {"1", 1}, {"3", 1}};
  for (const Case& c : cases) {
    if (c.value != nullptr)
      setenv("ZR4RUNSCRIPT", c.value, 1);
    else
      unsetenv("ZR4RUNSCRIPT");
    Reset();
    int rc = Run({s});
    // The runners tell a killed program apart.
    EXPECT_EQ(rc, c.runner == 2 ? 0 : -1) << (c.value ? c.value : "unset");
    EXPECT_EQ(p.exitCode, c.runner == 2 ? 1009 : 109) << (c.value ? c.value : "unset");
  }
  unsetenv("ZR4RUNSCRIPT");
}

TEST_F(RunFixture, FrontEnds) {
  std::string s = Script("code.sh", "read x\nexit $x\n");
  const char* argv[] = {s.c_str(), nullptr};
  int code = -1;
  EXPECT_EQ(CmnRunScriptSimple(nullptr, 1, argv, "12\n", 0, 0, &code), 0);
  EXPECT_EQ(code, 12);
  Script("rel.sh", "exit 4\n");
  const char* rel[] = {"rel.sh", nullptr};
  EXPECT_EQ(CmnRunScriptUser(dir.path().c_str(), 1, rel, nullptr, 0, 0, nullptr, 5, &code), 0);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(CmnRunScriptSimple(nullptr, 1, argv, "3\n", 0, CMN_RUN_COLLECT, nullptr), 0);

  p.flags = CMN_RUN_COLLECT;
  std::string args = Script("args.sh", "echo \"$#:$1:$2\"\n");
  EXPECT_EQ(CmnRunScriptVA(&p, args.c_str(), "a", "b c", (const char*)nullptr), 0);
  EXPECT_EQ(Collected(p), "2:a:b c\n");
}

TEST(RunScriptOutputTest, CollectsDropsOrPrints) {
  CmnRunScriptParams r = {};
  r.flags = CMN_RUN_COLLECT | CMN_RUN_DROP_LINES;
  EXPECT_EQ(CmnRunScriptOutput(&r, "kept\n"), 0);
  EXPECT_EQ(std::string(r.collected.data, r.collected.used), "kept\n");
  CmnBufferFree(&r.collected);
  zt::ChildResult c = zt::RunInChild([] {
    CmnRunScriptParams q = {};
    q.flags = CMN_RUN_DROP_LINES;
    CmnRunScriptOutput(&q, "dropped\n");
    q.flags = 0;
    CmnRunScriptOutput(&q, "printed\n");
    fflush(stdout);
    return 0;
  });
  EXPECT_EQ(c.out, "printed\n");
}

TEST(PswaitTest, NoticeDataAndTimeout) {
  int notice[2], data[2];
  ASSERT_EQ(pipe(notice), 0);
  ASSERT_EQ(pipe(data), 0);
  EXPECT_EQ(pswait(10000, notice[0], data[0]), 258);  // 1 ms
  ASSERT_EQ(write(data[1], "x", 1), 1);
  EXPECT_EQ(pswait(-1, notice[0], data[0]), 1);
  int64_t pid = 42;
  ASSERT_EQ(write(notice[1], &pid, sizeof pid), (ssize_t)sizeof pid);
  EXPECT_EQ(pswait(-1, notice[0], data[0]), 0);  // the notice is checked first
  ASSERT_EQ(write(notice[1], "abc", 3), 3);
  close(notice[1]);
  EXPECT_EQ(pswait(-1, notice[0], -1), -1);  // a short notice
  EXPECT_EQ(pswait(-1, -1, -1), -1);         // nothing to wait for
  close(notice[0]);
  close(data[0]);
  close(data[1]);
}

TEST(ProcUnpackStatusTest, DecodesWaitStatuses) {
  EXPECT_EQ(ProcUnpackStatus(1, 3 << 8), 3);
  EXPECT_EQ(ProcUnpackStatus(1, SIGKILL), 1000 + SIGKILL);
  EXPECT_EQ(ProcUnpackStatus(1, SIGSEGV | 0x80), 1000 + SIGSEGV);
  EXPECT_EQ(ProcUnpackStatus(1, (SIGSTOP << 8) | 0x7f), -1);
}

TEST(OsWrapperTest, PipesFlagsAndSignals) {
  int fds[2];
  ASSERT_EQ(OS_CreatePipe(fds, "test"), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(OS_SetFileFlag(fds[0], F_SETFL, O_NONBLOCK, "t", "rd"), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(OS_SetFileFlag(fds[0], 3, 0, "t", "rd"), -1);
  OS_CloseHandle(&fds[0], "rd");
  EXPECT_EQ(fds[0], -1);
  OS_CloseHandle(&fds[0], "rd");  // nothing for -1
  OS_CloseHandle(nullptr, "none");
  OS_CloseHandle(&fds[1], "wr");

  struct sigaction old = {};
  EXPECT_EQ(OS_Sigaction(SIGUSR2, 0, SIG_IGN, &old, "t", "SIGUSR2"), 0);
  sigset_t before, now;
  EXPECT_EQ(OS_SigBlock(SIGUSR2, 0, &before, "t", "SIGUSR2"), 0);
  sigprocmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
  EXPECT_EQ(OS_SigBlock(SIGUSR2, 1, nullptr, "t", "SIGUSR2"), 0);
  sigprocmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 0);
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
