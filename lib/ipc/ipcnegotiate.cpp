// The protocol-information exchange on both sides; see ipcnegotiate.h.
//
// Both sides keep the peer's facts in the entry: its process id and program
// (peerPid, peerProg), the connection GUID (made here on the accepting side,
// taken from the answer on the connecting side) and where the peer can be
// reached again (reconHost, reconPort).  The accepting side marks the entry
// with what it learnt (IPC_STATUS_CANENCRYPT, IPC_STATUS_PLAINOK); the
// connecting side with IPC_STATUS_PASSED when the answer came from the final
// server of a socket-passing route.
#include "ipc/ipcnegotiate.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/id/guid.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipcnegstep.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcpass.h"
#include "ipc/ipcpeer.h"
#include "ipc/ipcrecon.h"
#include "ipc/sconfig.h"
#include "ipc/sconfigpeer.h"
#include "ipc/secrecon.h"
#include "ipc/sectls.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcnegotiate.cpp#1 $";

// The security configuration of the entry's context.
static Sconfig* ConfigOf(IpcEntry* entry) { return entry->owner != nullptr ? &entry->owner->sconfig : nullptr; }

static int SecureEnabled(IpcEntry* entry) {
  Sconfig* s = ConfigOf(entry);
  return s != nullptr ? Sconfig_isSecureEnabled(s) : 0;
}

static void CopyHost(char* destination, const char* host) {
  StrCopy(destination, host, 64);
}

// The id of a message already received into `msg`, reading no further than
// the bytes it holds; -1 for NULL or a text without an id.
static int MessageId(StrMsg* msg) {
  if (msg == nullptr) return -1;
  char* text = StrMsgTextL(msg);
  if (text == nullptr) return -1;
  int bound = StrMsgKnownBoundL(msg, text);
  return bound > 0 ? StrParseInitL(msg, text, bound) : -1;
}

// ---- Connecting side ----------------------------------------------------------------

// The bound a caller with a deadline of its own (the reconnect loop) sets
// on the answers it waits for in this thread; 0 none.
static thread_local int answerLimit = 0;

int IpcSetAnswerLimit(int seconds) {
  int before = answerLimit;
  answerLimit = seconds > 0 ? seconds : 0;
  return before;
}

int IpcAnswerLimit(void) { return answerLimit; }

// The time-out of the answer in seconds: the configured one, replaced by
// ZR4_IPC_PROTOCOLINFOTMEOUT when set; a negative value is no limit (0).
// The caller's bound (IpcSetAnswerLimit) shortens it.
static int AnswerTimeout(void) {
  const IpcGlobal* g = IpcGetGlobal();
  int timeout = g != nullptr ? g->protocolInfoTimeout : 0;
  EnvReadInt("ZR4_IPC_PROTOCOLINFOTMEOUT", &timeout);
  if (timeout < 0) timeout = 0;
  if (answerLimit > 0 && (timeout == 0 || timeout > answerLimit)) timeout = answerLimit;
  return timeout;
}

// Receives and reads the peer's answer into `answer`.  0, or -1 when nothing
// came, another message came or it could not be read.
static int ReceiveProtocolInfo(IpcEntry* entry, IpcProtocolInfo* answer) {
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = IpcReceiveStrMsgExL(entry->handle, &msg, AnswerTimeout());
  if (rc > 0) {
    int id = MessageId(&msg);
    if (id != MSG_PROTOCOL) {
      DbgPlain(20, "Expecting MSG_PROTOCOL. Msg %d received.", id);
      rc = -1;
    } else if (IpcParseProtocolInfo(answer, &msg) != 0) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "IpcParseProtocolInfo error");
      rc = -1;
    }
  }
  StrMsgFreeBuffersL(&msg);
  return rc > 0 ? 0 : -1;
}

// Takes the peer's identity and reconnect target from its answer.
static void TakeOver(IpcEntry* entry, const IpcProtocolInfo* answer) {
  if (GuidIsValid(&answer->guid)) entry->guid = answer->guid;
  entry->peerPid = answer->pid;
  if (answer->reconHost != nullptr && answer->reconPort != 0) {
    CopyHost(entry->reconHost, answer->reconHost);
    entry->reconPort = answer->reconPort;
  }
  StrCopy(entry->peerProg, answer->program, IPC_PROTO_PROGRAM_MAX);
}

