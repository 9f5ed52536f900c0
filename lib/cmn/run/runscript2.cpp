// Runner 2: fork and exec with a control pipe and an exit-notice pipe.
//
// The control pipe's write end is close-on-exec: end of file on its read end
// means the exec succeeded, four bytes are the child's errno.  The SIGCHLD
// handler reaps the awaited child only, stores its wait status and writes the
// child's pid (8 bytes) on the notice pipe, so that the main flow can wait for
// output and exit with one poll.  Everything the handler saw is traced by the
// main flow when it takes the notice; the handler itself only stores state.
//
// Process-wide state (one run at a time): the awaited pid and the notice
// descriptor are stored while SIGCHLD is blocked, right after the fork, and
// everything is reset at the start and at every exit of a run.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/run/runscript.h"
#include "cmn/run/runscriptint.h"
#include "cmn/text/path.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"
#include "cmn/var/varstr.h"

static const char rcsid[] = "$Id: /src/lib/cmn/runscript2.cpp#1 $";

static volatile int64_t awaitedPid;       // 0: no run waits
static volatile int noticeFd = -1;        // write end of the exit-notice pipe
static volatile int handlerError;         // errno of a failed wait or notice write
static volatile int waitStatus;           // the awaited child's wait status
static volatile int decodedExitCode;      // ProcUnpackStatus of it (main flow)
static volatile sig_atomic_t reaped;      // waitStatus is valid
static volatile sig_atomic_t handled;     // the notice has been written
static volatile sig_atomic_t foreignSeen; // a SIGCHLD of another child arrived
static volatile int64_t lastSigPid;       // what the last SIGCHLD said, for the trace
static volatile int lastSigNo;
static volatile int lastSigErrno;
static volatile int lastSigCode;

static void ResetState(void) {
  awaitedPid = 0;
  noticeFd = -1;
  handlerError = 0;
  waitStatus = 0;
  decodedExitCode = 0;
  reaped = 0;
  handled = 0;
  foreignSeen = 0;
  lastSigPid = 0;
  lastSigNo = 0;
  lastSigErrno = 0;
  lastSigCode = 0;
}

void OnChildExit(int signal, siginfo_t* info, void*) {
  int saved = errno;
  int64_t pid = awaitedPid;
  lastSigNo = signal;
  if (info != nullptr) {
    lastSigPid = info->si_pid;
    lastSigErrno = info->si_errno;
    lastSigCode = info->si_code;
    if (info->si_pid != pid) foreignSeen = 1;
  }
  if (pid <= 0 || handled) {
    errno = saved;
    return;
  }
  // Only the awaited child is reaped: the process's other children keep
  // their exit status for whoever waits for them.
  int st = 0;
  pid_t r = RunReapNoHang((pid_t)pid, &st);
  if (r == 0) {
    errno = saved;
    return;
  }
  if (r == (pid_t)pid) {
    waitStatus = st;
    reaped = 1;
  } else {
    handlerError = errno;
  }
  int64_t note = pid;
  ssize_t w = RunWriteRetry(noticeFd, &note, sizeof note);
  if (w != (ssize_t)sizeof note) handlerError = w < 0 ? errno : EIO;
  handled = 1;
  errno = saved;
}

int ProcUnpackStatus(int64_t pid, int status) {
  static const char fn[] = "ProcUnpackStatus";
  if (WIFEXITED(status)) {
    DbgPlain(30, "[%s] WIFEXITED pid:%lld. WEXITSTATUS:%d", fn, (long long)pid, WEXITSTATUS(status));
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    DbgPlain(30, "[%s] WIFSIGNALED pid:%lld. WTERMSIG:%d. WCOREDUMP:%s.", fn, (long long)pid, WTERMSIG(status),
             WCOREDUMP(status) ? "true" : "false");
    return CMN_RUN_SIGNAL_BASE + WTERMSIG(status);
  }
  if (WIFSTOPPED(status))
    DbgPlain(30, "[%s] WIFSTOPPED pid:%lld. WSTOPSIG:%d.", fn, (long long)pid, WSTOPSIG(status));
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "[%s] process pid:%lld. unhandled status:(hex)%x", fn, (long long)pid, (unsigned)status);
  return -1;
}

