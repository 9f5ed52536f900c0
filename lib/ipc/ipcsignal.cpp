// SIGPIPE and SIGINT actions.  The four records are process-wide; the SIGINT
// hook lives in the settings record.
#include "ipc/ipcsignal.h"

#include <pthread.h>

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

void IpcSigPipeShield(void) {
  if (pipeShielded != 0) return;
  sigset_t set;
  sigset_t old;
  PipeSet(&set);
  int rc = pthread_sigmask(SIG_BLOCK, &set, &old);
  if (rc != 0) {
    errno = rc;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIG_BLOCK, SIGPIPE)", "IpcSigPipeShield", "pthread_sigmask");
    return;
  }
  pipeBlockedBefore = sigismember(&old, SIGPIPE) == 1 ? 1 : 0;
  pipeShielded = 1;
}

void IpcSigPipeTake(void) {
  if (pipeShielded == 0) return;
  const int saved = errno;
  sigset_t set;
  PipeSet(&set);
  struct timespec none = {0, 0};
  while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
  errno = saved;
}

void IpcSigPipeUnshield(void) {
  if (pipeShielded == 0) return;
  IpcSigPipeTake();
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
