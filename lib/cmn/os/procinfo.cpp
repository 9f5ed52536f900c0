// Process information from /proc.  Every fill starts from a zeroed record
// and sets a valid bit for each group of fields it could read.  The kernel's
// clock ticks per second and the boot time are read once per process.
#include "cmn/os/procinfo.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/os/cmnfiledir.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

// Turns the text files under /proc into CmnProcInfo records and walks the list of running
// processes. CmnGetProcInfo does the central work: it fills the cache, parses the stat file, and
// then adds the groups the caller requested, each confirmed by a bit in `valid`. CmnOpenProcList
// takes a snapshot of the process ids, CmnNextProc passes them one by one to CmnGetProcInfo, and
// CmnCloseProcList releases the list. The own executable name comes from the same record, while
// the machine text comes from uname.
static const char rcsid[] = "$Id: /src/lib/cmn/procinfo.cpp#1 $";

static const int64_t kTicksPerSecond = (int64_t)CMN_TICKS_PER_SECOND;

// ---- the process-wide cache ----

static int64_t clockTicks;  // kernel clock ticks per second; 0 until read
// Stays 0 when no btime line could be read.
static int64_t bootTime;    // boot time in ticks since 1601

// clockTicks doubles as the "already filled" mark, so the boot time is tried once, whether or not
// it was found.
static void FillCache(void) {
  if (clockTicks != 0) return;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(_SC_CLK_TCK(%d))", "CmnGetProcInfo", "sysconf", _SC_CLK_TCK);
    // Any value above 0 keeps ClockToTicks from dividing by zero.
    hz = 1;
  }
  clockTicks = hz;
  char text[4096];
  int n = readfile("/proc/stat", text, sizeof text - 1);
  if (n > 0) {
    text[n] = '\0';
    // The leading newline ties the match to the start of a line; line + 1 then skips it.
    const char* line = strstr(text, "\nbtime ");
    long long seconds = 0;
    if (line != nullptr && sscanf(line + 1, "btime %lld", &seconds) == 1) {
      DbgPlain(199, "[%s] system boot time:%lld", "CmnGetProcInfo", seconds);
      // btime counts seconds since 1970, so it is scaled to ticks and then shifted to the 1601
      // origin.
      bootTime = seconds * kTicksPerSecond + (int64_t)CMN_TICKS_EPOCH_OFFSET;
    }
  }
}

// ---- one process ----

// Reads /proc/<pid>/<name> into `buffer` (terminated).  Returns the length
// read, or a negative readfile result.
static int ReadProcFile(int64_t pid, const char* name, char* buffer, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%lld/%s", (long long)pid, name);
  int n = readfile(path, buffer, size - 1);
  // Terminated on failure too, so the buffer then reads as an empty text.
  buffer[n > 0 ? n : 0] = '\0';
  return n;
}

// The process cannot be read from /proc: is it still there?
static int Probe(int64_t pid) {
  // Signal 0 delivers nothing and only tests for existence. EPERM also means that the process
  // exists, merely under another user.
  if (cmnSys.kill((pid_t)pid, 0) == 0 || errno == EPERM) return 0;
  if (errno == ESRCH) return -1;
  DbgPlain(30, "[%s] %s(pid:%lld) failed, errno=%s", "CmnGetProcInfo", "kill", (long long)pid, ErhStrError(errno));
  return -2;
}

// The fields of /proc/<pid>/stat behind the name.
struct StatFields {
  char state;
  long long ppid;
  unsigned long long utime, stime, starttime, vsize;
  long long rss;
};

// Skipped fields (%*s) do not count in sscanf's result, so 7 means that every wanted field was
// read.
static bool ScanStat(const char* afterName, StatFields* f) {
  return sscanf(afterName, " %c %lld %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s %*s %*s %llu %llu %lld",
                &f->state, &f->ppid, &f->utime, &f->stime, &f->starttime, &f->vsize, &f->rss) == 7;
}

static int64_t ClockToTicks(unsigned long long clock) {
  // Multiplying before dividing keeps fractions of a second: 250 clock ticks at 100 per second
  // give 2.5 * kTicksPerSecond.
  return (int64_t)clock * kTicksPerSecond / clockTicks;
}