// The main flow's side of the exit notice (read by pswait): traces what the
// handler saw and decodes the awaited child's status.  Returns the exit code.
static int TakeNotice(CmnRunScriptParams* p) {
  static const char fn[] = "OnChildExit";
  DbgPlain(30, "[%s] pid:%lld died. Waiting for pid:%lld", fn, (long long)lastSigPid, (long long)awaitedPid);
  DbgPlain(30, " signal number : %d", lastSigNo);
  DbgPlain(30, " signal errno  : %d", lastSigErrno);
  DbgPlain(30, " signal code   : %d", lastSigCode);
  if (handlerError != 0 && handlerError != ECHILD) {
    errno = handlerError;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(signalfd:%d, pid:%lld)", fn, "waitpid/write", noticeFd,
                       (long long)awaitedPid);
  }
  decodedExitCode = reaped ? ProcUnpackStatus(awaitedPid, waitStatus) : 0;
  p->status |= CMN_RUN_STATUS_EXITED;
  p->exitCode = decodedExitCode;
  return decodedExitCode;
}

int pswait(int64_t ticks, int procfd, int fd) {
  static const char fn[] = "pswait";
  struct pollfd pf[2];
  int n = 0, ip = -1, id = -1;
  if (procfd >= 0) {
    pf[n] = {procfd, POLLIN, 0};
    ip = n++;
  }
  if (fd >= 0) {
    pf[n] = {fd, POLLIN, 0};
    id = n++;
  }
  if (n == 0) {
    // Nothing to wait for would be a wait without end.
    errno = EINVAL;
    return PSWAIT_ERROR;
  }
  struct timespec ts;
  struct timespec* tp = nullptr;
  if (ticks >= 0) {
    ts.tv_sec = (time_t)(ticks / 10000000);
    ts.tv_nsec = (long)(ticks % 10000000) * 100;
    tp = &ts;
  }
  int r;
  do {
    r = cmnSys.ppoll(pf, (nfds_t)n, tp, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(procfd:%d, fd:%d)", fn, "poll", procfd, fd);
    return PSWAIT_ERROR;
  }
  if (r == 0) return PSWAIT_TIMEOUT;
  if (ip >= 0 && pf[ip].revents != 0) {
    int64_t note = 0;
    ssize_t k;
    do {
      k = cmnSys.read(procfd, &note, sizeof note);
    } while (k < 0 && errno == EINTR);
    if (k == (ssize_t)sizeof note) return PSWAIT_NOTICE;
    if (k >= 0) errno = EIO;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(procfd:%d, r:%lld)", fn, "read", procfd, (long long)k);
    return PSWAIT_ERROR;
  }
  if (id >= 0 && pf[id].revents != 0) return PSWAIT_READABLE;
  return PSWAIT_TIMEOUT;
}

// Free room for the read after the exit notice: what the pipe can hold, so
// that this last read takes everything still in it.
static uint64_t FinalReadRoom(int fd) {
  int size = cmnSys.fcntl(fd, F_GETPIPE_SZ, 0);
  return size > 65536 ? (uint64_t)size : 65536;
}

int CmnPipeRead(CmnRunLineState* ls) {
  static const char fn[] = "CmnPipeRead";
  if (ls == nullptr || ls->fd < 0) return 0;
  CmnRunScriptParams* p = ls->params;
  CmnBuffer* b = &ls->pending;
  for (;;) {
    bool exited = (p->status & CMN_RUN_STATUS_EXITED) != 0;
    if (!exited) {
      int64_t ticks = p->timeout < 1 ? -1 : (int64_t)p->timeout * 10000000;
      int r = pswait(ticks, p->procfd, ls->fd);
      DbgPlain(199, "[%s] pswait:%d", fn, r);
      if (r == PSWAIT_TIMEOUT) return CMN_RUN_TIMEOUT;
      if (r == PSWAIT_NOTICE) {
        TakeNotice(p);
        p->procfd = -1;
        exited = true;
        DbgPlain(30, "[%s] child exited. exited:%d, exitcode:%d", fn, 1, p->exitCode);
      } else if (r != PSWAIT_READABLE) {
        p->exitCode = errno;
        ls->fd = -1;
        return CMN_RUN_FAILED;
      }
    }
    uint64_t want = exited ? FinalReadRoom(ls->fd) : 4096;
    if (b->data == nullptr || b->capacity - b->used <= 1 || (exited && b->capacity - b->used - 1 < want)) {
      if (CmnBufferReserve(b, b->used + want + 1) == nullptr) {
        p->exitCode = ENOMEM;
        ls->fd = -1;
        return CMN_RUN_FAILED;
      }
    }
    uint64_t room = b->capacity - b->used - 1;
    ssize_t n = cmnSys.read(ls->fd, b->data + b->used, (size_t)room);
    if (n < 0 && errno == EINTR) continue;
    DbgPlain(400, "[%s] read:%d/%d %.*s", fn, (int)n, (int)room, n > 0 ? (int)n : 0, b->data + b->used);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!exited) continue;
      DbgPlain(199, "[%s] no_data", fn);
      n = 0;
    } else if (n < 0) {
      p->exitCode = errno;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(fd:%d)", fn, "read", ls->fd);
    }
    if (n > 0 && !exited) return (int)n;
    ls->fd = -1;
    return (int)n;
  }
}

