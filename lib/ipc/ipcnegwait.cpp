// The event waits that negotiate every new connection before the
// application sees it; see ipcnegwait.h.
#include "ipc/ipcnegwait.h"

#include <algorithm>

#include "cmn/core/cmntime.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcnegotiate.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcwait.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcnegwait.cpp#1 $";

// Seconds left of `timeout` after `start`: a positive time-out less the time
// spent (at least `least`), any other as given.
static int Left(int timeout, int32_t start, int least) {
  if (timeout <= 0) return timeout;
  return std::max(least, timeout - (int)(CmnTime() - start));
}

// The wait `wait` (blocking or asynchronous) with every new connection
// negotiated; `retry` waits again after a reconnect took a connection over.
static int Wait(int (*wait)(int), int timeout, IpcProtocolInfo* own, int flags, bool retry, const char* me) {
  DbgFcnIn(rcsid, __LINE__, me, 112, "timeout:%d, flags:%d", timeout, flags);
  int32_t start = CmnTime();
  int h;
  while (true) {
    h = wait(Left(timeout, start, 0));
    if (h == -1 || IpcGetEvent(h) != IPC_CONNECT_EVENT) break;
    if (SecIpcNegotiateProtoAcceptPeekEx(&h, own, flags, Left(timeout, start, 1)) < 0) {
      IpcCloseConnection(h);
      h = -1;
      break;
    }
    if (!retry || IpcGetEvent(h) != IPC_RECONNECT_EVENT) break;
    // A peer came back: the connection it took over goes on under its old
    // number with what the peer lacks resent, and the wait goes on for the
    // application.  A peer that lacks frames no longer kept cannot be made
    // whole: the application learns it on this handle (3041 marked).
    if (IpcResend(h) < 0 && IpcReconnectEnabled(h) == 0) {
      IpcSetEvent(h, IPC_ERROR_EVENT);
      break;
    }
    if (timeout == -1 || Left(timeout, start, 0) > 0) {
      DbgPlain(60, "[%s] retry wait", me);
      continue;
    }
    DbgPlain(60, "[%s] start:%d, timeout:%d", me, (int)start, timeout);
    IpcSetEvent(-1, IPC_TIMEOUT);
    h = -1;
    break;
  }
  DbgFcnOut(rcsid, __LINE__, me, 112, "(int) %d", h);
  return h;
}

int SecIpcWaitForIpcEvent(int timeout, IpcProtocolInfo* own, int flags) {
  return Wait(IpcWaitForIpcEventTCPIP, timeout, own, flags, true, "SecIpcWaitForIpcEvent");
}

int SecIpcWaitForAsyncIpcEvent(int timeout, IpcProtocolInfo* own, int flags) {
  return Wait(IpcWaitForAsyncIpcEventTCPIP, timeout, own, flags, false, "SecIpcWaitForAsyncIpcEvent");
}

// The listen's negotiation flags, 0 without instance.
static int PiFlags(void) {
  IpcInstance* inst = IpcGetInstance("IpcGetPiFlags");
  return inst != nullptr ? inst->piFlags : 0;
}

int IpcWaitForIpcEvent(int timeout) { return SecIpcWaitForIpcEvent(timeout, nullptr, PiFlags()); }

int IpcWaitForIpcEventPi(int timeout) {
  return SecIpcWaitForIpcEvent(timeout, nullptr, PiFlags() | IPC_PI_REQUIRED);
}

int IpcWaitForIpcEventPiEx(int timeout, IpcProtocolInfo* own) {
  return SecIpcWaitForIpcEvent(timeout, own, PiFlags() | IPC_PI_REQUIRED);
}

int IpcWaitForAsyncIpcEvent(int timeout) { return SecIpcWaitForAsyncIpcEvent(timeout, nullptr, PiFlags()); }

int IpcWaitForAsyncIpcEventPi(int timeout) {
  return SecIpcWaitForAsyncIpcEvent(timeout, nullptr, PiFlags() | IPC_PI_REQUIRED);
}

int IpcWaitForAsyncIpcEventPiEx(int timeout, IpcProtocolInfo* own) {
  return SecIpcWaitForAsyncIpcEvent(timeout, own, PiFlags() | IPC_PI_REQUIRED);
}