// The command line with its NULs turned into blanks, else the executable's
// path; false when neither can be read.
static bool ReadCommandLine(int64_t pid, char* out, size_t size) {
  char text[4096];
  int n = ReadProcFile(pid, "cmdline", text, sizeof text);
  if (n > 0) {
    // Looks for the NUL that ends the last argument: for "ls\0-l\0" end stops at 5, and the inner
    // NUL becomes a blank, giving "ls -l".
    int end = 0;
    while (end < n && !(text[end] == '\0' && (end + 1 >= n || text[end + 1] == '\0'))) end++;
    for (int i = 0; i < end; i++) {
      if (text[i] == '\0') text[i] = ' ';
    }
    text[end] = '\0';
    // Kernel threads have no command line, so they go on to the exe link.
    if (text[0] != '\0') {
      StrCopy(out, text, size - 1);
      return true;
    }
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%lld/exe", (long long)pid);
  ssize_t len = cmnSys.readlink(path, text, sizeof text - 1);
  if (len <= 0) return false;
  // readlink does not terminate what it writes.
  text[len] = '\0';
  StrCopy(out, text, size - 1);
  return true;
}

// A pid of -1 means the calling process. Returns 0 when the process was read or at least exists,
// -1 when it is gone or a zombie, and -2 for a NULL record or another failure. After a 0 the
// caller must still test `valid`, since a group that could not be read only leaves its bit unset.
int CmnGetProcInfo(int64_t pid, uint32_t request, CmnProcInfo* info) {
  if (info == nullptr) return -2;
  memset(info, 0, sizeof *info);
  bool own = pid == -1;
  if (own) {
    // Taken first so that the own times are present even if the stat file cannot be parsed;
    // otherwise the values below replace them.
    if (CmnGetProcessTimes(-1, &info->times) == 1) info->valid |= CMN_PROC_TIMES;
    pid = getpid();
  }
  info->pid = pid;
  info->times.cpuTicksPerSec = kTicksPerSecond;
  FillCache();

  char text[2048];
  StatFields f = {};
  int n = ReadProcFile(pid, "stat", text, 2047);
  const char* open = n > 0 ? strchr(text, '(') : nullptr;
  // The name may itself contain blanks and parentheses, so it ends at the last ")": "7 (a) b) S 1"
  // holds the name "a) b".
  const char* close = n > 0 ? strrchr(text, ')') : nullptr;
  if (open == nullptr || close == nullptr || close < open || !ScanStat(close + 1, &f)) return Probe(pid);

  size_t nameLength = (size_t)(close - open - 1);
  char name[1024];
  StrNCopy(name, open + 1, nameLength, sizeof name - 1);
  StrCopy(info->command, name, sizeof info->command - 1);
  info->valid |= CMN_PROC_COMMAND;
  info->ppid = f.ppid;
  info->virtualSize = (int64_t)f.vsize;
  // The kernel reports resident memory in pages: 100 pages of 4096 bytes give 409600.
  info->residentBytes = (int64_t)f.rss * (int64_t)sysconf(_SC_PAGESIZE);

  // A zombie returns -1 like a missing process, but with command, parent and state filled; "sh"
  // becomes "[sh] <defunct>".
  if (f.state == 'Z') {
    DbgPlain(30, "[%s] process pid:%lld is zombie", "CmnGetProcInfo", (long long)pid);
    std::string defunct = std::string("[") + name + "] <defunct>";
    StrCopy(info->command, defunct.c_str(), sizeof info->command - 1);
    info->state |= CMN_PROC_ZOMBIE;
    return -1;
  }

  int64_t now = (int64_t)CmnGetTicks();
  int64_t start = ClockToTicks(f.starttime) + bootTime;
  if (own && cmnGlobal != nullptr && cmnGlobal->startTime != 0) start = (int64_t)cmnGlobal->startTime;
  // Keeps elapsedTime from going negative when the computed start lies ahead of the clock.
  if (now < start) start = now;
  info->times.startTime = start;
  info->times.userTime = ClockToTicks(f.utime);
  info->times.sysTime = ClockToTicks(f.stime);
  info->times.cpuTime = info->times.userTime + info->times.sysTime;
  info->times.currentTime = now;
  info->times.elapsedTime = now - start;
  info->times.ticksPerSec = kTicksPerSecond;
  info->valid |= CMN_PROC_TIMES;

  if (request & CMN_PROC_OWNER) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%lld/stat", (long long)pid);
    struct stat sb;
    if (cmnSys.stat(path, &sb) == 0) {
      info->ownerUid = sb.st_uid;
      info->ownerGid = sb.st_gid;
      info->valid |= CMN_PROC_OWNER;
    } else {
      DbgPlain(30, "[%s] %s(path:%s) failed, errno=%s", "CmnGetProcInfo", "stat", path, ErhStrError(errno));
    }
  }
  if (request & CMN_PROC_IO) {
    long long rchar = 0, wchar = 0;
    // A blank in the format also matches the line break between the two entries.
    if (ReadProcFile(pid, "io", text, sizeof text) > 0 && sscanf(text, "rchar: %lld wchar: %lld", &rchar, &wchar) == 2) {
      info->readBytes = rchar;
      info->writtenBytes = wchar;
      info->valid |= CMN_PROC_IO;
    }
  }
  if (request & CMN_PROC_PEAKVM) {
    char status[8192];
    long long kb = 0;
    const char* line = ReadProcFile(pid, "status", status, sizeof status) > 0 ? strstr(status, "VmPeak:") : nullptr;
    if (line != nullptr && sscanf(line, "VmPeak: %lld", &kb) == 1) {
      // VmPeak is given in kB: 2048 becomes 2097152 bytes.
      info->peakVirtual = kb * 1024;
      info->valid |= CMN_PROC_PEAKVM;
    }
  }
  // Replaces the short name from the stat file; the result can be ignored because that name stays
  // when nothing better is found.
  if (request & CMN_PROC_COMMAND) ReadCommandLine(pid, info->command, sizeof info->command);
  return 0;
}

