// Process information from /proc: own and child processes, the process list, the variant form.
#include "cmn/os/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/var/var.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varstr.h"
#include "testsupport.h"

namespace {

// Checks the /proc readers against what the system reports by other routes: getpid, getppid,
// geteuid, uname and the /proc/self/exe link. Other processes are forked here, either as a Child
// that lives until its destructor runs or as one left unreaped to stay a zombie. The process list
// is walked to its end, and a record of the own process goes through the variant form and back.
// The mask below requests the four optional groups of fields together.
const uint32_t kAll = CMN_PROC_IO | CMN_PROC_COMMAND | CMN_PROC_OWNER | CMN_PROC_PEAKVM;

// readlink does not terminate its result, so one byte of the buffer is held back for the
// terminator.
std::string OwnExeBaseName() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

TEST(CmnGetProcInfo, OwnProcess) {
  CmnProcInfo info;
  ASSERT_EQ(CmnGetProcInfo(-1, kAll, &info), 0);
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.ppid, getppid());
  // The mask drops CMN_PROC_IO, so the comparison holds whether or not the I/O counters could be
  // read.
  EXPECT_EQ(info.valid & (CMN_PROC_TIMES | CMN_PROC_COMMAND | CMN_PROC_OWNER | CMN_PROC_PEAKVM),
            CMN_PROC_TIMES | CMN_PROC_COMMAND | CMN_PROC_OWNER | CMN_PROC_PEAKVM);
  // The command line may carry a directory and arguments around the name, hence a search instead
  // of equality.
  EXPECT_NE(std::string(info.command).find(OwnExeBaseName()), std::string::npos) << info.command;
  EXPECT_EQ(info.ownerUid, (int64_t)geteuid());
  EXPECT_GT(info.virtualSize, 0);
  EXPECT_GT(info.residentBytes, 0);
  // The peak is a high-water mark and cannot lie below the current size.
  EXPECT_GE(info.peakVirtual, info.virtualSize);
  EXPECT_EQ(info.times.cpuTicksPerSec, 10000000);
  EXPECT_GE(info.times.elapsedTime, 0);
  EXPECT_EQ(info.times.cpuTime, info.times.userTime + info.times.sysTime);
  // /proc/<pid>/io may be missing in a sandbox; when present it counts reads.
  if (info.valid & CMN_PROC_IO) {
    EXPECT_GT(info.readBytes, 0);
  }
}

// The own start time comes from cmnGlobal->startTime. Moving that field 42 seconds into the past
// must show up unchanged in the record and as at least 42 seconds of elapsed time.
TEST(CmnGetProcInfo, OwnStartTimeIsTheContextsStartTime) {
  // The whole test program shares this field, so the old value is put back at the end.
  uint64_t saved = cmnGlobal->startTime;
  cmnGlobal->startTime = CmnGetTicks() - 42 * CMN_TICKS_PER_SECOND;
  CmnProcInfo info;
  ASSERT_EQ(CmnGetProcInfo(-1, 0, &info), 0);
  EXPECT_EQ((uint64_t)info.times.startTime, cmnGlobal->startTime);
  EXPECT_GE(info.times.elapsedTime, 42 * (int64_t)CMN_TICKS_PER_SECOND);
  cmnGlobal->startTime = saved;
}

// A child that names itself `name` and waits until its pipe closes.
struct Child {
  pid_t pid = -1;
  // Write end of the hold pipe; closing it lets the child exit. It stays -1 when the pipes could
  // not be made.
  int release = -1;
  // Returns in the parent only once the child has its name: the read on the ready pipe ends when
  // the child closes its copy of the write end, which it does after prctl.
  explicit Child(const char* name) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name);
      close(ready[0]);
      // The child must drop its own copy of this write end, or its read below would never see end
      // of file.
      close(hold[1]);
      close(ready[1]);  // tells the parent the name is set
      char c;
      // End of file gives 0 and ends the loop; only a failed read, such as an interrupted one, is
      // repeated.
      while (read(hold[0], &c, 1) < 0) {
      }
      _exit(0);
    }
    // With this copy left open the parent would wait for an end of file that cannot come.
    close(ready[1]);
    close(hold[0]);
    char c;
    while (read(ready[0], &c, 1) < 0) {
    }
    close(ready[0]);
    release = hold[1];
  }
  ~Child() {
    // Closing comes before waitpid, since the child exits only after its pipe has closed.
    if (release >= 0) close(release);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// The stat line encloses the name in parentheses, as in "123 (a) b)) S 45". Stopping at the first
// ")" would give the name "a" and misplace the parent id, so the last one has to end the name.
TEST(CmnGetProcInfo, ChildProcessWithParenthesesInItsName) {
  Child child("a) b)");
  ASSERT_GT(child.pid, 0);
  CmnProcInfo info;
  ASSERT_EQ(CmnGetProcInfo(child.pid, CMN_PROC_OWNER, &info), 0);
  EXPECT_EQ(info.pid, child.pid);
  EXPECT_EQ(info.ppid, getpid());
  EXPECT_STREQ(info.command, "a) b)");
  EXPECT_TRUE(info.valid & CMN_PROC_TIMES);
  EXPECT_GE(info.times.startTime, (int64_t)CmnTimeToTicks(time(nullptr) - 120));
  EXPECT_LE(info.times.startTime, info.times.currentTime);
  // The command line is the forked test program's own.
  ASSERT_EQ(CmnGetProcInfo(child.pid, CMN_PROC_COMMAND, &info), 0);
  EXPECT_NE(std::string(info.command).find(OwnExeBaseName()), std::string::npos) << info.command;
}

TEST(CmnGetProcInfo, ZombieAndVanishedProcess) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "zt-zombie");
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  // Wait until the child is a zombie without reaping it.
  siginfo_t si = {};
  // WNOWAIT leaves the child waitable, so its /proc entry is still there for the next call. The
  // later waitpid removes it and turns the same pid into the vanished case.
  ASSERT_EQ(waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT), 0);
  CmnProcInfo info;
  EXPECT_EQ(CmnGetProcInfo(pid, 0, &info), -1);
  EXPECT_TRUE(info.state & CMN_PROC_ZOMBIE);
  EXPECT_STREQ(info.command, "[zt-zombie] <defunct>");
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(CmnGetProcInfo(pid, 0, &info), -1);
  EXPECT_EQ(info.pid, pid);
}

