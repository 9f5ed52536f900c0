// Transport reconnect and reliable delivery of TCP handles.
//
// A handle with reconnect enabled (IpcEntry::reconFlags IPC_RECON_ENABLED)
// counts the frames it sends (nsent) and keeps a copy of each in its write
// cache (wcache, oldest first) until the peer acknowledges it; it counts the
// frames it receives (nrecv) and acknowledges each at once with MSG_ACK
// carrying the running total.  Control frames are filtered out of the
// receive by IpcOOB:
//
//   frame                 counted  acknowledged  delivered
//   MSG_ACK (13)          no       no            no
//   MSG_SSL_RECONNECT     no       no            no
//   MSG_META              yes      no            no
//   MSG_PROTOCOL          no       no            yes
//   any other frame       yes      unless 0x10   yes
//
// On the sending side every frame sent with IPC_RECON_ENABLED set and
// IPC_RECON_NOACK clear is counted and kept; MSG_ACK goes out with NOACK set,
// MSG_META like data, MSG_PROTOCOL with ENABLED cleared.  Both ends thus count
// the same frames, and after a reconnect each resends the copies the other
// has not counted (IpcResend).
//
// The active end (IpcEnableReconnect) reconnects itself when a transfer
// fails: it connects again to its reconnect target and presents the
// connection's GUID in its protocol information; the passive end
// (IpcEnableServerReconnect) waits, and its accepting negotiation moves the
// new connection under the old handle number (IpcReconnectTakeover), so the
// application keeps its handle.  Every reconnect-state field lies in the
// entry's reconnect group (guid .. wcache), which the takeover moves whole.
//
// The active end reconnects inside the send or receive that failed: one
// attempt per IPC_RECON_ATTEMPT_SECONDS within its time-out
// (ZR4RECONNECT_RETRY, 1200 s), giving up when less than that remains; it
// negotiates with the connection's GUID and resends what the peer's count
// says it lacks, oldest first.  A send whose frame the resend carried is not
// written again.  Each attempt starts on a clean stream (no half-read answer,
// no broken mark of an earlier attempt); an attempt whose resend fails (the
// new connection broke too) is a failed attempt, released and tried again,
// never a success.  Each attempt's connect and every answer waited for in it
// are bounded by the attempt's own limit (IPC_RECON_ATTEMPT_LIMIT, and at
// most half of a time-out that holds two attempts, that is of 20 s or more)
// within what is left of the time-out, so a target that accepts and never
// answers neither holds the loop nor uses up the time of the attempts after
// it: a time-out of 40 s gives an attempt 20 s and leaves 20 s for another.
// The application's read-ahead waits aside while the loop runs.  A failed
// reconnect leaves the handle dead (reconnect off, every receive -1 at once)
// and the failed transfer marked (3039 when the last attempt marked nothing).
//
// An orderly close and a cut.  The end of the stream at a frame boundary is
// the peer's orderly close, with reconnect enabled too: the receive returns 0
// at once (event IPC_CLOSE_EVENT), on either end and on every receive path
// (the direct receive, the waits and their read-ahead); nothing reconnects,
// and whoever ends a connection that way has ended it: reconnect is off on
// the handle from then on (IpcReconPeerClosed), so a send that follows (an
// agent's last report) fails at once as on any connection whose peer is
// gone.  A cut is a connection that fails: a reset or another read or write
// error, an end of the stream inside a frame (after part of a length word or
// body), or an end of the stream on a connection whose transfer failed
// already (a reset whose error a write took leaves reads of 0 behind); the
// receive (and the wait's read-ahead) marks 3017 with ECONNRESET for the
// ends, the active end reconnects and the passive end waits for its peer.  A
// frame of length 0 is a frame on every path: counted, acknowledged and
// delivered as 0 bytes (IPC_READ_OK_EVENT), never a cut.  A framing error
// (3030) fails without reconnecting, also when the wait read it ahead.
//
// When a reconnect ends as a close: only for a connection its peer closed in
// order with nothing lost.  A passive end remembers each connection its
// application closed while it was a whole passive reconnect connection
// (reconnect on and passive, a GUID, no reconnect error pending), with both
// its counters, for its reconnect time (at most IPC_RECON_CLOSED_MAX per
// context, the oldest forgotten first).  A reconnect of such a connection,
// from the same host, is refused with an answer that names no GUID (neither
// accepted nor secure, no "guid" key) and carries those counters ("nsent",
// "nrecv").  Any other unknown GUID (a connection given up after its
// reconnect error, one of a process that ran on the port before, one never
// given, one asked for from another host or after the reconnect time) is
// refused with an answer that names it, which the active end takes as a
// failed attempt like any other: it tries again until its time-out and then
// fails (the handle dead, 3039).  The refusal that names no GUID ends the
// active end's loop at once (reconnect off, IPC_EFLAG_ENDED), and its
// counters decide.  Only when they equal this end's own (the peer received
// exactly the frames this end sent, and sent exactly those this end
// received) is it the orderly close (IpcReconnect returns IPC_RECON_ENDED;
// the transfer that met the cut and every later receive return 0 with
// IPC_CLOSE_EVENT, frames read ahead before still first; every send fails
// with 3019).  Any other count is no close: IPC_EFLAG_LOST, the failure
// marked and logged (3019 with EPIPE for frames of this end the peer never
// served, else 3017 with ECONNRESET for frames of the peer that never came,
// else 3039 for counts above what this end sent or below what it received,
// which no end that had the connection reports: a program that took the
// peer's port answers so), and every later receive fails with 3017, every
// send with 3019.  So an active end with frames still unacknowledged never
// reports an orderly close, nor does one that lacks frames the peer sent, a
// peer that closes in order while this end reads (its close comes as a
// reset) still ends the connection at once as a close, and a peer that
// restarted or gave the connection up is a failure.  A peer that drops the
// connection without any refusal (none listening) is tried again.
//
// A frame whose acknowledgement cannot be written is neither counted nor
// delivered: the peer learns the count at the reconnect and sends it again.
// An acknowledgement whose send reconnected stays uncounted through the
// resend inside it.  A peer that lacks more frames than the cache still
// holds (after a hand-over the cache is empty) cannot be made whole: the
// resend sends nothing, marks 3041 and leaves the handle dead; the passive
// end's wait returns it with IPC_ERROR_EVENT.
//
// The passive end (silent until the peer's MSG_META) waits; its accepting
// negotiation moves the whole reconnect state of the old entry to the new
// connection and swaps the two handle numbers, so the application keeps its
// handle and sees IPC_RECONNECT_EVENT; the wait resends.  A takeover is
// accepted only from the same host as the old connection (same peer
// address, or names of the same host); otherwise it is refused like an
// unknown GUID.  The old handle is found before the security decision but
// taken over only after it and the reply went through (and after the TLS
// handshake, which runs in the steps of the new connection's negotiation;
// the handle is found again by its GUID then): a refused reconnect leaves
// the old handle, its number and its copies as they were.  The reply names
// the connection's own GUID.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "cmn/id/guid.h"
#include "cmn/msg/strmsg.h"
#include "ipc/ipcrec.h"