// A plain answer to a request for TLS, from a peer that this side's own
// configuration does not let talk plain: anyone on the path could have
// answered it to strip TLS off the connection.
static int Downgraded(IpcEntry* entry, const IpcProtocolInfo* own, int secure) {
  if (secure == 0 || (own->flags & IPC_PROTO_SECURE) == 0) return 0;
  // The peer's name as it can be trusted: a reverse look-up alone is the
  // peer's own say.
  char host[65];
  if (IpcGetVerifiedPeer(entry->handle, host) != 0) CopyHost(host, entry->peerHost);
  int type = Sconfig_peerType(ConfigOf(entry), host);
  DbgPlain(60, "[%s] plain answer, peerType=%d", "SecIpcNegotiateProtoConnectAt", type);
  return type != 0 ? 1 : 0;
}

int SecIpcNegotiateProtoConnectAt(IpcEntry* entry, IpcProtocolInfo* own, int flags, IpcProtocolInfo* answer) {
  const char* me = "SecIpcNegotiateProtoConnectAt";
  DbgFcnIn(rcsid, __LINE__, me, 60, "handle:%d, flags:%d", entry->handle, flags);
  int secure = SecureEnabled(entry);
  DbgPlain(60, "[%s] secureEnabled: %d", me, secure);
  IpcProtocolInfo local;
  if (own == nullptr) {
    IpcInitProtocolInfo(&local, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);
    own = &local;
  }
  if ((flags & IPC_NEG_ASGIVEN) == 0) {
    own->flags = secure != 0 ? own->flags | IPC_PROTO_SECURE : own->flags & ~IPC_PROTO_SECURE;
  }
  IpcProtocolInfo received;
  IpcProtocolInfo* peer = answer != nullptr ? answer : &received;
  memset(peer, 0, sizeof *peer);

  int rc = -1;
  if (IpcSendProtocolInfo(entry, own) == 0 && ReceiveProtocolInfo(entry, peer) == 0) {
    TakeOver(entry, peer);
    if (peer->error != 0) {
      DbgPlain(60, "[%s] peer set error in socket passing: %d", me, peer->error);
      ErhMark(IPC_ERR_CONNECT, peer->error, me, ERH_SEV_CRITICAL, rcsid, __LINE__);
    } else {
      if (peer->pass.mode == IPC_PASS_DONE) {
        entry->status |= IPC_STATUS_PASSED;
      } else {
        entry->status &= (uint8_t)~IPC_STATUS_PASSED;
      }
      if ((peer->flags & IPC_PROTO_ACCEPTED) == 0 && peer->version >= IPC_PROTO_VERSION_ACCEPTFLAG) {
        DbgPlain(60, "[%s] refused by the peer (version %d, flags %u)", me, peer->version, peer->flags);
      } else if ((peer->flags & IPC_PROTO_SECURE) != 0) {
        DbgPlain(60, "[%s] negotiated SECURE", me);
        rc = SecIpc_SSL_Connect(entry->handle);
      } else if (Downgraded(entry, own, secure)) {
        DbgPlain(60, "[%s] PLAIN refused: TLS is required for %s", me, entry->peerHost);
        ErhMark(IPC_ERR_NEGOTIATE, 0, me, ERH_SEV_MAJOR, rcsid, __LINE__);
      } else {
        DbgPlain(60, "[%s] negotiated PLAIN", me);
        rc = 0;
      }
    }
  }
  if (peer == &received) safe_free(received.reconHost, rcsid, __LINE__);
  DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
  return rc;
}

bool IpcAnswerForgets(const IpcProtocolInfo* answer) {
  return answer != nullptr && answer->version >= IPC_PROTO_VERSION_ACCEPTFLAG &&
         (answer->flags & (IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE)) == 0 && !GuidIsValid(&answer->guid) &&
         answer->error == 0;
}

