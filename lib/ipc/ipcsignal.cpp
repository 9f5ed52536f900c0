// SIGPIPE and SIGINT actions.  The four records are process-wide; the SIGINT
// hook lives in the settings record.
#include "ipc/ipcsignal.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/sysfail.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcsignal.cpp#1 $";

struct sigaction IpcSigPipeAction;
struct sigaction IpcOldSigPipeAction;
struct sigaction IpcSigIntrAction;

// 1 while SIGPIPE is ignored by the library's own last call.
static int sigPipeIgnored = 0;
struct sigaction IpcOldSigIntrAction;

void IpcIgnoreSigPipe(void) {
  IpcSigPipeAction.sa_handler = SIG_IGN;
  if (cmnSys.sigaction(SIGPIPE, &IpcSigPipeAction, &IpcOldSigPipeAction) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIGPIPE)", "IpcIgnoreSigPipe", "sigaction");
    return;
  }
  sigPipeIgnored = 1;
}

void IpcEnableSigPipe(void) {
  // Putting SIG_IGN back while the library's own SIG_IGN is in force would
  // change nothing the library knows of, and it would discard a SIGPIPE the
  // program keeps pending under an action it set itself since.
  if (sigPipeIgnored != 0 && IpcOldSigPipeAction.sa_handler == SIG_IGN) return;
  if (cmnSys.sigaction(SIGPIPE, &IpcOldSigPipeAction, nullptr) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIGPIPE)", "IpcEnableSigPipe", "sigaction");
    return;
  }
  sigPipeIgnored = IpcOldSigPipeAction.sa_handler == SIG_IGN ? 1 : 0;
}

int IpcSigPipeAround(void) {
  if (!sigPipeIgnored) {
    IpcIgnoreSigPipe();
    return 1;
  }
  // What the pair would leave behind, without asking the kernel: the saved
  // action is the ignoring one in force.
  IpcOldSigPipeAction = IpcSigPipeAction;
  return 0;
}

// SIGPIPE blocked in this thread by the library, and whether the thread's
// mask held it before.
static thread_local int pipeShielded = 0;
static thread_local int pipeBlockedBefore = 0;

static void PipeSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGPIPE);
}

// Whether a SIGPIPE is pending for the thread (its own or the process's).
static int PipePending(void) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  return sigismember(&pending, SIGPIPE) == 1 ? 1 : 0;
}

int IpcSigPipeShield(void) {
  if (pipeShielded == 0) {
    sigset_t set;
    sigset_t old;
    PipeSet(&set);
    int rc = pthread_sigmask(SIG_BLOCK, &set, &old);
    if (rc != 0) {
      errno = rc;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIG_BLOCK, SIGPIPE)", "IpcSigPipeShield", "pthread_sigmask");
      return 0;
    }
    pipeBlockedBefore = sigismember(&old, SIGPIPE) == 1 ? 1 : 0;
    pipeShielded = 1;
  }
  // Only a thread that blocks SIGPIPE itself may hold one of the program's
  // pending on purpose; the question costs a system call, which the others
  // do not pay.
  return pipeBlockedBefore != 0 ? PipePending() : 0;
}

// Whether a SIGPIPE taken off the thread is one a write raised: the kernel
// sends it to the writing thread as from this process (SI_USER), where
// sigqueue leaves SI_QUEUE and another process its own number.  raise and
// pthread_kill look the same as a write on current kernels (SI_USER from
// this process).
static bool RaisedByWrite(const siginfo_t& info) { return info.si_code == SI_USER && info.si_pid == getpid(); }

void IpcSigPipeTake(int pendingBefore) {
  if (pipeShielded == 0 || pendingBefore != 0) return;
  const int saved = errno;
  sigset_t set;
  PipeSet(&set);
  siginfo_t info;
  memset(&info, 0, sizeof info);
  struct timespec none = {0, 0};
  // One signal: the thread's own queue is taken first, where the write put
  // its SIGPIPE, so one the process holds stays.
  if (sigtimedwait(&set, &info, &none) == SIGPIPE && !RaisedByWrite(info)) {
    // The program's own, which the write's merged into: it stays pending,
    // queued with its value (SI_QUEUE), so that a later failed write does
    // not take it for its own (pthread_kill would give it SI_USER from
    // this process, as a write's).
    pthread_sigqueue(pthread_self(), SIGPIPE, info.si_value);
  }
  errno = saved;
}

void IpcSigPipeUnshield(void) {
  if (pipeShielded == 0) return;
  pipeShielded = 0;
  if (pipeBlockedBefore != 0) return;
  sigset_t set;
  PipeSet(&set);
  int rc = pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (rc != 0) {
    errno = rc;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIG_UNBLOCK, SIGPIPE)", "IpcSigPipeUnshield", "pthread_sigmask");
  }
}

void IpcInstallSigIntr(IpcIntrHook hook) {
  IpcGlobal* global = IpcGetGlobal();
  if (global != nullptr) global->intrHook = hook;
  IpcSigIntrAction.sa_handler = IpcIntrCleanup;
  if (sigemptyset(&IpcSigIntrAction.sa_mask) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s()", "IpcInstallSigIntr", "sigemptyset");
  }
  if (sigaction(SIGINT, &IpcSigIntrAction, &IpcOldSigIntrAction) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIGINT)", "IpcInstallSigIntr", "sigaction");
  }
}

void IpcRestoreSigIntr(void) {
  if (sigaction(SIGINT, &IpcOldSigIntrAction, nullptr) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIGINT)", "IpcRestoreSigIntr", "sigaction");
  }
  IpcGlobal* global = IpcPeekGlobal();
  if (global != nullptr) global->intrHook = nullptr;
}