// The metadata message: the letters "META" read as a big-endian number.  One
// field, a keyed list in the variant text notation; "recon.ack" above 0 asks
// the receiver to acknowledge.
#define MSG_META 1296389185

// Reconnect time-out of the process (seconds) when ZR4RECONNECT_RETRY is
// unset, not a number or 0.
#define IPC_RECON_TIMEOUT_DEFAULT 1200

// The active end tries at most once per this many seconds and gives up when
// less than this remains of its reconnect time-out.
#define IPC_RECON_ATTEMPT_SECONDS 10

// One attempt (its connect and every answer waited for in it) takes at most
// this many seconds, and at most half the reconnect time-out once that holds
// two attempts, so that a connection that is taken and never answered (a
// black hole on the path) leaves the rest of the time-out to further
// attempts.
#define IPC_RECON_ATTEMPT_LIMIT 60

// IpcReconnect's result when the peer refused the reconnect as a connection
// it closed in order (its end closed it while this end was writing) and
// nothing was lost on the way: there is nothing to take back and nothing to
// try again.
#define IPC_RECON_ENDED -3

// How many connections closed in order a context remembers at most (the
// oldest is forgotten first).
#define IPC_RECON_CLOSED_MAX 256

// The acknowledgement is built in a buffer of this size.
#define IPC_ACK_BUFFER 255

// A reconnect target and switch callback.  IpcEnableReconnect reads host and
// port; IpcSetReconnectInfo stores what is given (NULL host, port 0 and NULL
// callback leave the entry's value).
struct IpcReconnectInfo {
  const char* host;                   // at most 64 characters are kept
  int32_t port;                       // port word
  IpcSwitchCallback switchCallback;   // (old socket, new socket)
};