// ---- the process list ----

CmnProcList* CmnOpenProcList(void) {
  DIR* dir = cmnSys.opendir("/proc");
  if (dir == nullptr) {
    DbgPlain(30, "[%s] %s(dirname:%s) failed, errno=%s", "CmnOpenProcList", "opendir", "/proc", ErhStrError(errno));
    return nullptr;
  }
  CmnProcList* list = static_cast<CmnProcList*>(safe_calloc(1, sizeof(CmnProcList), rcsid, __LINE__));
  array_init(&list->pids, ARRAY_INLINE, (int)sizeof(int64_t), (array_destroy_fn) nullptr);
  while (struct dirent* entry = cmnSys.readdir(dir)) {
    // Only names made up entirely of digits are processes; other entries of /proc are passed over.
    const char* p = entry->d_name;
    if (*p == '\0') continue;
    while (isdigit((unsigned char)*p)) p++;
    if (*p != '\0') continue;
    int64_t pid = strtoll(entry->d_name, nullptr, 10);
    // Setting the element at index count appends it.
    array_set(&list->pids, list->pids.count, &pid);
  }
  cmnSys.closedir(dir);
  return list;
}

// Returns 1 for each process and 0 at the end, where the ids are freed but the list itself remains
// for CmnCloseProcList.
int CmnNextProc(CmnProcList* list, uint32_t request, CmnProcInfo* info) {
  if (list == nullptr) return 0;
  if (list->cursor >= list->pids.count) {
    array_free(&list->pids);
    list->cursor = 0;
    return 0;
  }
  int64_t pid = *static_cast<int64_t*>(array_get(&list->pids, list->cursor++));
  if (info == nullptr) return 1;
  memset(info, 0, sizeof *info);
  info->pid = pid;
  // The result is not passed on: a process that ended since the snapshot still yields 1, with its
  // pid but no valid bits.
  if (request != 0) CmnGetProcInfo(pid, request, info);
  return 1;
}

// May be called before the walk is finished; clearing the holder makes a second call do nothing.
void CmnCloseProcList(CmnProcList** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  array_free(&(*holder)->pids);
  safe_free(*holder, rcsid, __LINE__);
  *holder = nullptr;
}

// ---- names ----

int CmnGetOwnExeName(char* destination) {
  if (destination == nullptr) return -1;
  destination[0] = '\0';
  CmnProcInfo info;
  CmnGetProcInfo(-1, CMN_PROC_COMMAND, &info);
  // Cuts the command line down to the program: "/opt/x/prog -a" becomes "/opt/x/prog".
  size_t n = strcspn(info.command, " \t\r\n");
  info.command[n] = '\0';
  char real[PATH_MAX];
  // Resolves symbolic links; a name that realpath cannot find from the current directory is used
  // as it stands.
  const char* path = realpath(info.command, real) != nullptr ? real : info.command;
  StrCopy(destination, StrPathBaseName(path), 255);
  return destination[0] != '\0' ? 0 : -1;
}

void CmnGetMachineInfoString(char* destination) {
  if (destination == nullptr) return;
  struct utsname u;
  if (uname(&u) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnGetMachineInfoString", "uname", "void");
    StrCopy(destination, "UNKNOWN", 255);
    return;
  }
  char text[2048];
  snprintf(text, sizeof text, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine, "");
  // Cut to 255 characters, so the caller must provide 256 bytes.
  StrCopy(destination, text, 255);
}