const char* CmnRunReadLine(CmnRunScriptParams* p) {
  static const char fn[] = "CmnRunReadLine";
  DbgFcnIn(rcsid, __LINE__, fn, 299, "%s", "");
  CmnRunLineState* ls = &p->lineState;
  if (ls->line == nullptr) {
    ls->line = static_cast<Variant*>(safe_calloc(1, sizeof(Variant), rcsid, __LINE__));
    CmnVarNewString(ls->line, "");
  }
  CmnVarStrResize(ls->line, 0);
  CmnBuffer* b = &ls->pending;
  b->flags |= CMN_BUFFER_NOZERO;
  const char* result = nullptr;
  bool final = false;
  uint64_t scanned = b->readPosition;  // no newline before this offset
  for (;;) {
    uint64_t rp = b->readPosition;
    if (rp < b->used) {
      char* start = b->data + rp;
      const char* nl = static_cast<const char*>(memchr(b->data + scanned, '\n', b->used - scanned));
      if (nl != nullptr || final) {
        uint64_t len = nl != nullptr ? (uint64_t)(nl - start) + 1 : b->used - rp;
        if (len > INT32_MAX) len = INT32_MAX;  // a string holds at most this; the rest follows
        Variant view;
        CmnVarStrCatN(&view, ls->line, start, (int32_t)len);
        b->readPosition = rp + len;
        result = CmnVarGetString(ls->line);
        break;
      }
      scanned = b->used;
    } else if (final) {
      break;
    }
    // Keep the unreturned text at the start of the buffer and read more.
    if (rp > 0) {
      memmove(b->data, b->data + rp, (size_t)(b->used - rp));
      b->used -= rp;
      scanned -= rp;
      b->readPosition = 0;
      b->data[b->used] = '\0';
    }
    if (b->data == nullptr || b->capacity - b->used <= 1) CmnBufferReserve(b, b->capacity + 4096);
    int n = CmnPipeRead(ls);
    if (n < 0) {
      p->readerResult = n;
      break;
    }
    if (n == 0) {
      if (b->used == 0) break;
      final = true;
      continue;
    }
    b->used += (uint64_t)n;
    b->data[b->used] = '\0';
  }
  if (result != nullptr && (p->flags & CMN_RUN_TRACE_LINES)) DbgPlain(199, "[%s] Read: %s", fn, result);
  DbgFcnOut(rcsid, __LINE__, fn, 299, "(str) %s", result != nullptr ? result : "(null)");
  return result;
}

// Everything one run holds, so that every exit path can release it.
struct Run2 {
  int control[2] = {-1, -1};
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int proc[2] = {-1, -1};
  const char** args = nullptr;
  bool actionSet = false;
  bool maskSaved = false;
  struct sigaction oldAction = {};
  sigset_t savedMask;
  RunUser user = {false, 0, 0, 0, -1, nullptr};
};

