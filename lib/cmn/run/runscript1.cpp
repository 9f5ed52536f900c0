// Runner 1: fork and exec, output read with stdio under an alarm.
//
// An exec failure reaches the parent as a "Cookie_error <errno>" text on the
// program's output.  The SIGCHLD handler (installed without SA_RESTART, so
// that it interrupts the reading) reaps only the awaited child and stores its
// status and a flag; the SIGALRM handler only sets the alarm flag.  The main
// flow notices both through EINTR and traces what they saw.
//
// Process-wide state (one run at a time): chldPid, chldStatus, the handler's
// error, chldExitFlag and the alarm flag; reset at the start of a run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/catsets.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/nlsmsg.h"
#include "cmn/run/runscript.h"
#include "cmn/run/runscriptint.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/runscript1.cpp#1 $";

static const char kCookie[] = "Cookie_error";

static volatile int64_t chldPid;
static volatile int chldStatus;
static volatile int handlerError;
static volatile sig_atomic_t chldExitFlag;
static volatile sig_atomic_t alarmFlag;
static volatile sig_atomic_t foreignSeen;     // a SIGCHLD of another child arrived
static volatile sig_atomic_t lateSignalSeen;  // a SIGCHLD after the awaited one

void ChildExit(int) {
  int saved = errno;
  if (chldExitFlag) {
    lateSignalSeen = 1;
    foreignSeen = 1;
    errno = saved;
    return;
  }
  int64_t pid = chldPid;
  if (pid <= 0) {
    foreignSeen = 1;
    errno = saved;
    return;
  }
  int st = 0;
  pid_t r = RunReapNoHang((pid_t)pid, &st);
  if (r < 0) {
    handlerError = errno;
    chldExitFlag = 1;
  } else if (r == 0) {
    foreignSeen = 1;
  } else {
    chldStatus = st;
    chldExitFlag = 1;
  }
  errno = saved;
}

static void AlarmHandler(int) { alarmFlag = 1; }

// Decodes the awaited child's end: CMN_RUN_OK with its exit status, else
// CMN_RUN_FAILED (or CMN_RUN_TIMEOUT when the wait was interrupted).
static int CheckStatus(int error, int status, int32_t* exitCode) {
  if (error == 0 && WIFEXITED(status)) {
    *exitCode = WEXITSTATUS(status);
    DbgPlain(30, "CheckStatus 2: sys_err:%d", error);
    return CMN_RUN_OK;
  }
  int code = error == EINTR ? CMN_RUN1_INTERRUPTED : WEXITSTATUS(status);
  if (WIFSIGNALED(status)) code = WTERMSIG(status) + CMN_RUN1_SIGNAL_BASE;
  DbgPlain(30, "CheckStatus: sys_err:%d, status:0x%x, exit code:%d", error, (unsigned)status, code);
  *exitCode = code;
  return code == CMN_RUN1_INTERRUPTED ? CMN_RUN_TIMEOUT : CMN_RUN_FAILED;
}

// The errno number of a cookie line, or -1 when it has no blank.
static int CookieNumber(const char* line) {
  DbgPlain(10, "COOKIE STR received, str=%s", line);
  const char* blank = strchr(line, ' ');
  if (blank == nullptr) {
    DbgPlain(10, "WRONG FORMAT OF COOKIE STR!!");
    return -1;
  }
  DbgPlain(10, "Error in str=%s", blank + 1);
  int n = (int)strtol(blank + 1, nullptr, 10);
  DbgPlain(10, "error parsed: %d", n);
  return n;
}

