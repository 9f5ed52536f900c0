// SIGPIPE and SIGINT actions.  The four records are process-wide; the SIGINT
// hook lives in the settings record.
#include "ipc/ipcsignal.h"

#include <cstring>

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