// The child's side: never returns.  Failures before the exec are reported
// as errno on the control pipe.
[[noreturn]] static void Child(CmnRunScriptParams* p, Run2* run, const char* path, bool detached) {
  static const char fn[] = "CmnRunScript2";
  // The program gets the process's SIGCHLD action and signal mask from
  // before the run (the mask is set right before the exec).
  sigaction(SIGCHLD, &run->oldAction, nullptr);
  CmnCtxExit();
  OS_CloseHandle(&run->input[1], "input.wr");
  OS_CloseHandle(&run->output[0], "output.rd");
  OS_CloseHandle(&run->control[0], "control.rd");
  OS_CloseHandle(&run->proc[0], "procfd.rd");
  OS_CloseHandle(&run->proc[1], "procfd.wr");
  int code = 1;
  int nulfd = -1;
  int* keep[] = {&run->control[1], &run->output[1], &run->input[0]};
  bool ok = RunLiftFds(keep, 3) == 0;
  int ctl = run->control[1];
  if (ok && ((p->flags & CMN_RUN_NO_STDERR) || detached || run->output[1] < 0)) {
    // Read and write: a program whose output is discarded must still be
    // able to write it.
    nulfd = cmnSys.open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    ok = nulfd >= 0;
    if (ok) {
      int* n[] = {&nulfd};
      ok = RunLiftFds(n, 1) == 0;
    }
  }
  // Every descriptor used below now lies above 2.
  if (ok) ok = cmnSys.dup2(run->output[1] >= 0 ? run->output[1] : nulfd, 1) >= 0;
  if (ok) ok = cmnSys.dup2((p->flags & CMN_RUN_NO_STDERR) ? nulfd : 1, 2) >= 0;
  if (nulfd >= 0) cmnSys.close(nulfd);
  if (run->output[1] >= 0) cmnSys.close(run->output[1]);
  if (ok && run->input[0] >= 0) ok = RunMoveFd(run->input[0], 0) == 0;
  if (ok && p->user != nullptr) {
    if (RunSwitchUser(&run->user) != 0) {
      ok = false;
      code = 13;
    }
  }
  int err = 0;
  if (ok) {
    sigprocmask(SIG_SETMASK, &run->savedMask, nullptr);
    cmnSys.execvp(path, const_cast<char* const*>(run->args));
    err = errno;
    code = err;
  } else {
    err = errno;
  }
  int32_t word = err;
  RunWriteRetry(ctl, &word, sizeof word);
  DbgPlain(30, "[%s:%d child] exit(%d)", fn, __LINE__, code);
  _exit(code);
}

// Reads the control pipe: 0 when the exec succeeded (end of file), 1 with
// the child's errno in *childErr, -1 on a read failure (errno set).
static int ReadControl(int fd, int* childErr) {
  int32_t word = 0;
  size_t got = 0;
  while (got < sizeof word) {
    ssize_t n = cmnSys.read(fd, reinterpret_cast<char*>(&word) + got, sizeof word - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (size_t)n;
  }
  if (got == 0) return 0;
  *childErr = got == sizeof word ? word : EIO;
  return 1;
}

// Feeds the standard-input text (SIGPIPE ignored meanwhile).  Output that
// arrives while feeding goes into the line reader's pending buffer.
static int FeedInput(CmnRunScriptParams* p, Run2* run) {
  struct sigaction oldPipe;
  struct sigaction ign;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &oldPipe);
  int out = run->output[0];
  int rc = RunWriteInput(run->input[1], p->stdinText, strlen(p->stdinText), &out, &p->lineState.pending, p->timeout);
  int saved = errno;
  sigaction(SIGPIPE, &oldPipe, nullptr);
  if (out < 0) p->lineState.fd = -1;
  errno = saved;
  return rc;
}

