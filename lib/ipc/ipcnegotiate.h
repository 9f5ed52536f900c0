// The protocol-information exchange that follows a new TCP connection: one
// MSG_PROTOCOL each way, which tells the peer who is speaking, gives the
// connection its GUID (made by the accepting side, kept by both) and decides
// whether the connection goes on in plain text or in TLS.
//
// Connecting side: sends its record (asking for TLS when the client's
// security configuration enables it), waits for the answer, takes the
// peer's GUID, process, program and reconnect target into the entry and
// follows the answer's decision.  An answer without IPC_PROTO_ACCEPTED from
// a peer of version 620 or later is a refusal (older peers never set it).
// A plain answer is refused as a downgrade when this side asked for TLS and
// its own configuration requires TLS for the peer.
//
// Accepting side: decides by the listen's negotiation flags (IPC_PI_*,
// ipcdefs.h) whether to read a first message, and by that message, the
// peer's TLS request and the security configuration whether to accept it in
// plain text, in TLS or to refuse it.  A refused connection is closed and
// its handle variable set to -1 (3039, severity 3), so an application never
// sees it; a MSG_PROTOCOL the negotiation reads is never handed on, any other
// first message stays as read-ahead for the application.  IPC_PI_NONE wins
// over the other flags: no exchange.  A peer asking for TLS where TLS is on
// here gets an accepting, secure reply and the server handshake; where TLS
// is off it is served as a plain request.  The security configuration is
// asked for the peer's name as IpcGetVerifiedPeer gives it (a reverse
// look-up's name only when it resolves back to the peer's address).  A new
// connection gets a GUID made in the process (no child runs: this may be
// inside an event wait), told to the client in the reply.
//
// A socket-passing request is handled first (ipcpass.h).  A request carrying
// a GUID is a transport reconnect (ipcrecon.h): it takes over the handle of
// that connection, but only from the same host as the old connection;
// otherwise it is refused as coming from an unknown client ("Reconnect
// request from unknown client" in debug.log).  The refusal names the GUID,
// except for a connection this context closed in order within its reconnect
// time, whose refusal names none.  The old handle is found before the
// decision and taken over only after it and the reply (and the handshake)
// went through, so a refused reconnect leaves it as it was.  A connection
// that had TLS is taken over only by one that negotiates TLS again (the GUID
// travels in clear): a plain one is refused, also where the host may talk
// plain, with a security-alert line in debug.log.
#pragma once

#include "cmn/msg/strmsg.h"
#include "ipc/ipcproto.h"
#include "ipc/ipcrec.h"

// Flags of the connecting side's negotiation.
#define IPC_NEG_CONFIG 0x4   // ask for TLS as the client's security configuration says
#define IPC_NEG_ASGIVEN 0x8  // the record's TLS request as it stands (the data-transfer connect)

// The peer version from which an answer must carry IPC_PROTO_ACCEPTED.
#define IPC_PROTO_VERSION_ACCEPTFLAG 620

// Runs the connecting side on `entry` right after its connect: sends `own`
// (NULL: a default record made here; otherwise its TLS bit is set from the
// configuration unless `flags` has IPC_NEG_ASGIVEN), receives the answer into
// `answer` (NULL: a record of its own; a caller's record then owns
// `reconHost`) within the answer time-out (IpcGlobal::protocolInfoTimeout,
// or ZR4_IPC_PROTOCOLINFOTMEOUT when set; 0 or less: no limit).  0 for a
// plain connection; the TLS handshake's result when TLS was agreed; -1 when
// the exchange failed or the peer refused (3012 with the peer's value when
// it reported an error; 3039, severity 2, for a plain answer where TLS is
// required).  The handle stays open.
int SecIpcNegotiateProtoConnectAt(IpcEntry* entry, IpcProtocolInfo* own, int flags, IpcProtocolInfo* answer);

// Bounds every answer this thread waits for in a negotiation, and in the
// inet-service queries, to `seconds` (0 or less: no bound of the caller's)
// until it is set again; returns the bound before.  For a caller with a
// deadline of its own: a peer that accepts and never answers must not hold
// it for ever.
int IpcSetAnswerLimit(int seconds);

// The bound set by IpcSetAnswerLimit, 0 for none.
int IpcAnswerLimit(void);