int SecIpcNegotiateProtoConnectEx(int handle, IpcProtocolInfo* own, int flags) {
  IpcEntry* entry = IpcLookupEntry(handle, "SecIpcNegotiateProtoConnectEx");
  if (entry == nullptr) return -1;
  int rc = SecIpcNegotiateProtoConnectAt(entry, own, flags, nullptr);
  if (rc != 0) {
    IpcCloseConnection(handle);
    if (ErhGetError() == 0) {
      ErhMark(IPC_ERR_NEGOTIATE, 0, "SecIpcNegotiateProtoConnectEx", ERH_SEV_MAJOR, rcsid, __LINE__);
    }
  }
  return rc;
}

// ---- Accepting side -----------------------------------------------------------------

// Closes a refused connection: the handle variable becomes -1.
static int Refuse(int* handle, const char* caller, int line) {
  IpcCloseConnection(*handle);
  *handle = -1;
  ErhMark(IPC_ERR_NEGOTIATE, 0, caller, ERH_SEV_CRITICAL, rcsid, line);
  return -1;
}

// May the peer of `entry` talk plain?  Traced as the decision's peer type.
static int PeerType(IpcEntry* entry) {
  int type = Sconfig_peerType(ConfigOf(entry), entry->peerHost);
  DbgPlain(60, "[%s] peerType=%d", "SecIpcNegotiateProtoAccept", type);
  return type;
}

// The reply to the client; to a reconnecting one with the counts of the
// handle it takes over (its own are normally 0), from which it computes
// what to resend.
static int SendAnswer(IpcEntry* entry, IpcProtocolInfo* own, const IpcEntry* old) {
  if (old == nullptr) return IpcSendProtocolInfo(entry, own);
  const int64_t recv = entry->nrecv;
  const int64_t sent = entry->nsent;
  entry->nrecv += old->nrecv;
  entry->nsent += old->nsent;
  int rc = IpcSendProtocolInfo(entry, own);
  entry->nrecv = recv;
  entry->nsent = sent;
  return rc;
}

// An accepted reconnect takes the old handle over now; 0.
static int TakeOverOld(int* handle, IpcEntry* old, int64_t peerNrecv) {
  return old != nullptr ? IpcReconnectTakeoverOf(handle, old, peerNrecv) : 0;
}

// The refusal of a reconnect whose GUID names no handle of this context.
// For a connection this context closed in order within its reconnect time
// it names no connection and carries the counts that connection had at its
// close, from which the client tells its orderly close from a loss; for any
// other GUID (one never given, one given up after a failure, one of a
// process that ran here before) it names the GUID, and the client takes it
// as a failed attempt.
static void RefuseUnknown(IpcEntry* entry, const IpcProtocolInfo* own, const IpcProtocolInfo* peer) {
  const IpcClosedConn* closed = IpcReconFindClosed(entry, &peer->guid);
  IpcProtocolInfo refusal = *own;
  refusal.flags &= ~(IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE);
  refusal.error = 0;
  if (closed == nullptr) {
    refusal.guid = peer->guid;
    IpcSendProtocolInfo(entry, &refusal);
    return;
  }
  DbgPlain(60, "[%s] handle:%d. the connection was closed in order here (nsent:%lld, nrecv:%lld)",
           "SecIpcNegotiateProtoAccept", entry->handle, (long long)closed->nsent, (long long)closed->nrecv);
  refusal.guid = Guid{};
  const int64_t recv = entry->nrecv;
  const int64_t sent = entry->nsent;
  entry->nrecv = closed->nrecv;
  entry->nsent = closed->nsent;
  IpcSendProtocolInfo(entry, &refusal);
  entry->nrecv = recv;
  entry->nsent = sent;
}

