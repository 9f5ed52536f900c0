// Event waits: the names of the events, the check whether one handle has a
// message, the blocking wait over every handle of the context (with its
// round robin, priority list and listen sockets), the wait on one handle,
// the wait that drives the asynchronous machines, and the validated waits
// that drop new connections closed without a word.
//
// Time-outs are whole seconds: -1 (any negative value) waits without limit,
// 0 polls once.  A wait returns the handle something happened on, its kind
// in the entry's event and in the context's last event (IpcGetLastIpcEvent),
// or -1 with last event IPC_TIMEOUT when the time ran out, or -1 with a mark
// when the wait failed.
//
// The blocking wait polls every handle of the context in table order
// (handles left out of waits, IPC_EFLAG_NOWAIT, and those with a pending
// reconnect error are skipped; read-ahead means poll without waiting) and
// the listen sockets unless accept is paused (IpcPauseAccept); with nothing
// to poll it returns at once.  On every second wake-up that found something
// the priority list is served first; then the new connections in
// negotiation whose step is due (ipcnegstep.h), so that a client whose bytes
// came is served before any connection behind it is accepted; then a new
// connection (IpcNewConnection); then the other handles in table order
// starting after the one served last, which so comes last.  After a
// wake-up that served a new connection or a negotiation's step the other
// handles go before both, so that no flood of connections holds the
// application's traffic.  A passive reconnect handle whose peer has not
// come back within its reconnect time-out is reported with IPC_ERROR_EVENT
// by a wait with a deadline.
//
// Decrypted input that a TLS connection holds already (IpcEntryTlsPending)
// makes a handle ready without poll: in the blocking wait a reconnect-enabled
// one, in the asynchronous wait every one it watches.  On a reconnect-enabled
// handle the readiness check reads ahead (IpcReconReadAhead): control frames
// are consumed without waking the caller, an empty frame is held for the
// receive like any other, the peer's orderly close (the end of the stream at a
// frame boundary) wakes the caller, whose receive meets it, and a failure or a
// cut marks the reconnect error (a passive handle then waits for its peer, an
// active one reconnects at once).  A framing error (3030) read ahead fails
// without reconnecting.
//
// The wait of the asynchronous machines (ipcfsm.h) watches only armed
// receives, pending sends, user caches and the listen sockets (an idle
// receive has no room to read into; accept is never paused there, new
// connections come through IpcAcceptAsyncCallBack), in the order of service
// of the blocking wait (the machines standing for the other handles); rounds
// in which every machine gave way go on within the caller's deadline; with
// nothing to poll it sleeps the time-out.
#pragma once

#include "ipc/ipcrec.h"
#include "ipc/ipwpoll.h"

// The name of an event ("IPC_READ_EVENT", ...); any other value as its
// decimal text in one of the context's ring buffers (valid for the next
// fifteen calls of that kind).  Never NULL.
const char* IpcEventName(int event);

// Sets the entry's event and its context's last event and handle, traced at
// level 112 ("[IpcSetEvent] handle:%d event:%s").  Nothing for NULL.
void IpcEntrySetEvent(IpcEntry* entry, int event);

// Whether `entry` of context `inst` has a message after the poll of `set`:
// 1 ready (read-ahead held, or its read descriptor readable; event
// IPC_READ_EVENT set and the context's lastIncoming is the handle); 0 not
// ready, also for an entry of another context, one left out of waits
// (IPC_EFLAG_NOWAIT), one with a pending reconnect error or one without read
// descriptor; -2 nothing yet, keep waiting.  A new connection in
// negotiation is ready (1, event IPC_CONNECT_EVENT) when its socket is
// ready for its next step or its deadline has come.  Points the entry's
// read variable at its read descriptor.
int IpcEntryIsSignalled(IpcInstance* inst, IpcEntry* entry, IpcPollSet* set);

// The blocking wait over every handle and the listen sockets of the calling
// context (see the module comment).  Returns the handle with IPC_READ_EVENT,
// a new handle with IPC_CONNECT_EVENT, or a passive reconnect handle whose
// peer did not return in time with IPC_ERROR_EVENT (only a wait with a
// deadline reports those).  A new connection in negotiation (ipcnegstep.h)
// is polled for what its next step waits for and returned with
// IPC_CONNECT_EVENT when that is ready or its deadline has come; the wait
// wakes for that deadline.  -1 with IPC_TIMEOUT when the time ran out or when
// there is nothing to wait on; -1 with 3015 (poll failed) or 3036 (a wake-up
// found nothing), last event -1; -1 without instance (3004).
int IpcWaitForIpcEventTCPIP(int timeout);

// Waits on one handle for a message (`interest` IPW_POLL_READ), for room to
// write (IPW_POLL_WRITE) or both.  Returns the handle when a message is ready
// (IPC_READ_EVENT; at once for read-ahead when reading is asked for), 0 when
// the handle is writable (IPC_WRITE_EVENT; a poll that finds both reports
// room to write first), -1 with IPC_TIMEOUT when the time ran out or the
// handle has no descriptor to wait on, -1 with 3015, 3036 or 3001 (unknown
// handle).
int IpcWaitForIpcEventOnHandle(int handle, int timeout, int interest);

// IpcWaitForIpcEventOnHandle for reading.
int IpcWaitForReadOnHandle(int handle, int timeout);

// The wait of the asynchronous machines: polls the handles with an armed
// receive, a pending send or a user cache, and the listen sockets (accept is
// never paused here), and runs the machines on what is ready.  Returns the
// handle whose machine finished a step with an event (IPC_READ_OK_EVENT,
// IPC_WRITE_OK_EVENT, IPC_CLOSE_EVENT, IPC_ERROR_EVENT), a cache-source
// handle with input (IPC_READ_EVENT) or a new handle (IPC_CONNECT_EVENT); a
// connection in negotiation as the blocking wait returns it.  Rounds in
// which every machine gave way go on until the caller's deadline.
// -1 with IPC_TIMEOUT when the time ran out (with nothing to poll, after
// sleeping the time-out); -1 with 3015, or -1 when a send machine failed.
int IpcWaitForAsyncIpcEventTCPIP(int timeout);

// A wait function of IpcValidateConnection.
typedef int (*IpcWaitFn)(int timeout);

// Runs `wait` and drops each new connection that its peer closed without
// sending anything (closed, logged to debug.log as a possible port scan);
// the caller never sees those handles.  Returns the wait's result, the new
// handle when it is open, or -1 with IPC_TIMEOUT when the time ran out while
// dropping connections; -1 for a NULL `wait`.  The caller's marked error
// survives unless the wait marked one of its own.
int IpcValidateConnection(int timeout, IpcWaitFn wait);

// IpcValidateConnection over IpcWaitForIpcEventTCPIP and over
// IpcWaitForAsyncIpcEventTCPIP.
int IpcWaitForIpcEventValidated(int timeout);
int IpcWaitForAsyncIpcEventValidated(int timeout);