// Whether `answer`, an answer the connecting side received, refuses a
// reconnect because the accepting side closed the connection in order: a
// refusal (neither IPC_PROTO_ACCEPTED nor IPC_PROTO_SECURE, from a peer of
// version 620 or later) that names no connection (no GUID) and reports no
// error; its "nrecv" and "nsent" are the connection's counts at the close.
// A refusal for any other reason names the connection's GUID.
bool IpcAnswerForgets(const IpcProtocolInfo* answer);

// SecIpcNegotiateProtoConnectAt on `handle` without answer record.  On a
// non-zero result the handle is closed and, unless an error is marked
// already, 3039 (severity 2) is marked.  -1 for an unknown handle (3001).
int SecIpcNegotiateProtoConnectEx(int handle, IpcProtocolInfo* own, int flags);

// Runs the accepting side on the new connection *handle whose first
// received message (or read-ahead) is `message` (NULL or another id than
// MSG_PROTOCOL: a peer that does not negotiate, accepted only when the
// security configuration lets the peer talk plain; nothing is sent then).
// `own` (NULL: a default record) is the reply; it receives the connection's
// new GUID and the decision's flags.  A reconnect whose GUID names no
// connection of this context (from the peer's host) is refused: with an
// answer that names no GUID and carries the counts of the connection
// (IpcAnswerForgets) when this context closed it in order within its
// reconnect time (IpcReconFindClosed), so that the peer stops at once and
// tells its close from a loss; with one that names the GUID otherwise, a
// failed attempt to the peer.  *received (when given) becomes 1 when the message was
// MSG_PROTOCOL, else 0.  0 accepted (plain or TLS); -1 for an unknown
// handle (nothing closed), or refused: the handle closed, *handle -1 and
// 3039 (severity 3) marked.
int SecIpcNegotiateProtoAccept(int* handle, StrMsg* message, IpcProtocolInfo* own, int* received);

// What follows a decision that agreed on TLS: the server handshake, and
// after it, for a reconnect, the takeover of the handle of `guid`.
struct IpcNegTls {
  bool reconnect;     // a reconnect: take over the handle of `guid` after the handshake
  Guid guid;
  int64_t peerNrecv;  // the client's count of received messages (what to resend)
};

// SecIpcNegotiateProtoAccept up to the TLS handshake: 0 accepted plain (a
// reconnect has taken its handle over); 1 accepted with TLS to follow (the
// reply sent, *tls says what comes after the handshake); -1 as
// SecIpcNegotiateProtoAccept.
int IpcNegotiateDecide(int* handle, StrMsg* message, IpcProtocolInfo* own, int* received, IpcNegTls* tls);

// After the TLS handshake that IpcNegotiateDecide's 1 asked for: the
// takeover of a reconnect (found again by its GUID; gone meanwhile: refused
// as SecIpcNegotiateProtoAccept refuses).  0, or -1 refused.
int IpcNegotiateAfterTls(int* handle, const IpcNegTls* tls);

// Negotiates the new connection *handle by the negotiation flags `flags`
// (0: the instance's piFlags) with `own` (NULL: the instance's piValue,
// possibly NULL) within one deadline for all of it (first message, reply
// and TLS handshake): max(min(`timeout`, IPC_RECON_ATTEMPT_LIMIT),
// secGracePeriod) seconds (a negative `timeout` counts as
// IPC_RECON_ATTEMPT_LIMIT), through IpcNegotiateNow (ipcnegstep.h).
// IPC_PI_NONE: plain without reading.
// IPC_PI_REQUIRED: the first message must be MSG_PROTOCOL.  Otherwise a
// first message is peeked (IPC_PI_OPTIONAL: only when the open probe saw
// data, and none within the time-out is plain) and consumed only when it is
// MSG_PROTOCOL.  IPC_PI_PLAIN_ACCEPT lets a peer that does not ask for TLS
// talk plain.  0 accepted (also when the peer closed while the first message
// was awaited); negative on refusal (the handle closed and *handle -1) or
// failure (-1 also for another first message, or an empty frame, under
// IPC_PI_REQUIRED, and for the deadline: the caller closes the handle).
int SecIpcNegotiateProtoAcceptPeekEx(int* handle, IpcProtocolInfo* own, int flags, int timeout);

// Negotiates an accepted connection outside a wait: probes it (up to 1
// second) and runs SecIpcNegotiateProtoAcceptPeekEx with the time left.
// The handle when accepted; -2 when the handle is not a connection waiting
// for its negotiation; -1 for an unknown handle (3001), a connection the
// peer has closed, or a failed negotiation (a refused connection is closed).
int SecIpcAcceptConnection(int handle, int timeout, IpcProtocolInfo* own, int flags);
