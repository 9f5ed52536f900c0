// Running child programs: the front ends that choose a runner and fill the
// run record, and the pieces both runners share (program path, input
// feeding, user switch, descriptor moves, the default output callback).
//
// The runners themselves live in runscript2.cpp and runscript1.cpp.  A run
// record belongs to its caller; the runners only fill its out fields and free
// what they allocated in it, except `collected`, which the caller frees.
#include "cmn/run/runscript.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/cell/globalopt.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/run/runscriptint.h"
#include "cmn/text/path.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

// Funnels the convenience calls into one run record and supplies the steps a runner needs around
// fork and exec. CmnRunScriptSimple goes through CmnRunScriptUser, which like CmnRunScriptVA ends
// in CmnRunScriptEx, where the runner is chosen. For a user switch, RunLookUpUser fills a RunUser,
// RunSwitchUser applies it and RunUserFree releases its group list. For descriptors, RunLiftFds
// has to come before RunMoveFd puts pipe ends on 0 to 2. Most helpers report failure by -1 with
// errno set, so errno must survive until the caller has read it.
static const char rcsid[] = "$Id: /src/lib/cmn/runscript.cpp#1 $";

static const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }

int CmnRunScriptEx(int argc, const char* const* argv, CmnRunScriptParams* params) {
  CmnRunScriptParams local = {};
  // Without a caller's record the run uses a zeroed local one, so the code below needs no null
  // checks.
  CmnRunScriptParams* p = params != nullptr ? params : &local;
  int which = StrToIntDef(EnvGetValue("ZR4RUNSCRIPT"), 0);
  // 0 is also the default for a value that is no number, so unset, 0 and 2 give CmnRunScript2,
  // while 1 or 7 gives CmnRunScript1.
  int rc = (which == 0 || which == 2) ? CmnRunScript2(argc, argv, p) : CmnRunScript1(argc, argv, p);
  // A caller that looks only at exitCode must not take a failed run for a success.
  if (rc != CMN_RUN_OK && p->exitCode == 0) p->exitCode = EINVAL;
  if (p == &local) CmnBufferFree(&local.collected);
  return rc;
}

int CmnRunScriptUser(const char* dir, int argc, const char* const* argv, const char* stdinText, int timeout,
                     unsigned flags, const char* user, int64_t extra, int* exitCodeOut) {
  CmnRunScriptParams p = {};
  p.dir = dir;
  p.stdinText = stdinText;
  p.timeout = timeout;
  p.flags = flags;
  p.user = user;
  p.extra = extra;
  int rc = CmnRunScriptEx(argc, argv, &p);
  // Stored whatever rc is, so after a failure the caller gets the error number kept in the record.
  if (exitCodeOut != nullptr) *exitCodeOut = p.exitCode;
  // Nobody can read lines collected into this record.
  CmnBufferFree(&p.collected);
  return rc;
}

int CmnRunScriptSimple(const char* dir, int argc, const char* const* argv, const char* stdinText, int timeout,
                       unsigned flags, int* exitCodeOut) {
  return CmnRunScriptUser(dir, argc, argv, stdinText, timeout, flags, nullptr, 0, exitCodeOut);
}

int CmnRunScriptVA(CmnRunScriptParams* params, const char* first, ...) {
  const char* argv[1025];
  int argc = 0;
  va_list ap;
  va_start(ap, first);
  for (const char* a = first; a != nullptr; a = va_arg(ap, const char*)) {
    // Arguments past 1024 are read but not stored; the last of the 1025 slots stays free for the
    // closing null.
    if (argc < 1024) argv[argc++] = a;
  }
  va_end(ap);
  argv[argc] = nullptr;
  return CmnRunScriptEx(argc, argv, params);
}

static int OutputLine(void* context, const char* line, bool mayDrop) {
  CmnRunScriptParams* p = static_cast<CmnRunScriptParams*>(context);
  // Collecting is tested first, so with both flags set a line is appended, not dropped.
  if (p != nullptr && (p->flags & CMN_RUN_COLLECT)) {
    if (line != nullptr) CmnBufferAppend(&p->collected, line, strlen(line));
    return 0;
  }
  if (mayDrop && p != nullptr && (p->flags & CMN_RUN_DROP_LINES)) return 0;
  ErhPrint(line);
  return 0;
}