TEST(CmnProcList, ListsTheOwnProcess) {
  CmnProcList* list = CmnOpenProcList();
  ASSERT_NE(list, nullptr);
  CmnProcInfo info;
  bool found = false;
  int n = 0;
  // Request 0 sets just the pid of each record, which is enough for this search.
  while (CmnNextProc(list, 0, &info) == 1) {
    n++;
    if (info.pid == getpid()) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_GT(n, 0);
  EXPECT_EQ(CmnNextProc(list, 0, &info), 0);  // stays at the end
  CmnCloseProcList(&list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(CmnNextProc(nullptr, 0, &info), 0);
  CmnCloseProcList(nullptr);
}

TEST(CmnProcInfo, OwnExeNameAndMachineLine) {
  char name[256];
  ASSERT_EQ(CmnGetOwnExeName(name), 0);
  EXPECT_EQ(std::string(name), OwnExeBaseName());
  EXPECT_EQ(CmnGetOwnExeName(nullptr), -1);

  char line[256];
  CmnGetMachineInfoString(line);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string text = line;
  // rfind with position 0 tries the start of the text only, which makes it a prefix test.
  EXPECT_EQ(text.rfind(std::string(u.sysname) + " " + u.nodename + " " + u.release, 0), 0u) << text;
  EXPECT_EQ(text.back(), ' ');
}

TEST(CmnProcInfo, VariantFormRoundTrip) {
  CmnProcInfo info;
  ASSERT_EQ(CmnGetProcInfo(-1, kAll, &info), 0);
  // A live process does not carry this bit, so it is set by hand; 11 and 22 give the counters
  // known values even where they could not be read.
  info.state |= CMN_PROC_EXITED;
  info.readBytes = 11;
  info.writtenBytes = 22;
  Variant v;
  CmnProcInfoToVar(&v, &info);
  EXPECT_EQ(CmnVarCount(&v), 12);
  EXPECT_STREQ(CmnVarListKeyAt(&v, 0), "pid");
  EXPECT_STREQ(CmnVarListKeyAt(&v, 11), "exe");
  CmnProcInfo back;
  // The filler keeps a field that the conversion leaves untouched from matching by chance.
  memset(&back, 0x5a, sizeof back);
  CmnProcInfoFromVar(&back, &v);
  EXPECT_EQ(back.pid, info.pid);
  EXPECT_EQ(back.ppid, info.ppid);
  EXPECT_EQ(back.readBytes, 11);
  EXPECT_EQ(back.writtenBytes, 22);
  EXPECT_EQ(back.residentBytes, info.residentBytes);
  EXPECT_EQ(back.virtualSize, info.virtualSize);
  EXPECT_EQ(back.times.sysTime, info.times.sysTime);
  EXPECT_EQ(back.times.userTime, info.times.userTime);
  EXPECT_EQ(back.times.cpuTicksPerSec, info.times.cpuTicksPerSec);
  EXPECT_EQ(back.times.elapsedTime, info.times.elapsedTime);
  EXPECT_TRUE(back.state & CMN_PROC_EXITED);
  EXPECT_STREQ(back.command, info.command);
  CmnVarFree(&v);
  CmnProcInfoFromVar(nullptr, &v);
  CmnProcInfoFromVar(&back, nullptr);
}

}  // namespace