int CmnRunScript2(int argc, const char* const* argv, CmnRunScriptParams* params) {
  static const char fn[] = "CmnRunScript2";
  CmnRunScriptParams local = {};
  CmnRunScriptParams* p = params != nullptr ? params : &local;
  ResetState();
  const char* exe = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  DbgFcnIn(rcsid, __LINE__, fn, 99, "flags:0x%X, timeout:%d, argc:%d, username:%s, dir:%s, exe:%s", p->flags,
           p->timeout, argc, p->user != nullptr ? p->user : "", p->dir != nullptr ? p->dir : "", exe);
  // A detached start is decided by the caller's value; ZR4EXECTIMEOUT may
  // only change the limit.
  bool detached = p->timeout == CMN_RUN_DETACHED;
  if (p->timeout >= 0) EnvReadInt("ZR4EXECTIMEOUT", &p->timeout);
  RunTraceInputs(p, argc, argv, 30);

  Run2 run;
  int rc = CMN_RUN_OK;
  char path[1024];
  p->exitCode = 0;
  p->status = 0;
  p->pid = 0;
  p->startTime = 0;
  p->readerResult = 0;
  p->procfd = -1;
  p->lineState.fd = -1;
  p->lineState.params = p;
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
    p->exitCode = 0;
    rc = CMN_RUN_NOPROGRAM;
    goto out;
  }
  if (p->output == nullptr) {
    p->output = RunDefaultOutput;
    p->outputContext = p;
  }
  if (RunBuildPath(p, argv[0], true, path) != 0) {
    p->exitCode = errno;
    rc = CMN_RUN_NOSTART;
    goto out;
  }
  DbgPlain(30, "[%s] path:%s", fn, path);
  {
    run.args = static_cast<const char**>(safe_calloc((size_t)argc + 6, sizeof(char*), rcsid, __LINE__));
    int k = 0;
    for (int i = 0; i < argc; i++) run.args[k++] = argv[i] != nullptr ? argv[i] : "";
    const char* ranges = DbgGetRanges();
    if ((p->flags & CMN_RUN_PASS_DEBUG) && ranges[0] != '\0') {
      run.args[k++] = "-debug";
      run.args[k++] = ranges;
      run.args[k++] = DbgGetPostfix();
      const char* select = DbgGetSelect();
      if (select[0] != '\0') run.args[k++] = select;
    }
    run.args[k] = nullptr;
  }
  if (p->flags & CMN_RUN_SAME_PROCESS) {
    DbgPlain(30, "[%s] RUN_SCRIPT_SAME_PROCESS...", fn);
    cmnSys.execv(path, const_cast<char* const*>(run.args));
    p->exitCode = errno;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", fn, "execv", path);
    rc = CMN_RUN_NOSTART;
    goto out;
  }
  if (OS_CreatePipe(run.control, "control") != 0 ||
      OS_SetFileFlag(run.control[1], F_SETFD, FD_CLOEXEC, fn, "control.wr") != 0 ||
      (p->stdinText != nullptr && OS_CreatePipe(run.input, "input") != 0) ||
      (!detached && !(p->flags & CMN_RUN_NO_OUTPUT) && OS_CreatePipe(run.output, "output") != 0) ||
      (!detached && OS_CreatePipe(run.proc, "procfd") != 0)) {
    p->exitCode = errno;
    rc = CMN_RUN_FAILED;
    goto out;
  }
  if (p->user != nullptr) {
    char fallbackUser[256] = "";
    RunScriptUserFallback(fallbackUser);
    RunLookUpUser(p->user, fallbackUser, &run.user);
  }
  {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_BLOCK, &none, &run.savedMask);
    run.maskSaved = true;
  }
  if (detached) {
    if (OS_Sigaction(SIGCHLD, 0, SIG_IGN, &run.oldAction, fn, "SIGCHLD") != 0) {
      p->exitCode = errno;
      rc = CMN_RUN_FAILED;
      goto out;
    }
  } else if (OS_Sigaction(SIGCHLD, SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP,
                          reinterpret_cast<void (*)(int)>(reinterpret_cast<void (*)(void)>(OnChildExit)), &run.oldAction, fn, "SIGCHLD") != 0) {
    p->exitCode = errno;
    rc = CMN_RUN_FAILED;
    goto out;
  }
  run.actionSet = true;
  OS_SigBlock(SIGCHLD, 0, nullptr, fn, "SIGCHLD");
  {
    pid_t pid = cmnSys.fork();
    if (pid < 0) {
      p->exitCode = errno;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s()", fn, "fork");
      rc = CMN_RUN_FAILED;
      goto out;
    }
    if (pid == 0) Child(p, &run, path, detached);
    p->pid = pid;
    awaitedPid = pid;
    noticeFd = run.proc[1];
  }
  OS_SigBlock(SIGCHLD, 1, nullptr, fn, "SIGCHLD");
  DbgPlain(30, "[%s] Process PID:%lld started", fn, (long long)p->pid);
  OS_CloseHandle(&run.output[1], "output.wr");
  OS_CloseHandle(&run.control[1], "control.wr");
  OS_CloseHandle(&run.input[0], "input.rd");
  {
    int childErr = 0;
    int c = ReadControl(run.control[0], &childErr);
    if (c < 0) {
      p->exitCode = errno;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(control.rd:%d)", fn, "read", run.control[0]);
      rc = CMN_RUN_NOSTART;
      goto out;
    }
    OS_CloseHandle(&run.control[0], "control.rd");
    if (c > 0) {
      // The child exits at once; take its notice so that it is reaped
      // before the run ends.
      if (run.proc[0] >= 0 && pswait(-1, run.proc[0], -1) == 0) TakeNotice(p);
      p->exitCode = childErr;
      errno = childErr;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", fn, "exec", path);
      rc = CMN_RUN_NOSTART;
      goto out;
    }
  }
  p->startTime = (int64_t)CmnGetTicks();
  p->lineState.fd = run.output[0];
  if (p->stdinText != nullptr) {
    int w = FeedInput(p, &run);
    if (w != 0) {
      p->exitCode = w == CMN_RUN_TIMEOUT ? 0 : errno;
      if (w == CMN_RUN_FAILED) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(input.wr:%d)", fn, "write", run.input[1]);
      rc = w == CMN_RUN_TIMEOUT ? CMN_RUN_TIMEOUT : CMN_RUN_NOSTART;
      goto out;
    }
    OS_CloseHandle(&run.input[1], "input.wr");
  }
  if (detached) {
    p->exitCode = 0;
    rc = CMN_RUN_OK;
    goto out;
  }
  if (!(p->flags & CMN_RUN_NO_OUTPUT)) {
    p->procfd = run.proc[0];
    if (p->lineState.fd >= 0) OS_SetFileFlag(p->lineState.fd, F_SETFL, O_NONBLOCK, fn, "output.rd");
    for (const char* line; (line = CmnRunReadLine(p)) != nullptr;) p->output(p->outputContext, line);
    if (p->readerResult < 0) {
      rc = p->readerResult;
      if (rc == CMN_RUN_FAILED && p->exitCode == 0) p->exitCode = EIO;
      goto out;
    }
  }
  DbgPlain(30, "[%s] Output done", fn);
  if (p->status & CMN_RUN_STATUS_EXITED) {
    rc = CMN_RUN_OK;
    p->exitCode = decodedExitCode;
  } else {
    int r = pswait(p->timeout < 1 ? -1 : (int64_t)p->timeout * 10000000, run.proc[0], -1);
    if (r == PSWAIT_NOTICE) {
      TakeNotice(p);
      rc = CMN_RUN_OK;
    } else if (r == PSWAIT_TIMEOUT) {
      p->exitCode = 0;
      rc = CMN_RUN_TIMEOUT;
    } else {
      p->exitCode = errno;
      rc = CMN_RUN_FAILED;
    }
  }