// Passes mayDrop as false, so CMN_RUN_DROP_LINES has no effect on the default callback;
// CmnRunScriptOutput below honours it.
int RunDefaultOutput(void* context, const char* line) { return OutputLine(context, line, false); }

int CmnRunScriptOutput(void* context, const char* line) { return OutputLine(context, line, true); }

int RunBuildPath(const CmnRunScriptParams* params, const char* name, bool nonEmptyDir, char path[1024]) {
  int n;
  // With nonEmptyDir an empty directory counts as none. Without it, dir "" and name "x" give "/x".
  // A directory in use is put in front even of a name that starts with "/".
  bool useDir = params->dir != nullptr && (!nonEmptyDir || params->dir[0] != '\0');
  if (useDir)
    n = PathFormatVA(path, "%s/%s", params->dir, name);
  else if (name[0] == '/' || (params->flags & CMN_RUN_SEARCH_PATH))
    n = PathFormatVA(path, "%s", name);
  else
    n = PathFormatVA(path, "%s/%s", cmnPanLBin, name);
  if (n < 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

void RunTraceInputs(const CmnRunScriptParams* p, int argc, const char* const* argv, int level) {
  if (!DbgIsLevelOn(level)) return;
  // CMN_RUN_HIDE_STDIN hides just the input text, while CMN_RUN_HIDE_ARGS hides both, so secrets
  // passed either way can be kept out of the trace.
  if (p->stdinText != nullptr && !(p->flags & (CMN_RUN_HIDE_STDIN | CMN_RUN_HIDE_ARGS)))
    DbgPlain(level, "\tstdin: %s", p->stdinText);
  if (p->flags & CMN_RUN_HIDE_ARGS) return;
  for (int i = 0; argv != nullptr && i < argc; i++) DbgPlain(level, "\t%s", Text(argv[i]));
}

// `out` must have room for 256 bytes. Without global options it becomes "", which RunLookUpUser
// treats as no fallback.
void RunScriptUserFallback(char* out) {
  GlobalOptions* g = CmnGlobalOptionsEnsure();
  snprintf(out, 256, "%s", g != nullptr ? g->ScriptUser : "");
}

int RunLookUpUser(const char* user, const char* fallback, RunUser* out) {
  *out = RunUser{false, 0, 0, 0, -1, nullptr};
  // getpwnam may return null for an unknown name without setting errno, so it is cleared before
  // each look-up; otherwise lookupErrno could hold an older error.
  errno = 0;
  struct passwd* pw = user != nullptr ? getpwnam(user) : nullptr;
  if (pw == nullptr && fallback != nullptr && fallback[0] != '\0') {
    errno = 0;
    pw = getpwnam(fallback);
  }
  if (pw == nullptr) {
    out->lookupErrno = errno;
    return -1;
  }
  out->found = true;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  // The supplementary groups are set first in the child, so that the program
  // never keeps the caller's groups; only a privileged process can set them.
  if (geteuid() == 0) {
    std::string name = pw->pw_name;  // the next look-up may reuse the entry
    // Starts with room for 16 groups. If 40 are needed and count says so, the next try has 40; if
    // count stays at 16, the next try has 32.
    int n = 16;
    for (;;) {
      gid_t* list = static_cast<gid_t*>(safe_malloc(sizeof(gid_t) * (size_t)n, rcsid, __LINE__));
      int count = n;
      if (getgrouplist(name.c_str(), out->gid, list, &count) >= 0) {
        out->groups = list;
        out->groupCount = count;
        break;
      }
      safe_free(list, rcsid, __LINE__);
      // A failure sets count to the number needed; grow at least twofold.
      n = count > n ? count : n * 2;
    }
  }
  return 0;
}

// Resetting groupCount to -1 keeps a later RunSwitchUser from passing the released list to
// setgroups.
void RunUserFree(RunUser* u) {
  if (u == nullptr) return;
  safe_free(u->groups, rcsid, __LINE__);
  u->groups = nullptr;
  u->groupCount = -1;
}

// The order matters: setuid comes last because a process that has given up root can no longer
// change its groups. After -1 the switch may be half done, so the child must not go on to run the
// program.
int RunSwitchUser(const RunUser* u) {
  if (!u->found) {
    errno = u->lookupErrno;
    return -1;
  }
  // A groupCount of -1 means the list was not loaded because the process is not root; 0 or more
  // replaces the supplementary groups.
  if (u->groupCount >= 0 && setgroups((size_t)u->groupCount, u->groups) != 0) return -1;
  if (setgid(u->gid) != 0) return -1;
  if (setuid(u->uid) != 0) return -1;
  return 0;
}

int RunMoveFd(int fd, int target) {
  if (fd == target) {
    // dup2 would do nothing, and the close-on-exec flag would stay.
    int f = cmnSys.fcntl(fd, F_GETFD, 0);
    return f < 0 ? -1 : cmnSys.fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
  }
  // The copy made by dup2 has no close-on-exec flag, so target stays open in the program that is
  // started.
  if (cmnSys.dup2(fd, target) < 0) return -1;
  cmnSys.close(fd);
  return 0;
}

// Moves descriptors that sit on 0, 1 or 2 to 3 or higher, which happens when the process started
// with standard streams closed. Otherwise moving one pipe end onto 1 could overwrite another that
// landed there. The caller's variables are updated through the pointers, and negative entries are
// skipped. On failure, earlier entries stay moved.
int RunLiftFds(int* fds[], int n) {
  for (int i = 0; i < n; i++) {
    int fd = *fds[i];
    if (fd < 0 || fd > 2) continue;
    int moved = cmnSys.fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return -1;
    cmnSys.close(fd);
    *fds[i] = moved;
  }
  return 0;
}

// Reads what the program has written so far into `early`; the output ends
// at end of file or on a read error other than "try again", and its
// descriptor is closed then (the caller sees -1 and closes nothing).
static void TakeEarlyOutput(int* outFd, CmnBuffer* early) {
  for (;;) {
    char* tail = CmnBufferTail(early, 4096);
    if (tail == nullptr) return;
    // Needs a non-blocking descriptor: the loop reads until "try again", and a blocking read would
    // wait here for the program instead.
    ssize_t n = cmnSys.read(*outFd, tail, 4096);
    if (n > 0) {
      early->used += (uint64_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    cmnSys.close(*outFd);
    *outFd = -1;
    return;
  }
}

// Feeds the input while draining the output, because a program blocked on a full output pipe would
// stop reading its input and both sides would wait forever. Returns 0 once all bytes are written.
// inFd stays open, and the program sees the end of its input only after the write end is closed.
// Both descriptors are left non-blocking.
int RunWriteInput(int inFd, const char* text, size_t len, int* outFd, CmnBuffer* early, int seconds) {
  int fl = cmnSys.fcntl(inFd, F_GETFL, 0);
  if (fl < 0 || cmnSys.fcntl(inFd, F_SETFL, fl | O_NONBLOCK) < 0) return CMN_RUN_FAILED;
  if (*outFd >= 0) {
    int of = cmnSys.fcntl(*outFd, F_GETFL, 0);
    if (of < 0 || cmnSys.fcntl(*outFd, F_SETFL, of | O_NONBLOCK) < 0) return CMN_RUN_FAILED;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = cmnSys.write(inFd, text + done, len - done);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // write reports EPIPE only if SIGPIPE does not end the process first, so the signal must be
    // ignored, blocked or handled during the call.
    if (n < 0 && errno == EPIPE) {
      // The program is gone or closed its input: what it wrote before (a
      // runner's report of a failed start among it) is kept.
      if (*outFd >= 0) TakeEarlyOutput(outFd, early);
      // Draining and closing the output may have changed errno, so the cause is set again.
      errno = EPIPE;
      return CMN_RUN_FAILED;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return CMN_RUN_FAILED;
    struct pollfd pf[2] = {{inFd, POLLOUT, 0}, {*outFd, POLLIN, 0}};
    // Once the output has ended, just the first entry is polled. The limit covers one wait, not
    // the whole transfer: 30 gives 30000 ms from each poll, and 0 or less waits without limit.
    int r = cmnSys.poll(pf, *outFd >= 0 ? 2 : 1, seconds > 0 ? seconds * 1000 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return CMN_RUN_FAILED;
    if (r == 0) return CMN_RUN_TIMEOUT;
    // Tests for any event, not just POLLIN, so that a hang-up also leads to the read that finds
    // the end and sets *outFd to -1.
    if (*outFd >= 0 && pf[1].revents != 0) TakeEarlyOutput(outFd, early);
  }
  return 0;
}

// raise reaches whatever action is installed at that moment, so the old one must be back in place
// before this call. However many foreign children were seen, one signal is raised.
void RunForwardSigchld(const struct sigaction* old, int foreignSeen) {
  if (!foreignSeen || old == nullptr) return;
  // The two handler fields may share storage, so SA_SIGINFO decides which one is read.
  bool isHandler = (old->sa_flags & SA_SIGINFO) ? old->sa_sigaction != nullptr
                                                : (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN);
  if (!isHandler) return;
  DbgPlain(30, "[%s] passing on a SIGCHLD of another child", "RunForwardSigchld");
  raise(SIGCHLD);
}

// Returns pid once the child is reaped, 0 while it is still running, or -1 with errno set.
pid_t RunReapNoHang(pid_t pid, int* status) {
  pid_t r;
  do {
    r = cmnSys.waitpid(pid, status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Repeats interrupted writes only. A short write is returned as it is, so the caller has to
// compare the result with size.
ssize_t RunWriteRetry(int fd, const void* data, size_t size) {
  ssize_t w;
  do {
    w = cmnSys.write(fd, data, size);
  } while (w < 0 && errno == EINTR);
  return w;
}

// ---------------------------------------------------------------------------
// Traced system-call wrappers.

int OS_CreatePipe(int fds[2], const char* name) {
  // pipe2 sets close-on-exec in the same step as it creates the pipe, leaving no moment in which
  // another fork and exec could inherit the ends.
  if (cmnSys.pipe2(fds, O_CLOEXEC) != 0) {
    // -1 lets the caller's cleanup pass both ends to OS_CloseHandle, which skips them.
    fds[0] = fds[1] = -1;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "OS_CreatePipe", "pipe", Text(name));
    return -1;
  }
  DbgPlain(199, "[%s] %s={rd:%d, wr:%d}", "OS_CreatePipe", Text(name), fds[0], fds[1]);
  return 0;
}

void OS_CloseHandle(int* fd, const char* name) {
  if (fd == nullptr || *fd == -1) return;
  // Cleanup often runs after a failed step, whose errno must not be replaced by that of the close
  // or the trace.
  int saved = errno;
  if (cmnSys.close(*fd) != 0)
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s:%d)", "OS_CloseHandle", "close", Text(name), *fd);
  else
    DbgPlain(199, "[%s] %s:%d closed", "OS_CloseHandle", Text(name), *fd);
  *fd = -1;
  errno = saved;
}

int OS_SetFileFlag(int fd, int command, int bits, const char* function, const char* name) {
  // Picks the reading command that matches the writing one, since the bits are added to the
  // present flags. This function can set flags but not clear them.
  int get = command == F_SETFD ? F_GETFD : command == F_SETFL ? F_GETFL : -1;
  if (get < 0) {
    errno = EINVAL;
    return -1;
  }
  int flags = cmnSys.fcntl(fd, get, 0);
  if (flags < 0 || cmnSys.fcntl(fd, command, flags | bits) < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s:%d, 0x%X)", Text(function), "fcntl", Text(name), fd, bits);
    return -1;
  }
  DbgPlain(199, "[%s] %s:%d flags 0x%X|0x%X", Text(function), Text(name), fd, flags, bits);
  return 0;
}

int OS_Sigaction(int signal, int flags, void (*handler)(int), struct sigaction* old, const char* function,
                 const char* name) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  if (flags & SA_SIGINFO)
    sa.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(reinterpret_cast<void (*)(void)>(handler));
  else
    sa.sa_handler = handler;
  // Taken into a local so the old action can be traced even when the caller passes no `old`, and
  // so *old stays untouched on failure.
  struct sigaction before;
  int rc = sigaction(signal, &sa, &before);
  if (rc != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s:%d, flags:0x%X)", Text(function), "sigaction", Text(name),
                       signal, (unsigned)flags);
    return rc;
  }
  DbgPlain(30, "[%s] %s:%d old flags:0x%X, old handler:%p", Text(function), Text(name), signal,
           (unsigned)before.sa_flags, reinterpret_cast<void*>(before.sa_handler));
  if (old != nullptr) *old = before;
  return rc;
}

int OS_SigBlock(int signal, int how, sigset_t* old, const char* function, const char* name) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // Changes this one signal and leaves the rest of the mask alone. Any `how` other than 0
  // unblocks.
  int rc = sigprocmask(how == 0 ? SIG_BLOCK : SIG_UNBLOCK, &set, old);
  if (rc != 0)
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s:%d, %s)", Text(function), "sigprocmask", Text(name), signal,
                       how == 0 ? "block" : "unblock");
  return rc;
}