// Filters one frame received on a reconnect-enabled entry: `body` holds
// `length` bytes (NULL: the text of `msg`).  1 delivers the frame to the
// caller; -2 means it was a control frame and has been consumed (read the
// next one); -1 a failure (the acknowledgement could not be sent, or the TLS
// handshake that MSG_SSL_RECONNECT asks for failed).  The id and the fields
// of a control frame are read within `length` bytes; an acknowledgement whose
// count is not one decimal number is delivered as it is.
int IpcOOB(IpcEntry* entry, StrMsg* msg, const char* body, int length);

// Enables reconnect on the active end: stores `target` (NULL: keep the
// entry's), sets the reconnect time-out to the process default when it is 0
// and sends MSG_META with "recon.ack" 1 (counted and kept like data).  0; -1
// for an unknown handle (3001) or when MSG_META could not be sent (reconnect
// then stays off).
int IpcEnableReconnect(int handle, const IpcReconnectInfo* target);

// Enables reconnect on the passive end: flags ENABLED, PASSIVE and NOACK (no
// copies, no acknowledgements until the peer's MSG_META), the reconnect
// time-out from ZR4RECONNECT_RETRY when it is 0.  0; -1 for an unknown handle.
int IpcEnableServerReconnect(int handle);

// Stores the non-empty parts of `info` in the handle's entry.  0; -1 for an
// unknown handle (3001) or a NULL record.
int IpcSetReconnectInfo(int handle, const IpcReconnectInfo* info);

// The context's own reconnect target, which the protocol information
// advertises ("recon.host", "recon.port").  Nothing without an instance.
void IpcSetInstanceReconnectTarget(const char* host, int port);

// The reconnect time-out in seconds of the handle, or with -1 the process
// default (ZR4RECONNECT_RETRY, IPC_RECON_TIMEOUT_DEFAULT when unset, not a
// number or 0).  -1 for an unknown handle (3001).
int IpcGetReconnectTimeout(int handle);

// 1 when reconnect is enabled on the handle, 0 otherwise (also for an unknown
// handle, nothing marked).
int IpcReconnectEnabled(int handle);

// IpcReconnectSetErrorAt by handle.  0; -1 for an unknown handle (3001).
int IpcReconnectSetError(int handle, int error);

// Moves the handle's read-ahead into `msg` (the caller owns its buffers
// afterwards) and clears it in the entry.  Returns the read-ahead size (a
// positive one is reset to 0 in the entry; an empty frame held goes with
// the read-ahead and gives 0); -1 for an unknown handle, a NULL record or a
// handle without reconnect.
int IpcDetachReadCache(int handle, StrMsg* msg);

// Resends after a reconnect: drops the oldest copies the peer already has
// and sends the other nToResend ones, oldest first, without counting them.
// The result of the last send (nToResend becomes 0 when it is positive), 0
// when there is nothing to resend; -1 for an unknown handle (3001).
int IpcResend(int handle);

// Reconnects the active end of the handle.  0 reconnected; negative
// otherwise (-1 for an unknown handle or a handle without reconnect;
// IPC_RECON_ENDED as IpcReconnectAt says).
int IpcReconnect(int handle);

// IpcReconnect on an entry.  -1 for NULL or reconnect off (nothing marked);
// -1 with 3011 (severity 3) without reconnect target.  A failed reconnect
// leaves the handle dead: old socket closed, reconnect off, read-ahead size
// -1 (every later receive fails at once).  A refusal that names the
// connection (the peer does not know it, or refuses it for another reason)
// is a failed attempt like any other.  A refusal that names no connection
// says the peer closed it in order, with its counts of that connection: no
// further attempt is made, the old socket is closed, reconnect is off and
// IPC_EFLAG_ENDED set.  When the counts equal this end's (every frame
// arrived either way), the result is IPC_RECON_ENDED (nothing marked) and
// the handle reads as closed in order: every later receive returns 0 with
// IPC_CLOSE_EVENT (after the frames read ahead before) and every send fails
// with 3019 (EPIPE).  With any other count IPC_EFLAG_LOST is set too, the
// failure is marked (3019 with EPIPE for this end's frames unserved, 3017
// with ECONNRESET for the peer's not received, else 3039) and logged, and
// the result is -1: every later receive fails (3017, ECONNRESET) after the
// frames read ahead before, every send with 3019.  On success the switch
// callback sees the old and the new socket before the old one is closed.
int IpcReconnectAt(IpcEntry* entry);