// The next line (at most size - 1 characters): first what arrived while the
// input was written, then from the stream.  False when nothing came.
static bool NextLine(CmnBuffer* early, FILE* f, char* line, int size) {
  size_t n = 0;
  if (early->readPosition < early->used) {
    const char* s = early->data + early->readPosition;
    size_t take = (size_t)(early->used - early->readPosition);
    if (take > (size_t)size - 1) take = (size_t)size - 1;
    const char* nl = static_cast<const char*>(memchr(s, '\n', take));
    if (nl != nullptr) take = (size_t)(nl - s) + 1;
    memcpy(line, s, take);
    early->readPosition += take;
    n = take;
    if (nl != nullptr || n == (size_t)size - 1) {
      line[n] = '\0';
      return true;
    }
  }
  errno = 0;
  if (fgets(line + n, size - (int)n, f) == nullptr) {
    line[n] = '\0';
    return n > 0;
  }
  return true;
}

// The number of a cookie line at the start of a line of `early`, or -1.
static int EarlyCookie(const CmnBuffer* early) {
  std::string text(early->data != nullptr ? early->data : "", (size_t)early->used);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, sizeof kCookie - 1, kCookie) == 0) return CookieNumber(line.c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

// Hands one line to the callback with the alarm disarmed around it.  A
// cookie line is not handed on: exitCode becomes its number and the result
// is false.
static bool TakeLine(CmnRunScriptParams* p, const char* line, int timeout) {
  if (!(p->flags & CMN_RUN_QUIET_LINES)) DbgPlain(10, "Got -%s-", line);
  if (strncmp(line, kCookie, sizeof kCookie - 1) == 0) {
    p->exitCode = CookieNumber(line);
    return false;
  }
  if (timeout > 0) alarm(0);
  p->output(p->outputContext, line);
  if (timeout > 0) alarm((unsigned)timeout);
  return true;
}

// ReadFromPipe's result when the run goes on with the wait for the exit.
static const int kGoOn = 1;

// Reads the program's output until its end.  Returns kGoOn to go on with the
// wait for the exit, or the run's result (exitCode set).
static int ReadFromPipe(CmnRunScriptParams* p, int* outFd, CmnBuffer* early, int timeout) {
  static const char fn[] = "ReadFromPipe";
  if (timeout > 0) alarm((unsigned)timeout);
  FILE* f = fdopen(*outFd, "r");
  if (f == nullptr) {
    p->exitCode = errno;
    alarm(0);
    DbgPlain(-2, "[%s] Cannot open pipe, err=%d", fn, p->exitCode);
    return CMN_RUN_FAILED;
  }
  *outFd = -1;  // the stream owns it now
  char line[1023];
  int rc = kGoOn;
  for (;;) {
    if (NextLine(early, f, line, (int)sizeof line)) {
      if (!TakeLine(p, line, timeout)) {
        rc = CMN_RUN_NOSTART;
        break;
      }
      continue;
    }
    int err = errno;
    if (feof(f)) break;
    if (chldExitFlag) {
      DbgPlain(10, "Child died, quitting read...");
      clearerr(f);
      int fl = cmnSys.fcntl(fileno(f), F_GETFL, 0);
      if (fl >= 0) cmnSys.fcntl(fileno(f), F_SETFL, fl | O_NONBLOCK);
      while (NextLine(early, f, line, (int)sizeof line)) {
        if (!TakeLine(p, line, timeout)) {
          rc = CMN_RUN_FAILED;
          break;
        }
      }
      break;
    }
    if (err == EINTR && alarmFlag) {
      DbgPlain(10, "[%s] Timeout elapsed!", fn);
      DbgPlain(10, "[%s] Timeout in ReadFromPipe.", fn);
      rc = CMN_RUN_TIMEOUT;
      break;
    }
    if (err == EINTR) {
      clearerr(f);
      continue;
    }
    p->exitCode = err;
    rc = CMN_RUN_FAILED;
    break;
  }
  alarm(0);
  fclose(f);
  return rc;
}

// How long a run whose exec failed waits for the child to end.
static const int kReapWaitMs = 2000;

// The child that reported a failed exec (the cookie) exits right after it:
// wait for the SIGCHLD handler to reap it, so that no zombie of a program
// that never started outlives the run.  A program that merely printed such a
// line and runs on is left alone after kReapWaitMs.
static void AwaitFailedChild(pid_t pid) {
  int64_t end = CmnMonoMs() + kReapWaitMs;
  while (!chldExitFlag) {
    int st = 0;
    pid_t r = RunReapNoHang(pid, &st);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      DbgPlain(10, "[%s] child %lld reaped after the failed exec", "CmnRunScript1", (long long)pid);
      return;
    }
    if (r < 0 || CmnMonoMs() >= end) return;
    CmnSleepMs(5);
  }
}

