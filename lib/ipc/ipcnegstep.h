// The accepting side's negotiation of a new connection as a machine of
// non-blocking steps, so that a context negotiates any number of new
// connections at once and none of them holds the others.
//
// What a passive end promises a waiting connection: each new connection is
// negotiated on its own, in non-blocking steps, so no client holds another,
// a peer's reconnect or the application's traffic, however slowly it sends
// or however long it stays silent.  Its whole negotiation (the length word
// and body of its first message, the decision and the reply, and the TLS
// server handshake when TLS was agreed) has one deadline, set when it is
// accepted (IpcNegStart): the time left of the wait that accepted it, at
// least secGracePeriod (20 s) and at most the limit of a reconnect attempt
// (IPC_RECON_ATTEMPT_LIMIT, 60 s), also for a wait without limit.  A client
// is served as soon as its own bytes have come; one that has not finished by
// its deadline is dropped, or, where the listen flags let a client that does
// not negotiate talk plain (IPC_PI_OPTIONAL), accepted plain.
//
// Under a flood.  A context negotiates at most IPC_NEG_PENDING_MAX (64)
// connections at a time.  Each has a rank by what it has completed: its
// first message not yet whole (nothing or part of it received: they rank as
// one, since a healthy client's message is whole within one path delay of
// its first byte); its first message decided and the TLS handshake under
// way; a reconnect of a handle of this context (its GUID presented and
// known) in its TLS handshake.  When a new connection takes the bound's
// place (after its first step, which reads what came with its connect), one
// of them goes, the new one included.  An address (an IPv4 address, an IPv6
// /64) that holds more than IPC_NEG_SHARE of them gives up one of its own.
// Otherwise the one that goes comes from the addresses that hold more than
// the new one's (from those that hold as many when none holds more), so no
// connection goes for a newcomer of an address that holds more than its
// own: a holder that opens again each connection it loses pushes out only
// its own and those of addresses that hold as many.  Of those, the lowest
// rank goes, and of one rank the one that reached it first (of the
// connections waiting for their first message the one accepted first).  A
// connection dropped so is closed without a word and the wait goes on.  The
// waits step the connections in negotiation before they accept the next one
// (ipcwait.h), so a client whose bytes have come is served ahead of any
// flood.
//
// Bytes.  A first message is read as it comes into a buffer that grows only
// by what arrived; a length word announcing megabytes costs nothing until
// they come.  Where the first message must be MSG_PROTOCOL (IPC_PI_REQUIRED)
// a length word above IPC_NEG_PROTO_MAX is refused at once.  Every first
// message may hold IPC_NEG_PROTO_MAX bytes of its own; what the first
// messages in negotiation hold beyond that comes from one budget of the
// context (IpcInstance::negBudget, IPC_NEG_BUDGET: 4 MiB), and a first
// message that would take more than is left of it fails (3030).
//
// Between steps a negotiation waits for its socket: for reading, or for
// writing while the handshake wants to write (IpcNegInterest).  The event
// waits of ipcwait.h poll such a connection with the other handles, wake for
// its deadline and return it with IPC_CONNECT_EVENT when its socket is ready
// or its deadline has come (IpcNegDue); the negotiating waits of
// ipcnegwait.h then take the next step (IpcNegStep) and wait on.  The
// decision and the reply are those of IpcNegotiateDecide (the accepting side
// of ipcnegotiate.h).
//
// The listen flags decide as in SecIpcNegotiateProtoAcceptPeekEx: with
// IPC_PI_NONE (or IPC_PI_OPTIONAL and nothing seen by the open probe) the
// connection is accepted plain at once, without reading; with
// IPC_PI_REQUIRED the first message must be MSG_PROTOCOL (an empty frame or
// another message is refused; the end of the stream before it leaves the
// connection to the caller, who meets the close); otherwise a first
// MSG_PROTOCOL is consumed and any other first message stays as read-ahead
// for the application while the peer type decides.
#pragma once

#include <cstdint>

#include "ipc/ipcproto.h"
#include "ipc/ipcrec.h"