// A connection this context's application closed in order while it was
// the passive end of a transport reconnect, remembered so that its
// reconnect is refused as a connection closed in order, with the counts
// that let the active end tell a close from a loss.
struct IpcClosedConn {
  Guid guid;
  int32_t until;  // CmnTime at which it is forgotten: the close plus its reconnect time
  int64_t nsent;  // the counters of the connection at the close
  int64_t nrecv;
  struct sockaddr_storage peerAddr;  // where it came from (peerAddrLen 0: unknown)
  int32_t peerAddrLen;
  char peerHost[65];
};

// Remembers `entry` as closed in order when it is a passive reconnect
// handle of the calling context (reconnect enabled and passive, a GUID, no
// reconnect error pending: its connection was whole when its application
// closed it); any other entry is not remembered.  The close calls it before
// the entry is released.
void IpcReconRememberClosed(IpcEntry* entry);

// The connection closed in order with `guid` that the new connection `now`
// may ask for (from the same host, as a takeover), within its reconnect
// time; NULL when there is none.
const IpcClosedConn* IpcReconFindClosed(IpcEntry* now, const Guid* guid);

// Frees the context's memory of connections closed in order.
void IpcReconFreeClosed(IpcInstance* inst);

// The passive end's takeover, run by the accepting negotiation when a new
// connection (*handle) presents `guid`: the entry of this context with that
// GUID whose peer is the same host (the same address, or names of the same
// host) gets the new connection under its handle number, with its whole
// reconnect state; nToResend becomes its nsent - `peerNrecv`.  The old
// connection is closed, the entry's event is IPC_RECONNECT_EVENT and
// *handle the old number.  0; -1 when no such entry exists (the caller
// refuses the connection).  IpcReconnectFindOld and IpcReconnectTakeoverOf
// in one step.
int IpcReconnectTakeover(int* handle, const Guid* guid, int64_t peerNrecv);

// The first half of the takeover: the entry of this context, other than
// the new connection's `now`, that holds `guid` and whose peer is the same
// host; NULL when there is none.  Nothing changes, so a negotiation that
// refuses the new connection afterwards leaves the old entry as it was.
IpcEntry* IpcReconnectFindOld(IpcEntry* now, const Guid* guid);

// The second half, once the negotiation has accepted the new connection
// (*handle): moves it under the number of `old` (found by
// IpcReconnectFindOld) as IpcReconnectTakeover describes.  0, or -1 for an
// unknown handle.
int IpcReconnectTakeoverOf(int* handle, IpcEntry* old, int64_t peerNrecv);

// The id of a frame of `length` bytes: its leading decimal number when a NUL
// ends it within the frame and it fits 32 bits; -1 otherwise (raw data).
int IpcFrameId(const char* body, int length);

// The TLS client handshake again on the entry's socket, as MSG_SSL_RECONNECT
// asks.  0 (also on a plain connection, which has nothing to renew); -1 when
// the handshake failed.
int IpcReconRehandshake(IpcEntry* entry);

// The event waits' step for a readable reconnect-enabled entry: reads ahead
// without blocking into the read-ahead (peekMsg, peekSize) through the
// asynchronous receive and filters a complete frame with IpcOOB, so that
// acknowledgements and metadata never wake the caller.  1 when the caller is
// to be woken (a data frame held, the peer closed, a length word that does
// not fit and broke the handle, or a failed reconnect that left the handle
// dead); -2 when there is nothing for it yet (frame incomplete, control
// frame consumed, the reconnect error marked on a passive handle, or a
// successful reconnect).  A frame whose acknowledgement cannot be sent is
// neither counted nor held.  While a frame is incomplete the entry carries
// IPC_EFLAG_READAHEAD.
int IpcReconReadAhead(IpcEntry* entry);

// A frame that an event wait began to read ahead and left incomplete when
// its time ran out: a blocking receive finishes it first, waiting at most
// `timeout` seconds (0 or less: no limit).  0 when the receive machine is
// idle again (the frame then held as read-ahead or consumed), -1 on
// time-out (3017, ETIMEDOUT) or a failed wait (3015).
int IpcReconFinishReadAhead(IpcEntry* entry, int timeout);

// The peer ended the connection in order (a receive or the wait's
// read-ahead met the end of the stream at a frame boundary): reconnect is
// off from here on, so that a send that fails afterwards fails as on any
// connection whose peer is gone instead of reconnecting to a peer that
// ended it.  Nothing for a handle without reconnect.
void IpcReconPeerClosed(IpcEntry* entry);

// Counts a frame just sent on the entry and keeps a copy of its `length`
// bytes when reconnect is enabled and acknowledgements are on.  1 when it
// was counted and kept, else 0.
int IpcReconKeepSent(IpcEntry* entry, const void* data, int length);
