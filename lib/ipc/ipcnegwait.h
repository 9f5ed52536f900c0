// The event waits of the agents: the waits of ipcwait.h with the
// negotiation of every new connection (ipcnegotiate.h) before the caller
// sees it.
//
// A new connection is negotiated by the flags given (0: the listen's
// piFlags) in non-blocking steps (ipcnegstep.h), side by side with the
// other connections in negotiation and the rest of the waits' traffic, so
// that no client, silent or slow, holds another or the wait.  Its whole
// negotiation has one deadline, set when it is accepted: the time left of
// the wait, at least secGracePeriod and at most the limit of a reconnect
// attempt (IPC_RECON_ATTEMPT_LIMIT), also for a wait without limit; it goes
// on in later waits when this one ends first (a poll returns at once).  A
// handle returned with IPC_CONNECT_EVENT has been negotiated; a connection
// that fails its negotiation, is refused or runs out of time is closed and
// the wait returns -1 (not IPC_TIMEOUT); one that the bound of negotiations
// drops under a flood (ipcnegstep.h) is closed and the wait goes on.
// Time-outs are seconds: 0 polls once, -1 waits without limit; new
// connections that keep coming do not hold a wait past its time-out.
#pragma once

#include "ipc/ipcproto.h"

// The blocking wait (IpcWaitForIpcEventTCPIP) with new connections
// negotiated with `own` (NULL: the listen's record) and `flags`.  A
// connection that turns out to be a transport reconnect of an existing
// handle is absorbed and the wait goes on (-1 with IPC_TIMEOUT when no time
// is left then).  The handle with an event (IpcGetLastIpcEvent tells which),
// or -1.
int SecIpcWaitForIpcEvent(int timeout, IpcProtocolInfo* own, int flags);

// The same over the wait of the asynchronous machines
// (IpcWaitForAsyncIpcEventTCPIP); a reconnect is returned with
// IPC_RECONNECT_EVENT.
int SecIpcWaitForAsyncIpcEvent(int timeout, IpcProtocolInfo* own, int flags);

// The agents' waits: SecIpcWaitForIpcEvent / SecIpcWaitForAsyncIpcEvent
// with the listen's flags (0 without instance), the ...Pi forms with
// IPC_PI_REQUIRED added, the ...PiEx forms with the caller's record.
int IpcWaitForIpcEvent(int timeout);
int IpcWaitForIpcEventPi(int timeout);
int IpcWaitForIpcEventPiEx(int timeout, IpcProtocolInfo* own);
int IpcWaitForAsyncIpcEvent(int timeout);
int IpcWaitForAsyncIpcEventPi(int timeout);
int IpcWaitForAsyncIpcEventPiEx(int timeout, IpcProtocolInfo* own);