// The child's side: never returns.
// `user` and the text `noUser` (said when the switch fails) were made before
// the fork.
[[noreturn]] static void Child(CmnRunScriptParams* p, int output[2], int input[2], const char* path,
                               const char** args, const sigset_t* savedMask, const RunUser* user,
                               const char* noUser) {
  CmnSetGlobalFlags(CMN_FLAG_FORKED_CHILD);
  DbgPlain(10, "Entering child");
  signal(SIGCHLD, SIG_DFL);
  sigprocmask(SIG_SETMASK, savedMask, nullptr);
  if (output[0] >= 0) cmnSys.close(output[0]);
  if (input[1] >= 0) cmnSys.close(input[1]);
  int out = output[1];
  if (out < 0) out = cmnSys.open("/dev/null", O_RDWR | O_CLOEXEC, 0);
  int* keep[] = {&out, &input[0]};
  bool ok = out >= 0 && RunLiftFds(keep, 2) == 0;
  if (ok) ok = RunMoveFd(out, 1) == 0;
  if (ok && !(p->flags & CMN_RUN_NO_STDERR)) ok = cmnSys.dup2(1, 2) >= 0;
  if (ok && input[0] >= 0) ok = RunMoveFd(input[0], 0) == 0;
  if (!ok) _exit(errno);
  if (p->user != nullptr && RunSwitchUser(user) != 0) {
    RunWriteRetry(1, noUser, strlen(noUser));
    _exit(CMN_RUN_EXIT_NOUSER);
  }
  DbgPlain(10, "execvp (%s)", path);
  cmnSys.execvp(path, const_cast<char* const*>(args));
  int err = errno;
  char cookie[64];
  snprintf(cookie, sizeof cookie, "%s %d", kCookie, err);
  DbgPlain(10, "Sending cookie str to parent: -%s-", cookie);
  RunWriteRetry(1, cookie, strlen(cookie));
  _exit(err);
}