// Results of IpcNegStart and IpcNegStep.
#define IPC_NEG_DONE 0      // negotiated: accepted plain or in TLS, or taken over by a reconnect
#define IPC_NEG_MORE 1      // not finished: wait for the socket or the deadline, then step again
#define IPC_NEG_FAILED -1   // refused or failed; see IpcNegStep
#define IPC_NEG_DROPPED -2  // dropped at the bound of negotiations: closed, *handle -1

// How many connections a context negotiates at a time at most.
#define IPC_NEG_PENDING_MAX 64

// How many of them one address may hold once they are at the bound.
#define IPC_NEG_SHARE (IPC_NEG_PENDING_MAX / 4)

// The largest MSG_PROTOCOL the accepting side reads, and the bytes of its
// own every first message may hold outside the budget.
#define IPC_NEG_PROTO_MAX 8192

// The default budget of a context for the bytes of the first messages in
// negotiation beyond IPC_NEG_PROTO_MAX each.
#define IPC_NEG_BUDGET (4 << 20)

// Starts the negotiation of the accepted connection *handle by the
// negotiation flags `flags` (0: the instance's piFlags) within
// max(min(`timeout`, IPC_RECON_ATTEMPT_LIMIT), secGracePeriod) seconds from
// now (a negative `timeout` counts as IPC_RECON_ATTEMPT_LIMIT).  Clears
// IPC_STATUS_NOTNEGOT.  IPC_NEG_DONE when nothing is to be read (also for a
// connection that has TLS already; the event IPC_CONNECT_EVENT set),
// IPC_NEG_MORE when the negotiation goes on in steps, IPC_NEG_FAILED for an
// unknown handle (3001).
int IpcNegStart(int* handle, int flags, int timeout);

// One step of the negotiation of *handle: reads what has come of the first
// message, decides once it is whole (answering with `own`, NULL: the
// instance's piValue) and runs the TLS handshake as far as the socket
// allows; at or after the deadline it ends the negotiation as timed out.
// Never waits for the peer.  The first step of a connection applies the
// bound of negotiations (see the module comment).  IPC_NEG_DONE: the
// connection is negotiated, with IPC_CONNECT_EVENT, or IPC_RECONNECT_EVENT
// after a takeover (*handle then the number taken over).  IPC_NEG_MORE: step
// again once the socket is ready for IpcNegInterest or the deadline has
// come.  IPC_NEG_FAILED: a refusal closed the connection (*handle -1, 3039
// marked), or the negotiation failed before a decision (a first message
// that is not MSG_PROTOCOL where it must be, a length word above
// IPC_NEG_PROTO_MAX there, an invalid length word, a first message beyond
// the budget, a read error, the deadline: marked, the connection left open
// for the caller to close).  IPC_NEG_DROPPED: the bound dropped this
// connection (closed, *handle -1, nothing marked).  A handle without a
// negotiation in progress gives IPC_NEG_DONE.
int IpcNegStep(int* handle, IpcProtocolInfo* own);

// Runs the negotiation of the accepted connection *handle to its end in
// this call: IpcNegStart, then steps, waiting for the socket in between
// until the deadline (a wait that passes without the socket becoming ready
// ends it as timed out).  IPC_NEG_DONE or IPC_NEG_FAILED, as IpcNegStep (a
// connection the bound dropped is IPC_NEG_FAILED, *handle -1).
int IpcNegotiateNow(int* handle, IpcProtocolInfo* own, int flags, int timeout);

// What the negotiation of `entry` waits for before its next step:
// IPW_POLL_READ or IPW_POLL_WRITE; 0 when none is in progress.
int IpcNegInterest(const IpcEntry* entry);

// The deadline of the negotiation of `entry` in CmnMonoMs milliseconds, 0
// when none is in progress.
int64_t IpcNegDeadlineMs(const IpcEntry* entry);

// Whether the deadline of the negotiation of `entry` has come.
bool IpcNegDue(const IpcEntry* entry);

// Negotiations in progress in `inst`.
int IpcNegPending(IpcInstance* inst);

// The bytes of first messages the negotiations of `inst` hold beyond their
// own allowance (at most its budget); 0 without instance.
int64_t IpcNegHeld(const IpcInstance* inst);

// Frees the negotiation state of `entry` (an unfinished TLS handshake too).
// The entry's release calls it.
void IpcNegRelease(IpcEntry* entry);