int IpcNegotiateDecide(int* handle, StrMsg* message, IpcProtocolInfo* own, int* received, IpcNegTls* tls) {
  const char* me = "SecIpcNegotiateProtoAccept";
  if (received != nullptr) *received = 0;
  memset(tls, 0, sizeof *tls);
  IpcEntry* entry = IpcLookupEntry(*handle, me);
  if (entry == nullptr) return -1;
  if (entry->ssl != nullptr) return 0;
  DbgFcnIn(rcsid, __LINE__, me, 60, "handle:%d", *handle);

  int secure = SecureEnabled(entry);
  // The security configuration names peers by host name; a reverse look-up's
  // name counts only when it resolves back to the peer's address.
  if (IpcGetAddrType(entry->peerHost) != IPC_ADDR_NAME) IpcGetVerifiedPeer(entry->handle, entry->peerHost);
  DbgPlain(60, "[%s] Handle:%d, secure:%d", me, *handle, secure);
  IpcProtocolInfo local;
  if (own == nullptr) {
    IpcInitProtocolInfo(&local, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);
    own = &local;
  }

  int rc = -1;
  if (MessageId(message) != MSG_PROTOCOL) {
    // A peer that does not negotiate: its message stays for the application.
    if (PeerType(entry) == 0) {
      DbgPlain(60, "[%s] PLAIN ok", me);
      rc = 0;
    } else {
      DbgPlain(60, "[%s] PLAIN denied", me);
      rc = Refuse(handle, me, __LINE__);
    }
    DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
    return rc;
  }

  if (received != nullptr) *received = 1;
  IpcProtocolInfo peer;
  IpcParseProtocolInfo(&peer, message);  // a short message leaves the record zero
  entry->peerPid = peer.pid;
  entry->pass = peer.pass;

  if (IpcHandleSocketPassing(handle, entry, own, &peer) != 0) {
    safe_free(peer.reconHost, rcsid, __LINE__);
    DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", -1);
    return -1;
  }

  IpcEntry* old = nullptr;  // the handle a reconnecting client takes over
  if (GuidIsValid(&peer.guid)) {
    // A transport reconnect: the connection takes over the handle of its
    // GUID (from the same host only) and goes on under its number, once it
    // is accepted; a refusal leaves that handle as it is.
    old = IpcReconnectFindOld(entry, &peer.guid);
    if (old == nullptr) {
      char guid[GUID_TEXT_LEN + 1];
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                 "[%s] Reconnect request from unknown client. handle:%d; host:%s; prog:%s; pid:%lld, guid:%s", me,
                 *handle, entry->peerHost, peer.program, (long long)peer.pid, StrFromGuid(guid, &peer.guid));
      safe_free(peer.reconHost, rcsid, __LINE__);
      RefuseUnknown(entry, own, &peer);
      rc = Refuse(handle, me, __LINE__);
      DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
      return rc;
    }
    // The reply names the connection's own GUID, whatever the caller's
    // record answered before.
    own->guid = peer.guid;
  } else {
    // A new connection: its identity is made here and told to the client.
    // No uuidgen child runs: this may be inside an event wait.
    CmnGenerateGuid(&entry->guid, CMN_GUID_NO_PROGRAM);
    StrCopy(entry->peerProg, peer.program, IPC_PROTO_PROGRAM_MAX);
    own->guid = entry->guid;
    if (peer.reconHost != nullptr && peer.reconPort != 0) {
      CopyHost(entry->reconHost, peer.reconHost);
      entry->reconPort = peer.reconPort;
    }
  }
  safe_free(peer.reconHost, rcsid, __LINE__);

  if ((peer.flags & IPC_PROTO_SECURE) != 0) {
    entry->status |= IPC_STATUS_CANENCRYPT;
    if (secure != 0) {
      DbgPlain(60, "[%s] SECURE ok", me);
      own->flags |= IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE;
      if (SendAnswer(entry, own, old) >= 0) {
        // The server handshake follows; a reconnect takes its handle over
        // once that is through.
        tls->reconnect = old != nullptr;
        tls->guid = peer.guid;
        tls->peerNrecv = peer.nrecv;
        rc = 1;
      } else {
        rc = Refuse(handle, me, __LINE__);
      }
      DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
      return rc;
    }
    // TLS is off here: the request is served as a plain one.
  }
  if (old != nullptr && old->ssl != nullptr) {
    // The GUID travels in clear: a plain connection presenting it must not
    // take over a connection that had TLS (and get its unacknowledged
    // frames in clear), wherever this host may talk plain otherwise.
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] security alert: plain reconnect of the TLS connection of handle %d refused. handle:%d; host:%s",
               me, old->handle, *handle, entry->peerHost);
    own->flags &= ~(IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE);
    IpcSendProtocolInfo(entry, own);  // the peer learns of the refusal
    rc = Refuse(handle, me, __LINE__);
    DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
    return rc;
  }
  int type = PeerType(entry);
  if (type == 0 || (entry->status & IPC_STATUS_PLAINOK) != 0) {
    DbgPlain(60, type == 0 ? "[%s] PLAIN ok" : "[%s] PLAIN ok (plain accept ok)", me);
    own->flags = (own->flags | IPC_PROTO_ACCEPTED) & ~IPC_PROTO_SECURE;
    rc = SendAnswer(entry, own, old) == 0 ? TakeOverOld(handle, old, peer.nrecv) : Refuse(handle, me, __LINE__);
  } else {
    DbgPlain(60, "[%s] PLAIN denied", me);
    own->flags &= ~(IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE);
    IpcSendProtocolInfo(entry, own);  // the peer learns of the refusal
    rc = Refuse(handle, me, __LINE__);
  }
  DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
  return rc;
}

