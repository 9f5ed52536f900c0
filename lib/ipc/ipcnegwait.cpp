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
#include "ipc/ipcnegstep.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcwait.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcnegwait.cpp#1 $";

// Seconds left of `timeout` after `start`: a positive time-out less the time
// spent (at least `least`), any other as given.
static int Left(int timeout, int32_t start, int least) {
  if (timeout <= 0) return timeout;
  return std::max(least, timeout - (int)(CmnTime() - start));
}

// Whether the caller of a wait with `timeout` that began at `start` has
// time left for another round.
static bool TimeLeft(int timeout, int32_t start) { return timeout < 0 || Left(timeout, start, 0) > 0; }

// The wait `wait` (blocking or asynchronous) with every new connection
// negotiated; `retry` waits again after a reconnect took a connection over.
//
// A new connection is negotiated in steps (ipcnegstep.h): its first step
// runs when it is accepted, and each further one when the wait returns it
// again because its socket is ready or its deadline has come.  In between
// the wait goes on for everything else, so no client, however slow, holds
// another's negotiation, a reconnect or the application's traffic; the
// wait polls the connections in negotiation with the rest and wakes for
// their deadlines.  The caller sees a connection only once it is
// negotiated (IPC_CONNECT_EVENT), and one whose negotiation failed, was
// refused or ran out of time as -1, after it was closed; one that the bound
// of negotiations dropped not at all.
static int Wait(int (*wait)(int), int timeout, IpcProtocolInfo* own, int flags, bool retry, const char* me) {
  DbgFcnIn(rcsid, __LINE__, me, 112, "timeout:%d, flags:%d", timeout, flags);
  int32_t start = CmnTime();
  int h;
  while (true) {
    h = wait(Left(timeout, start, 0));
    if (h == -1) {
      // The wait also wakes for the deadline of a negotiation; the
      // caller's own time may not be over then.
      if (IpcGetLastIpcEvent() == IPC_TIMEOUT && IpcNegPending(IpcPeekInstance()) > 0 && TimeLeft(timeout, start) &&
          timeout != 0) {
        continue;
      }
      break;
    }
    IpcEntry* e = IpcPeekInstance() != nullptr ? IpcGetEntry(h, 1, me) : nullptr;
    int r;
    if (e != nullptr && e->neg != nullptr) {
      r = IpcNegStep(&h, own);
    } else if (IpcGetEvent(h) == IPC_CONNECT_EVENT) {
      r = IpcNegStart(&h, flags, Left(timeout, start, 1));
      // What the client sent with its connect is read at once.
      if (r == IPC_NEG_MORE) r = IpcNegStep(&h, own);
    } else {
      break;
    }
    // Not finished, or dropped at the bound of negotiations (closed, no
    // concern of the caller's): the wait goes on within the caller's time.
    // Its time is looked at here too: new connections that keep coming
    // would otherwise hold a wait with a deadline past it.
    if (r == IPC_NEG_MORE || r == IPC_NEG_DROPPED) {
      if (TimeLeft(timeout, start)) continue;
      IpcSetEvent(-1, IPC_TIMEOUT);
      h = -1;
      break;
    }
    if (r != IPC_NEG_DONE) {
      // Refused, failed or out of time: closed, never the caller's.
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
    if (TimeLeft(timeout, start)) {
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