out:
  if (run.actionSet || run.maskSaved) {
    // No handler may run while the state is reset.
    OS_SigBlock(SIGCHLD, 0, nullptr, fn, "SIGCHLD");
    if (run.actionSet) sigaction(SIGCHLD, &run.oldAction, nullptr);
  }
  int foreign = foreignSeen;
  ResetState();
  if (run.maskSaved) sigprocmask(SIG_SETMASK, &run.savedMask, nullptr);
  if (run.actionSet) RunForwardSigchld(&run.oldAction, foreign);
  OS_CloseHandle(&run.control[0], "control.rd");
  OS_CloseHandle(&run.control[1], "control.wr");
  OS_CloseHandle(&run.input[0], "input.rd");
  OS_CloseHandle(&run.input[1], "input.wr");
  OS_CloseHandle(&run.output[0], "output.rd");
  OS_CloseHandle(&run.output[1], "output.wr");
  OS_CloseHandle(&run.proc[0], "procfd.rd");
  OS_CloseHandle(&run.proc[1], "procfd.wr");
  p->procfd = -1;
  p->lineState.fd = -1;
  safe_free(run.args, rcsid, __LINE__);
  RunUserFree(&run.user);
  CmnBufferFree(&p->lineState.pending);
  if (p->lineState.line != nullptr) {
    CmnVarFree(p->lineState.line);
    safe_free(p->lineState.line, rcsid, __LINE__);
    p->lineState.line = nullptr;
  }
  DbgPlain(30, "[%s:%d] Exiting. retval:%d, exitcode:%d %s", fn, __LINE__, rc, p->exitCode,
           ErhStrError(p->exitCode));
  DbgFcnOut(rcsid, __LINE__, fn, 99, "(int) %d", rc);
  if (p == &local) CmnBufferFree(&local.collected);
  return rc;
}