int CmnRunScript1(int argc, const char* const* argv, CmnRunScriptParams* params) {
  static const char fn[] = "CmnRunScript1";
  CmnRunScriptParams local = {};
  CmnRunScriptParams* p = params != nullptr ? params : &local;
  const char* exe = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  DbgFcnIn(rcsid, __LINE__, fn, 99, "flags:0x%X, timeout:%d, argc:%d, dir:%s, exe:%s", p->flags, p->timeout, argc,
           p->dir != nullptr ? p->dir : "", exe);
  RunTraceInputs(p, argc, argv, 10);
  if (p->output == nullptr) {
    p->output = RunDefaultOutput;
    p->outputContext = p;
  }
  handlerError = 0;
  chldPid = 0;
  chldStatus = 0;
  alarmFlag = 0;
  foreignSeen = 0;
  lateSignalSeen = 0;
  p->exitCode = 0;
  p->status = 0;

  int rc = CMN_RUN_OK;
  bool haveResult = false;
  int output[2] = {-1, -1};
  int input[2] = {-1, -1};
  const char** args = nullptr;
  CmnBuffer early = {};
  struct sigaction oldChld = {};
  struct sigaction oldAlrm = {};
  bool chldSet = false;
  bool alrmSet = false;
  sigset_t savedMask;
  sigprocmask(SIG_BLOCK, nullptr, &savedMask);
  int timeout = p->timeout;
  char path[1024];
  RunUser user = {false, 0, 0, 0, -1, nullptr};
  char noUser[2048] = "";
  pid_t pid = -1;

  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
    rc = CMN_RUN_NOPROGRAM;
    goto out;
  }
  if (RunBuildPath(p, argv[0], false, path) != 0) {
    p->exitCode = errno;
    rc = CMN_RUN_NOSTART;
    goto out;
  }
  args = static_cast<const char**>(safe_calloc((size_t)argc + 1, sizeof(char*), rcsid, __LINE__));
  for (int i = 0; i < argc; i++) args[i] = argv[i] != nullptr ? argv[i] : "";
  if (p->flags & CMN_RUN_SAME_PROCESS) {
    DbgPlain(10, "[%s] RUN_SCRIPT_SAME_PROCESS...", fn);
    cmnSys.execv(path, const_cast<char* const*>(args));
    p->exitCode = errno;
    rc = CMN_RUN_NOSTART;
    goto out;
  }
  DbgPlain(10, "[%s] fork & exec...", fn);
  // Without a reader the output goes to /dev/null: a pipe nobody reads
  // would stop the program once it is full.
  if ((!(p->flags & CMN_RUN_NO_OUTPUT) && OS_CreatePipe(output, "output") != 0) ||
      (p->stdinText != nullptr && OS_CreatePipe(input, "input") != 0)) {
    p->exitCode = errno;
    rc = CMN_RUN_FAILED;
    goto out;
  }
  chldExitFlag = 0;
  if (timeout >= 0) EnvReadInt("ZR4EXECTIMEOUT", &timeout);
  if (timeout == CMN_RUN_DETACHED) {
    OS_Sigaction(SIGCHLD, 0, SIG_IGN, &oldChld, fn, "SIGCHLD");
    DbgPlain(10, "SIGCHLD set to ignore.\n");
  } else {
    OS_Sigaction(SIGCHLD, 0, ChildExit, &oldChld, fn, "SIGCHLD");
    DbgPlain(10, "SIGCHLD set to ChildExit.\n");
  }
  chldSet = true;
  if (timeout > 0) {
    OS_Sigaction(SIGALRM, 0, AlarmHandler, &oldAlrm, fn, "SIGALRM");
    alrmSet = true;
  }
  if (p->user != nullptr) {
    char fallbackUser[256] = "";
    RunScriptUserFallback(fallbackUser);
    RunLookUpUser(p->user, fallbackUser, &user);
    snprintf(noUser, sizeof noUser, "%s\n", NlsGetMessage(RUN_MSG_SET, RUN_MSG_NO_USER, p->user));
  }
  OS_SigBlock(SIGCHLD, 0, nullptr, fn, "SIGCHLD");
  pid = cmnSys.fork();
  if (pid < 0) {
    p->exitCode = errno;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s()", fn, "fork");
    rc = CMN_RUN_FAILED;
    goto out;
  }
  if (pid == 0) Child(p, output, input, path, args, &savedMask, &user, noUser);
  chldPid = pid;
  DbgPlain(10, "Parent: chldPid=%lld", (long long)pid);
  OS_SigBlock(SIGCHLD, 1, nullptr, fn, "SIGCHLD");
  OS_CloseHandle(&output[1], "output.wr");
  if (p->stdinText != nullptr) {
    OS_CloseHandle(&input[0], "input.rd");
    struct sigaction oldPipe;
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &oldPipe);
    int w = RunWriteInput(input[1], p->stdinText, strlen(p->stdinText), &output[0], &early, timeout);
    int err = errno;
    sigaction(SIGPIPE, &oldPipe, nullptr);
    OS_CloseHandle(&input[1], "input.wr");
    if (w != 0) {
      // The program did not get its input: that is no successful run.
      p->exitCode = w == CMN_RUN_TIMEOUT ? 0 : err;
      // A child whose exec failed ends at once, so the write may find its
      // input closed: the exec's own error, from the cookie, is the reason.
      int cookie = err == EPIPE ? EarlyCookie(&early) : -1;
      if (cookie >= 0) {
        p->exitCode = cookie;
        AwaitFailedChild(pid);
      }
      errno = err;
      if (w == CMN_RUN_FAILED) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(input)", fn, "write");
      rc = w == CMN_RUN_TIMEOUT ? CMN_RUN_TIMEOUT : CMN_RUN_NOSTART;
      goto out;
    }
    if (output[0] >= 0) {
      int fl = cmnSys.fcntl(output[0], F_GETFL, 0);
      if (fl >= 0) cmnSys.fcntl(output[0], F_SETFL, fl & ~O_NONBLOCK);
    }
  }
  if (p->flags & CMN_RUN_NO_OUTPUT) {
    if (timeout == CMN_RUN_DETACHED) goto out;
    signal(SIGCHLD, SIG_DFL);
    if (chldExitFlag) {
      rc = CheckStatus(handlerError, chldStatus, &p->exitCode);
    } else {
      int st = 0;
      pid_t r;
      do {
        r = cmnSys.waitpid(pid, &st, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        p->exitCode = errno;
        rc = CMN_RUN_FAILED;
      } else if (WIFEXITED(st)) {
        p->exitCode = WEXITSTATUS(st);
      } else {
        p->exitCode = 0;
        rc = CMN_RUN_FAILED;
      }
    }
    goto out;
  }
  if (output[0] >= 0 || early.used > early.readPosition) {
    if (output[0] < 0) output[0] = cmnSys.open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    int r = ReadFromPipe(p, &output[0], &early, timeout);
    if (r != kGoOn) {
      rc = r;
      haveResult = true;
    }
    if (r == CMN_RUN_NOSTART) AwaitFailedChild(pid);
  }
  if (haveResult) goto out;
  if (timeout == CMN_RUN_DETACHED) {
    p->exitCode = 0;
    goto out;
  }
  DbgPlain(10, "Waiting %d seconds for SIGCHLD\n", timeout);
  while (!chldExitFlag) {
    if (alarmFlag) {
      DbgPlain(10, "SIGCHILD timeout");
      rc = CMN_RUN_TIMEOUT;
      haveResult = true;
      break;
    }
    CmnSleepOrSignalMs(1000);  // SIGCHLD or SIGALRM ends the nap early
  }
  if (!haveResult) {
    DbgPlain(10, "SIGCHLD OK");
    rc = CheckStatus(handlerError, chldStatus, &p->exitCode);
  }

out:
  if (alrmSet) {
    alarm(0);
    sigaction(SIGALRM, &oldAlrm, nullptr);
  }
  if (chldSet) {
    OS_SigBlock(SIGCHLD, 0, nullptr, fn, "SIGCHLD");
    sigaction(SIGCHLD, &oldChld, nullptr);
    DbgPlain(10, "SIGCHLD reset.\n");
  }
  if (lateSignalSeen) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "[%s] chldExitFlag is already set -> ignoring... ", "ChildExit");
  }
  if (foreignSeen) DbgPlain(10, "The child signal received was not from the child we are waiting for. - ignoring.");
  int foreign = foreignSeen;
  chldPid = 0;
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  if (chldSet) RunForwardSigchld(&oldChld, foreign);
  OS_CloseHandle(&output[0], "output.rd");
  OS_CloseHandle(&output[1], "output.wr");
  OS_CloseHandle(&input[0], "input.rd");
  OS_CloseHandle(&input[1], "input.wr");
  CmnBufferFree(&early);
  safe_free(args, rcsid, __LINE__);
  RunUserFree(&user);
  DbgPlain(10, "[%s] Exiting (res=%d, retVal=%d)", fn, rc, p->exitCode);
  DbgFcnOut(rcsid, __LINE__, fn, 99, "(int) %d", rc);
  if (p == &local) CmnBufferFree(&local.collected);
  return rc;
}