int IpcNegotiateAfterTls(int* handle, const IpcNegTls* tls) {
  if (!tls->reconnect) return 0;
  IpcEntry* entry = IpcLookupEntry(*handle, "SecIpcNegotiateProtoAccept");
  if (entry == nullptr) return -1;
  // Found again: the handle may have been closed while the handshake ran.
  IpcEntry* old = IpcReconnectFindOld(entry, &tls->guid);
  if (old == nullptr) {
    DbgPlain(60, "[%s] handle:%d. the handle to take over is gone", "SecIpcNegotiateProtoAccept", *handle);
    return Refuse(handle, "SecIpcNegotiateProtoAccept", __LINE__);
  }
  return TakeOverOld(handle, old, tls->peerNrecv);
}

int SecIpcNegotiateProtoAccept(int* handle, StrMsg* message, IpcProtocolInfo* own, int* received) {
  IpcNegTls tls;
  int rc = IpcNegotiateDecide(handle, message, own, received, &tls);
  if (rc != 1) return rc;
  if (SecIpc_SSL_Accept(*handle) < 0) return Refuse(handle, "SecIpcNegotiateProtoAccept", __LINE__);
  return IpcNegotiateAfterTls(handle, &tls);
}

int SecIpcNegotiateProtoAcceptPeekEx(int* handle, IpcProtocolInfo* own, int flags, int timeout) {
  const char* me = "SecIpcNegotiateProtoAcceptPeekEx";
  if (IpcLookupEntry(*handle, me) == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, me, 60, "handle:%d, flags:%d, timeout:%d", *handle, flags, timeout);
  // The first message, the reply and the TLS handshake under one deadline,
  // as the event waits run them in steps.
  int rc = IpcNegotiateNow(handle, own, flags, timeout) == IPC_NEG_DONE ? 0 : -1;
  DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
  return rc;
}

int SecIpcAcceptConnection(int handle, int timeout, IpcProtocolInfo* own, int flags) {
  const char* me = "SecIpcAcceptConnection";
  IpcEntry* entry = IpcLookupEntry(handle, me);
  if (entry == nullptr) return -1;
  if ((entry->status & IPC_STATUS_NOTNEGOT) == 0) return -2;
  DbgFcnIn(rcsid, __LINE__, me, 60, "handle:%d, timeout:%d, flags:%d", handle, timeout, flags);
  entry->status &= (uint8_t)~IPC_STATUS_NOTNEGOT;
  int32_t start = CmnTime();
  int rc = -1;
  if (ipc_IsOpen(handle) != 0) {
    int left = timeout;
    if (timeout > 0) left = std::max(1, timeout - (int)(CmnTime() - start));
    rc = SecIpcNegotiateProtoAcceptPeekEx(&handle, own, flags, left);
    if (rc == 0) rc = handle;
  }
  DbgFcnOut(rcsid, __LINE__, me, 60, "(int) %d", rc);
  return rc;
}
