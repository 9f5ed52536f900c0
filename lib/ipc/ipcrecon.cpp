// Transport reconnect and reliable delivery: the control-frame filter, the
// write cache and its acknowledgements, enabling reconnect on either end, the
// active end's reconnect loop, the passive end's takeover and the resend.
//
// The write cache is a link_t of CmnBuffer blocks in the entry, oldest at the
// head; a copy leaves it when an acknowledgement says the peer has it, when a
// resend finds the peer has it, or with the entry.  The active loop runs
// inside the send or receive that failed, with reconnect off for its
// duration, so nothing in it reconnects again or keeps copies; its clock and
// sleeps go through the time seam.
#include "ipc/ipcrecon.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmn/container/cmnbuffer.h"
#include "cmn/container/link.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/vartext.h"
#include "ipc/ipccodes.h"
#include "ipc/ipccell.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcexport.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcfsm.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcio.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnegotiate.h"
#include "ipc/ipcproto.h"
#include "ipc/ipclocal.h"
#include "ipc/ipwpoll.h"
#include "ipc/ipwrap.h"
#include "ipc/secipc.h"
#include "ipc/sectls.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcrecon.cpp#1 $";

static_assert(offsetof(IpcEntry, wcache) > offsetof(IpcEntry, guid), "the reconnect group runs from guid to wcache");

// The reconnect group of an entry: guid up to and including wcache.
static const size_t kGroupStart = offsetof(IpcEntry, guid);
static const size_t kGroupSize = offsetof(IpcEntry, wcache) + sizeof(link_t) - offsetof(IpcEntry, guid);

static void SetRcvSize(IpcEntry* e, int size, const char* function, int line) {
  DbgPlain(112, "[IpcSetRcvSize] %s:%d handle:%d oldsize:%d size:%d", function, line, e->handle, e->peekSize, size);
  e->peekSize = size;
}

// ---- Frame ids and fields -------------------------------------------------------

int IpcFrameId(const char* body, int length) {
  if (body == nullptr || length <= 0) return -1;
  int i = 0;
  if (body[0] == '-') i++;
  int digits = 0;
  int64_t value = 0;
  while (i < length && body[i] >= '0' && body[i] <= '9') {
    if (++digits > 10) return -1;
    value = value * 10 + (body[i] - '0');
    i++;
  }
  if (digits == 0 || i >= length || body[i] != '\0') return -1;
  if (body[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return (int)value;
}

// A control frame's first field, read within its `length` bytes from a copy
// ended by two NULs; empty when it has none.
static std::string FirstField(const char* body, int length) {
  std::vector<char> copy(body, body + length);
  copy.push_back('\0');
  copy.push_back('\0');
  StrMsg parse;
  StrMsgInitL(&parse);
  std::string field;
  if (StrParseInitL(&parse, copy.data(), (int)copy.size()) != -1) {
    const char* next = StrParseNextL(&parse);
    if (next != nullptr) field = next;
  }
  StrMsgFreeBuffersL(&parse);
  return field;
}

// One non-negative decimal count that fits 64 bits, nothing around it.
static bool ReadCount(const std::string& text, int64_t* count) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  if (StrIsInt64(text.c_str()) == 0) return false;
  *count = StrToInt64(text.c_str());
  return true;
}

// ---- The write cache ------------------------------------------------------------

static void DropOldest(IpcEntry* e, int64_t n) {
  for (; n > 0 && e->wcache.count > 0; n--) {
    CmnBuffer* copy = static_cast<CmnBuffer*>(link_remove(&e->wcache, e->wcache.head));
    if (copy != nullptr) CmnBufferFree(copy);
  }
}

int IpcReconKeepSent(IpcEntry* e, const void* data, int length) {
  if (e == nullptr || (e->reconFlags & IPC_RECON_ENABLED) == 0 || (e->reconFlags & IPC_RECON_NOACK) != 0) return 0;
  e->nsent++;
  CmnBuffer copy = {};
  if (length > 0 && CmnBufferSet(&copy, data, (uint64_t)length) == nullptr) {
    DbgPlain(-2, "[%s] handle:%d. no memory for the copy of %d bytes", "IpcReconKeepSent", e->handle, length);
  }
  link_insert(nullptr, &e->wcache, e->wcache.tail, &copy);
  DbgPlain(260, "handle=%d; wcache.size=%d; nsent=%lld", e->handle, e->wcache.count, (long long)e->nsent);
  return 1;
}

// ---- The control-frame filter ---------------------------------------------------

int IpcReconRehandshake(IpcEntry* e) {
  if (e->ssl == nullptr) return 0;
  return SecIpc_SSL_Connect(e->handle) < 0 ? -1 : 0;
}

static int OnAck(IpcEntry* e, const char* body, int length) {
  SetRcvSize(e, 0, "IpcOOB", __LINE__);
  int64_t peer = 0;
  if (!ReadCount(FirstField(body, length), &peer)) {
    DbgPlain(60, "[%s] handle:%d. MSG_ACK without a count: delivered", "IpcOOB", e->handle);
    return 1;
  }
  DbgPlain(260, "dequeue-start: handle:%d; wcache.size=%d; nsent:%lld; peer.nrecv=%lld", e->handle, e->wcache.count,
           (long long)e->nsent, (long long)peer);
  // The copies the peer has: the cache holds the last wcache.count frames
  // sent, so the peer's count covers all of them but nsent - peer.
  int64_t have = (int64_t)e->wcache.count - (e->nsent - peer);
  if (have > 0) DropOldest(e, have);
  DbgPlain(260, "dequeue-end: handle:%d; wcache.size:%d", e->handle, e->wcache.count);
  return -2;
}

static int OnMeta(IpcEntry* e, const char* body, int length) {
  e->nrecv++;
  SetRcvSize(e, 0, "IpcOOB", __LINE__);
  std::string field = FirstField(body, length);
  std::vector<char> text(field.begin(), field.end());
  text.push_back('\0');
  // A list the peer wrote badly changes nothing; its syntax error must not
  // replace what the caller has marked.
  ErhPtd saved = *ErhGetErrorPtr();
  Variant list = VarUndef;
  CmnVarParseDef(&list, text.data());
  const Variant* ack = CmnVarListGet(&list, "recon.ack");
  if (ack != nullptr && CmnVarGetInt(ack) > 0) e->reconFlags &= (uint8_t)~IPC_RECON_NOACK;
  DbgPlain(60, "[%s] handle:%d. MSG_META %s, reconFlags:0x%x", "IpcOOB", e->handle, field.c_str(), e->reconFlags);
  CmnVarFree(&list);
  *ErhGetErrorPtr() = saved;
  return -2;
}

static int SendAck(IpcEntry* e) {
  DbgPlain(112, "handle=%d: sending MSG_ACK(nrecv=%lld)", e->handle, (long long)e->nrecv);
  char buf[IPC_ACK_BUFFER];
  StrMsg ack;
  StrMsgInitL(&ack);
  int rc = -1;
  if (StrMsgStartL(&ack, buf, sizeof buf, MSG_ACK) == 0 && StrMsgFAppendL(&ack, "%lld", (long long)e->nrecv) == 0) {
    e->reconFlags |= IPC_RECON_NOACK;
    rc = IpcSendStrMsgL(e->handle, &ack);
    e->reconFlags &= (uint8_t)~IPC_RECON_NOACK;
  }
  return rc > 0 ? 1 : -1;
}

int IpcOOB(IpcEntry* e, StrMsg* msg, const char* body, int length) {
  if (e == nullptr) return -1;
  if (body == nullptr) body = msg != nullptr ? StrMsgTextL(msg) : nullptr;
  int id = IpcFrameId(body, length);
  switch (id) {
    case MSG_ACK:
      return OnAck(e, body, length);
    case MSG_SSL_RECONNECT:
      SetRcvSize(e, 0, "IpcOOB", __LINE__);
      DbgPlain(60, "[%s] handle:%d. received MSG_SSL_RECONNECT", "IpcOOB", e->handle);
      return IpcReconRehandshake(e) < 0 ? -1 : -2;
    case MSG_META:
      return OnMeta(e, body, length);
    case MSG_PROTOCOL:
      return 1;
    default:
      break;
  }
  e->nrecv++;
  if ((e->reconFlags & IPC_RECON_NOACK) != 0) return 1;
  if (SendAck(e) > 0) return 1;
  // The frame is not delivered: uncounted, the peer sends it again when
  // the connection is made again and it learns this end's count.
  e->nrecv--;
  return -1;
}

// ---- The waits' read-ahead ------------------------------------------------------

int IpcReconReadAhead(IpcEntry* e) {
  StrMsg* own = e->recvMsg;
  e->recvMsg = &e->peekMsg;
  if (e->recvState == 0) {
    IpcReceiveAsync(e->handle, nullptr, 0);
    SetRcvSize(e, 0, "IpcEntryIsSignalled", __LINE__);
    e->entryFlags |= IPC_EFLAG_READAHEAD;
  }
  DbgPlain(112, "[%s] handle:%d nonblocking read", "IpcEntryIsSignalled", e->handle);
  int rc = IpcReceiveAsyncCallBack(e);
  e->recvMsg = own;
  if (e->recvState != 0) return -2;  // the frame is not complete yet
  e->entryFlags &= ~IPC_EFLAG_READAHEAD;
  if (rc == -2) return -2;
  // A length word that does not fit broke the handle: the receive fails at
  // once.  A reconnect would not help, and a peer could force one per word.
  if (e->peekSize < 0) return 1;
  bool failed = false;
  if (e->event == IPC_READ_OK_EVENT) {
    const int length = e->recvLength;
    SetRcvSize(e, length, "IpcEntryIsSignalled", __LINE__);
    int oob = IpcOOB(e, &e->peekMsg, nullptr, length);
    if (oob == 1) {
      // An empty frame is a frame: held for the receive like any other.
      if (length == 0) e->peekEmpty = 1;
      return 1;
    }
    if (oob == -2) return -2;
    // Not acknowledged, so not counted: the frame comes again after the
    // reconnect and must not be delivered from here as well.
    if (e->peekSize > 0) SetRcvSize(e, 0, "IpcEntryIsSignalled", __LINE__);
    if (e->peekSize < 0) return 1;  // the reconnect inside the acknowledgement failed
    failed = true;
  } else if (e->event == IPC_CLOSE_EVENT) {
    // The end of the stream at a frame boundary is the peer's orderly
    // close, which the caller's receive meets.  Inside a frame, or on a
    // connection that failed already, it is a cut (as in the receive).
    if (e->recvTotal == 0 && (e->reconFlags & IPC_RECON_ERROR) == 0) {
      IpcReconPeerClosed(e);
      return 1;
    }
    DbgPlain(60, "[%s] handle:%d. the connection ended inside a frame: a cut", "IpcEntryIsSignalled", e->handle);
    ErhMark(IPC_ERR_RECV, ECONNRESET, "IpcEntryIsSignalled", ERH_SEV_MAJOR, rcsid, __LINE__);
    failed = true;
  } else if (e->event == IPC_ERROR_EVENT || rc == -1) {
    failed = true;
  }
  if (!failed) return 1;
  IpcReconnectSetErrorAt(e, 1);
  if ((e->reconFlags & IPC_RECON_PASSIVE) != 0) return -2;
  return IpcReconnectAt(e) == 0 ? -2 : 1;
}

void IpcReconPeerClosed(IpcEntry* e) {
  if (e == nullptr || (e->reconFlags & IPC_RECON_ENABLED) == 0) return;
  DbgPlain(60, "[%s] handle:%d. the peer closed the connection: reconnect off", "IpcReconPeerClosed", e->handle);
  e->reconFlags &= (uint8_t)~(IPC_RECON_ENABLED | IPC_RECON_PASSIVE);
}

int IpcReconFinishReadAhead(IpcEntry* e, int timeout) {
  const int64_t deadline = CmnMonoMs() + (int64_t)timeout * 1000;
  while (e->recvState != 0 && (e->entryFlags & IPC_EFLAG_READAHEAD) != 0) {
    if (IpcReconReadAhead(e) != -2 || e->recvState == 0) break;
    int left = -1;
    if (timeout > 0) {
      int64_t ms = deadline - CmnMonoMs();
      if (ms <= 0) {
        ErhMark(IPC_ERR_RECV, ETIMEDOUT, "IpcReconFinishReadAhead", ERH_SEV_MAJOR, rcsid, __LINE__);
        return -1;
      }
      left = ms > INT32_MAX ? INT32_MAX : (int)ms;
    }
    int bits = ipw_poll_fd(IpcEntryReadFd(e), IPW_POLL_READ, left);
    if (bits < 0) {
      ErhMark(IPC_ERR_POLL, errno, "IpcReconFinishReadAhead", ERH_SEV_MAJOR, rcsid, __LINE__);
      return -1;
    }
    if ((bits & IPW_POLL_READ) == 0) {
      ErhMark(IPC_ERR_RECV, ETIMEDOUT, "IpcReconFinishReadAhead", ERH_SEV_MAJOR, rcsid, __LINE__);
      return -1;
    }
  }
  return 0;
}

// ---- Enabling and settings ------------------------------------------------------

static void StoreHost(IpcEntry* e, const char* host) {
  snprintf(e->reconHost, sizeof e->reconHost, "%.*s", IPC_RECON_HOST_MAX, host);
}

int IpcGetReconnectTimeout(int handle) {
  if (handle != -1) {
    IpcEntry* e = IpcLookupEntry(handle, "IpcGetReconnectTimeout");
    return e != nullptr ? e->reconTimeout : -1;
  }
  const char* text = GetEnv("ZR4RECONNECT_RETRY");
  int value = text != nullptr ? StrToIntDef(text, 0) : 0;
  return value != 0 ? value : IPC_RECON_TIMEOUT_DEFAULT;
}

int IpcEnableReconnect(int handle, const IpcReconnectInfo* target) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcEnableReconnect");
  if (e == nullptr) return -1;
  e->reconFlags |= IPC_RECON_ENABLED;
  if (target != nullptr) {
    DbgPlain(60, "[%s] handle:%d; host:%s:%d", "IpcEnableReconnect", handle, target->host != nullptr ? target->host : "",
             target->port);
    StoreHost(e, target->host != nullptr ? target->host : "");
    e->reconPort = target->port;
  }
  if (e->reconTimeout == 0) e->reconTimeout = IpcGetReconnectTimeout(-1);

  // The metadata message is counted and kept like data, so both ends count it.
  StrMsg meta;
  StrMsgInitL(&meta);
  int rc = -1;
  if (StrMsgStartExL(&meta, nullptr, 0, MSG_META, 0) == 0 && StrMsgAppendL(&meta, "{recon.ack=1;}") == 0) {
    rc = IpcSendStrMsgL(handle, &meta);
  }
  StrMsgFreeBuffersL(&meta);
  if (rc <= 0) {
    e->reconFlags &= (uint8_t)~IPC_RECON_ENABLED;
    return -1;
  }
  DbgPlain(60, "[%s] handle:%d; timeout:%d", "IpcEnableReconnect", handle, e->reconTimeout);
  return 0;
}

int IpcEnableServerReconnect(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcEnableServerReconnect");
  if (e == nullptr) return -1;
  e->reconFlags |= IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
  if (e->reconTimeout == 0) e->reconTimeout = IpcGetReconnectTimeout(-1);
  DbgPlain(60, "[%s] handle:%d; timeout:%d", "IpcEnableServerReconnect", handle, e->reconTimeout);
  return 0;
}

int IpcSetReconnectInfo(int handle, const IpcReconnectInfo* info) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSetReconnectInfo");
  if (e == nullptr || info == nullptr) return -1;
  if (info->host != nullptr) StoreHost(e, info->host);
  if (info->port != 0) e->reconPort = info->port;
  if (info->switchCallback != nullptr) e->switchCallback = info->switchCallback;
  return 0;
}

void IpcSetInstanceReconnectTarget(const char* host, int port) {
  IpcInstance* inst = IpcPeekInstance();
  if (inst == nullptr) return;
  snprintf(inst->ownReconHost, sizeof inst->ownReconHost, "%.*s", IPC_RECON_HOST_MAX, host != nullptr ? host : "");
  inst->ownReconPort = port;
}

int IpcReconnectEnabled(int handle) {
  IpcEntry* e = IpcPeekInstance() != nullptr ? IpcGetEntry(handle, 1, "IpcReconnectEnabled") : nullptr;
  return e != nullptr && (e->reconFlags & IPC_RECON_ENABLED) != 0 ? 1 : 0;
}

int IpcReconnectSetError(int handle, int error) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcReconnectSetError");
  return e != nullptr ? IpcReconnectSetErrorAt(e, error) : -1;
}

int IpcDetachReadCache(int handle, StrMsg* msg) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcDetachReadCache");
  if (e == nullptr || msg == nullptr || (e->reconFlags & IPC_RECON_ENABLED) == 0) return -1;
  int size = e->peekSize;
  *msg = e->peekMsg;
  StrMsgInitL(&e->peekMsg);
  if (size > 0) SetRcvSize(e, 0, "IpcDetachReadCache", __LINE__);
  e->peekEmpty = 0;
  return size;
}

// ---- Resend ---------------------------------------------------------------------

int IpcResend(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcResend");
  if (e == nullptr) return -1;
  if (e->nToResend <= 0) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcResend", 60, "ntoresend:%d, wcache.size:%d ", e->nToResend, e->wcache.count);
  if (e->wcache.count < e->nToResend) {
    // The peer lacks frames whose copies are gone (a hand-over keeps none):
    // sending the rest would leave a gap that nobody sees.  The handle is
    // dead from here on, as after a failed reconnect.
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] handle:%d. the peer lacks %d messages, %d kept: messages lost", "IpcResend", e->handle,
               e->nToResend, e->wcache.count);
    ErhMark(IPC_ERR_RESEND, 0, "IpcResend", ERH_SEV_CRITICAL, rcsid, __LINE__);
    e->reconFlags &= (uint8_t)~(IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR);
    SetRcvSize(e, -1, "IpcResend", __LINE__);
    DbgFcnOut(rcsid, __LINE__, "IpcResend", 60, "(int) %d", -1);
    return -1;
  }
  // An acknowledgement whose send made the connection again is inside
  // this resend: it must stay uncounted after it.
  const uint8_t noAck = e->reconFlags & IPC_RECON_NOACK;
  e->reconFlags |= IPC_RECON_NOACK;
  DropOldest(e, e->wcache.count - e->nToResend);
  int rc = 0;
  LinkIter it;
  link_iter_init(&it, &e->wcache, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    const CmnBuffer* copy = static_cast<const CmnBuffer*>(it.payload);
    // A copy of an empty frame has no data; NULL would send the StrMsg.
    rc = ipc_sendDataEx(handle, copy->data != nullptr ? copy->data : "", (int)copy->used, 0);
    if (rc < 0) break;
  }
  e->reconFlags = (uint8_t)((e->reconFlags & ~IPC_RECON_NOACK) | noAck);
  if (rc > 0) e->nToResend = 0;
  DbgFcnOut(rcsid, __LINE__, "IpcResend", 60, "(int) %d", rc);
  return rc;
}

// ---- The active end -------------------------------------------------------------

// Releases the connection of a failed attempt: its socket and TLS objects.
// The entry keeps its messages and user cache (it goes on being the
// application's handle) and, under IPC_RECON_KEEP, its write cache and
// read-ahead.
static void ReleaseAttempt(IpcEntry* e) {
  int sock = e->readSock;
  if (e->writeSock != sock) ipw_close(&e->writeSock);
  ipw_close(&e->readSock);
  e->readSock = -1;
  e->writeSock = -1;
  IpcEntryReleaseSSL(e);
}

// The negotiation of the new connection, presenting the entry's GUID (TLS
// as the client configuration says); the peer's counts of received and
// sent messages into *peerNrecv and *peerNsent.  0, the negotiation's
// negative result, or IPC_RECON_ENDED when the peer refused the connection
// as one it closed in order (its counts then those of that connection).
static int Negotiate(IpcEntry* e, int64_t* peerNrecv, int64_t* peerNsent) {
  IpcProtocolInfo own;
  IpcProtocolInfo answer;
  IpcInitProtocolInfo(&own, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);
  own.guid = e->guid;
  memset(&answer, 0, sizeof answer);
  int rc = SecIpcNegotiateProtoConnectAt(e, &own, IPC_NEG_CONFIG, &answer);
  *peerNrecv = answer.nrecv;
  *peerNsent = answer.nsent;
  safe_free(answer.reconHost, rcsid, __LINE__);
  if (rc != 0 && IpcAnswerForgets(&answer)) {
    DbgPlain(60, "[%s] handle:%d. the peer closed the connection in order (nrecv:%lld, nsent:%lld)",
             "IpcReconnectImpl", e->handle, (long long)answer.nrecv, (long long)answer.nsent);
    rc = IPC_RECON_ENDED;
  }
  return rc;
}

static int ClampCount(int64_t n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return (int)n;
}

// After a successful negotiation: what the peer lacks is resent and the
// reconnect error cleared.  0; -1 when the peer lacks frames no longer kept
// (3041 marked, the handle dead); -2 when the resend's write failed: the new
// connection broke too, and the attempt counts as failed (the copies stay
// kept, and the next attempt learns again what the peer lacks).
static int Resume(IpcEntry* e, int64_t peerNrecv) {
  e->nToResend = ClampCount(e->nsent - peerNrecv);
  DbgPlain(60, "[%s] handle:%d recvPi.nrecv:%lld recon.nsent:%lld resend:%d messages", "IpcReconnectImpl", e->handle,
           (long long)peerNrecv, (long long)e->nsent, e->nToResend);
  if (e->wcache.count < e->nToResend) {
    IpcResend(e->handle);
    return -1;
  }
  if (IpcResend(e->handle) < 0) {
    DbgPlain(60, "[%s] handle:%d. the resend failed: the attempt failed", "IpcReconnectImpl", e->handle);
    return -2;
  }
  IpcReconnectSetErrorAt(e, 0);
  ErhClear(rcsid, __LINE__);
  return 0;
}

// Asks the peer host's inet service whether the peer process still runs;
// true only for its answer "not running", whose mark (1026) stays as the
// reason.  Any other outcome leaves the error record as it was before the
// query, so that a failed reconnect reports its connect's reason and not
// the query's.
static bool PeerProcessGone(IpcEntry* e) {
  const ErhPtd saved = *ErhGetErrorPtr();
  const int answer = IpcGetRemoteProcessInfo(e->reconHost, e->peerPid, nullptr);
  if (answer != 0) {
    *ErhGetErrorPtr() = saved;
    return false;
  }
  DbgPlain(60, "[%s] peer process not running. host:%s; pid:%lld", "IpcReconnectImpl", e->reconHost,
           (long long)e->peerPid);
  return true;
}

// `seconds` from now on the CmnTime clock, at most INT32_MAX: a reconnect
// time from the environment may be any 32-bit number.
static int32_t FromNow(int64_t seconds) {
  const int64_t at = (int64_t)CmnTime() + seconds;
  return at > INT32_MAX ? INT32_MAX : (int32_t)at;
}

// Seconds left before `deadline`, at least 1: the bound of each connect
// and of every answer waited for inside an attempt.
static int Left(int32_t deadline) {
  int32_t left = deadline - CmnTime();
  return left > 1 ? left : 1;
}

// The limit of one attempt within a reconnect time of `timeout` seconds:
// IPC_RECON_ATTEMPT_LIMIT, but at most half the time once the time holds
// two attempts (they start IPC_RECON_ATTEMPT_SECONDS apart), so that an
// attempt that stalls leaves room for another; a time too short for two is
// the one attempt's.
static int AttemptLimit(int timeout) {
  if (timeout < 2 * IPC_RECON_ATTEMPT_SECONDS) return timeout;
  return timeout / 2 < IPC_RECON_ATTEMPT_LIMIT ? timeout / 2 : IPC_RECON_ATTEMPT_LIMIT;
}

// The end of an attempt that starts at `start`: its own limit, within the
// reconnect's deadline.
static int32_t AttemptEnd(const IpcEntry* e, int32_t start, int32_t deadline) {
  const int32_t end = start + AttemptLimit(e->reconTimeout);
  return end < deadline ? end : deadline;
}

// Each attempt reads a stream of its own: nothing an earlier attempt left
// (a frame set aside as read-ahead, the broken mark of an answer cut in the
// middle) may stand for the new connection's state.  The application's
// read-ahead waits aside in IpcReconnectAt.
static void FreshStream(IpcEntry* e) {
  StrMsgFreeBuffersL(&e->peekMsg);
  if (e->peekSize != 0) SetRcvSize(e, 0, "IpcReconnectImpl", __LINE__);
  e->peekEmpty = 0;
}

// Connects again and negotiates until that works or the time-out is used
// up: at most one attempt per IPC_RECON_ATTEMPT_SECONDS, and none when less
// than that remains.  Each attempt's connect and answers are bounded by
// IPC_RECON_ATTEMPT_LIMIT within the time-out.  An attempt whose resend
// fails counts as failed.  A peer that closed the connection in order ends
// the loop at once, its counts of that connection into *peerNrecv and
// *peerNsent.  0, IPC_RECON_ENDED, or the last attempt's negative result.
static int IpcReconnectImpl(IpcEntry* e, int64_t* endNrecv, int64_t* endNsent) {
  DbgFcnIn(rcsid, __LINE__, "IpcReconnectImpl", 60, "handle:%d, host:%s, port:%d, timeout:%d", e->handle, e->reconHost,
           e->reconPort, e->reconTimeout);
  const int32_t deadline = FromNow(e->reconTimeout);
  // A target that accepts and never answers must not hold the loop past
  // its time: every wait inside is bounded by what is left of it.
  const int limitBefore = IpcSetAnswerLimit(Left(deadline));
  e->event = IPC_NO_EVENT;
  // A connection that was secure is made secure again: an answer that would
  // go on plain strips TLS, and with it the check of who answers, off it.
  const bool wasSecure = e->ssl != nullptr;
  IpcEntryReleaseSSL(e);
  int rc = -1;
  for (;;) {
    ErhClear(rcsid, __LINE__);
    e->readSock = -1;
    e->writeSock = -1;
    FreshStream(e);
    int32_t start = CmnTime();
    IpcSetAnswerLimit(Left(AttemptEnd(e, start, deadline)));
    while (IpcConnectAt(e, e->reconHost, e->reconPort, Left(AttemptEnd(e, start, deadline))) == -1) {
      if (deadline < start + IPC_RECON_ATTEMPT_SECONDS) {
        rc = -1;
        goto out;
      }
      ErhClear(rcsid, __LINE__);
      if (e->peerPid != 0 && PeerProcessGone(e)) {
        rc = -1;
        goto out;
      }
      DbgPlain(60, "[%s] timeout:%d", "IpcReconnectImpl", deadline - CmnTime());
      CmnSleepMs(IPC_RECON_ATTEMPT_SECONDS * 1000);
      start = CmnTime();
      IpcSetAnswerLimit(Left(AttemptEnd(e, start, deadline)));
    }
    IpcSetAnswerLimit(Left(AttemptEnd(e, start, deadline)));
    int64_t peerNrecv = 0;
    int64_t peerNsent = 0;
    rc = Negotiate(e, &peerNrecv, &peerNsent);
    if (rc == 0 && wasSecure && e->ssl == nullptr) {
      DbgPlain(60, "[%s] handle:%d. plain answer to the reconnect of a secure connection: refused", "IpcReconnectImpl",
               e->handle);
      ErhMark(IPC_ERR_NEGOTIATE, 0, "IpcReconnectImpl", ERH_SEV_MAJOR, rcsid, __LINE__);
      rc = -1;
    }
    if (rc == IPC_RECON_ENDED) {
      // Nothing to take back and nobody to take it: no further attempt.
      *endNrecv = peerNrecv;
      *endNsent = peerNsent;
      ReleaseAttempt(e);
      goto out;
    }
    if (rc == 0) {
      rc = Resume(e, peerNrecv);
      if (rc == 0) goto out;
      if (rc == -1) {
        ReleaseAttempt(e);
        goto out;
      }
      rc = -1;
    }
    const int32_t end = CmnTime();
    e->reconFlags |= IPC_RECON_KEEP;
    ReleaseAttempt(e);
    e->reconFlags &= (uint8_t)~IPC_RECON_KEEP;
    if (deadline < end + IPC_RECON_ATTEMPT_SECONDS) goto out;
    if (end - start < IPC_RECON_ATTEMPT_SECONDS) CmnSleepMs((start + IPC_RECON_ATTEMPT_SECONDS - end) * 1000);
  }
out:
  IpcSetAnswerLimit(limitBefore);
  DbgFcnOut(rcsid, __LINE__, "IpcReconnectImpl", 60, "(int) %d", rc);
  return rc;
}

// The peer closed the connection in order with `peerNrecv` frames of this
// end received and `peerNsent` of its own sent.  IPC_RECON_ENDED only when
// both counts are this end's own: the peer has every frame this end sent
// and this end every frame the peer sent.  Any other count is no close: the
// handle carries IPC_EFLAG_LOST, the failure is logged and marked, and the
// result is -1: 3019 with EPIPE for frames of this end the peer never
// served, else 3017 with ECONNRESET for frames of the peer that never came,
// else 3039 for counts above what this end sent or below what it received,
// which the end that had the connection cannot report (a program that took
// the peer's port, or a peer that counts otherwise): nothing says what
// arrived.
static int EndedWithLoss(IpcEntry* e, int64_t peerNrecv, int64_t peerNsent) {
  const int64_t unserved = e->nsent - peerNrecv;
  const int64_t missed = peerNsent - e->nrecv;
  if (unserved == 0 && missed == 0) return IPC_RECON_ENDED;
  e->entryFlags |= IPC_EFLAG_LOST;
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
             "[%s] handle:%d. the peer closed the connection with counts that are not this end's: %lld frame(s) "
             "of this end unserved, %lld of its own not received here (nsent:%lld, nrecv:%lld, peer nrecv:%lld, "
             "peer nsent:%lld)",
             "IpcReconnectAt", e->handle, (long long)unserved, (long long)missed, (long long)e->nsent,
             (long long)e->nrecv, (long long)peerNrecv, (long long)peerNsent);
  if (unserved > 0) {
    ErhMark(IPC_ERR_EPIPE, EPIPE, "IpcReconnectAt", ERH_SEV_CRITICAL, rcsid, __LINE__);
  } else if (missed > 0) {
    ErhMark(IPC_ERR_RECV, ECONNRESET, "IpcReconnectAt", ERH_SEV_MAJOR, rcsid, __LINE__);
  } else {
    ErhMark(IPC_ERR_NEGOTIATE, 0, "IpcReconnectAt", ERH_SEV_MAJOR, rcsid, __LINE__);
  }
  return -1;
}

// Closes the descriptors of the broken connection (both, when the entry
// had two attached ones) unless the entry uses them again.
static void CloseOld(IpcEntry* e, int oldRead, int oldWrite) {
  if (oldWrite != oldRead && oldWrite != e->readSock && oldWrite != e->writeSock) ipw_close(&oldWrite);
  if (oldRead != e->readSock && oldRead != e->writeSock) ipw_close(&oldRead);
}

int IpcReconnectAt(IpcEntry* e) {
  if (e == nullptr || (e->reconFlags & IPC_RECON_ENABLED) == 0) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcReconnectAt", 60, "handle:%d", e->handle);
  if (e->reconHost[0] == '\0' || e->reconPort <= 0) {
    DbgPlain(60, "[%s] handle:%d. no reconnect target (host:%s, port:%d)", "IpcReconnectAt", e->handle, e->reconHost,
             e->reconPort);
    ErhMark(IPC_ERR_RESOLVE, 0, "IpcReconnectAt", ERH_SEV_CRITICAL, rcsid, __LINE__);
    DbgFcnOut(rcsid, __LINE__, "IpcReconnectAt", 60, "(int) %d", -1);
    return -1;
  }
  const int oldRead = e->readSock;
  const int oldWrite = e->writeSock;
  // The read-ahead (a frame already counted and acknowledged) waits for the
  // application; the negotiation inside must find none.
  StrMsg readAhead = e->peekMsg;
  const int held = e->peekSize;
  const int heldEmpty = e->peekEmpty;
  StrMsgInitL(&e->peekMsg);
  e->peekSize = 0;
  e->peekEmpty = 0;
  e->reconFlags &= (uint8_t)~IPC_RECON_ENABLED;
  int64_t endNrecv = 0;
  int64_t endNsent = 0;
  int rc = IpcReconnectImpl(e, &endNrecv, &endNsent);
  e->reconFlags |= IPC_RECON_ENABLED;
  StrMsgFreeBuffersL(&e->peekMsg);
  e->peekMsg = readAhead;
  e->peekSize = held;
  e->peekEmpty = heldEmpty;
  if (rc == IPC_RECON_ENDED) {
    // The peer has ended the connection in order: nothing reconnects from
    // here on, and frames read ahead before still come first.  It is this
    // end's orderly close only when nothing was lost on the way either way;
    // otherwise the transfer fails, and so does every later one.
    CloseOld(e, oldRead, oldWrite);
    e->reconFlags &= (uint8_t)~(IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR);
    e->entryFlags |= IPC_EFLAG_ENDED;
    ErhClear(rcsid, __LINE__);
    rc = EndedWithLoss(e, endNrecv, endNsent);
  } else if (rc != 0) {
    CloseOld(e, oldRead, oldWrite);
    e->reconFlags &= (uint8_t)~(IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR);
    SetRcvSize(e, -1, "IpcReconnectAt", __LINE__);
    // The caller's transfer fails for good here: it says why, also when
    // the last attempt ended without a mark of its own (an answer that
    // never came whole).
    if (ErhGetError() == 0) ErhMark(IPC_ERR_NEGOTIATE, 0, "IpcReconnectAt", ERH_SEV_MAJOR, rcsid, __LINE__);
  } else {
    if (e->switchCallback != nullptr) e->switchCallback(oldRead, e->readSock);
    CloseOld(e, oldRead, oldWrite);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcReconnectAt", 60, "(int) %d", rc);
  return rc;
}

int IpcReconnect(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcReconnect");
  return e != nullptr ? IpcReconnectAt(e) : -1;
}

// ---- The passive end's takeover -------------------------------------------------

// Whether the connection `now` comes from where a connection with peer
// address `addr` (`addrLen` bytes, 0 none) and peer name `host` came: the
// same peer address, or peer names of the same host.  The GUID travels in
// clear on plain connections, so it alone proves nothing.
static bool FromSameHost(const sockaddr_storage* addr, int addrLen, const char* host, IpcEntry* now) {
  if (addrLen > 0 && now->peerAddrLen > 0 &&
      ipw_sockaddrcmp(reinterpret_cast<const sockaddr*>(addr), reinterpret_cast<const sockaddr*>(&now->peerAddr)) ==
          0) {
    return true;
  }
  int same = host[0] != '\0' && now->peerHost[0] != '\0' ? IpcIsSameHost(host, now->peerHost) : 0;
  ErhClear(rcsid, __LINE__);
  return same == 1;
}

// The connection may take the handle over only from where the old one came.
static bool SameHost(IpcEntry* old, IpcEntry* now) {
  return FromSameHost(&old->peerAddr, old->peerAddrLen, old->peerHost, now);
}

// ---- Connections closed in order ------------------------------------------------

// Forgets the remembered connections whose reconnect time has passed.
static void PruneClosed(IpcInstance* inst) {
  const int32_t now = CmnTime();
  int kept = 0;
  for (int i = 0; i < inst->closedCount; i++) {
    if (inst->closed[i].until > now) inst->closed[kept++] = inst->closed[i];
  }
  inst->closedCount = kept;
}

void IpcReconRememberClosed(IpcEntry* e) {
  const uint8_t passive = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
  if (e == nullptr || e->type != IPC_TYPE_TCP || (e->reconFlags & passive) != passive ||
      (e->reconFlags & IPC_RECON_ERROR) != 0 || !GuidIsValid(&e->guid)) {
    return;
  }
  IpcInstance* inst = e->owner;
  if (inst == nullptr || inst != IpcPeekInstance()) return;
  if (inst->closed == nullptr) {
    inst->closed =
        static_cast<IpcClosedConn*>(safe_calloc(IPC_RECON_CLOSED_MAX, sizeof(IpcClosedConn), rcsid, __LINE__));
    if (inst->closed == nullptr) return;
    inst->closedCount = 0;
  }
  PruneClosed(inst);
  if (inst->closedCount >= IPC_RECON_CLOSED_MAX) {
    // The oldest goes: its reconnect is then refused as unknown, a failure
    // at the other end, never a close it did not see.
    memmove(inst->closed, inst->closed + 1, sizeof(IpcClosedConn) * (size_t)(inst->closedCount - 1));
    inst->closedCount--;
  }
  IpcClosedConn* c = &inst->closed[inst->closedCount++];
  memset(c, 0, sizeof *c);
  c->guid = e->guid;
  c->until = FromNow(e->reconTimeout > 0 ? e->reconTimeout : IpcGetReconnectTimeout(-1));
  c->nsent = e->nsent;
  c->nrecv = e->nrecv;
  c->peerAddr = e->peerAddr;
  c->peerAddrLen = e->peerAddrLen;
  snprintf(c->peerHost, sizeof c->peerHost, "%s", e->peerHost);
  char guid[GUID_TEXT_LEN + 1];
  DbgPlain(60, "[%s] handle:%d. closed in order: guid:%s, nsent:%lld, nrecv:%lld, until:%d", "IpcReconRememberClosed",
           e->handle, StrFromGuid(guid, &e->guid), (long long)e->nsent, (long long)e->nrecv, c->until);
}

const IpcClosedConn* IpcReconFindClosed(IpcEntry* now, const Guid* guid) {
  IpcInstance* inst = IpcPeekInstance();
  if (inst == nullptr || inst->closed == nullptr || now == nullptr || guid == nullptr) return nullptr;
  PruneClosed(inst);
  for (int i = inst->closedCount - 1; i >= 0; i--) {
    const IpcClosedConn* c = &inst->closed[i];
    if (memcmp(&c->guid, guid, sizeof(Guid)) != 0) continue;
    return FromSameHost(&c->peerAddr, c->peerAddrLen, c->peerHost, now) ? c : nullptr;
  }
  return nullptr;
}

void IpcReconFreeClosed(IpcInstance* inst) {
  if (inst == nullptr) return;
  safe_free(inst->closed, rcsid, __LINE__);
  inst->closed = nullptr;
  inst->closedCount = 0;
}

// Frees what the new entry's own reconnect group holds before it is
// overwritten (a fresh connection holds no copies; its read-ahead buffers
// may be allocated).
static void FreeGroup(IpcEntry* e) {
  DropOldest(e, e->wcache.count);
  link_clear(&e->wcache);
  StrMsgFreeBuffersL(&e->peekMsg);
}

IpcEntry* IpcReconnectFindOld(IpcEntry* now, const Guid* guid) {
  IpcInstance* inst = IpcPeekInstance();
  if (inst == nullptr || now == nullptr || guid == nullptr || !GuidIsValid(guid)) return nullptr;
  IpcEntry* old = nullptr;
  LinkIter it;
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    IpcEntry* e = static_cast<IpcEntry*>(it.payload);
    if (e != nullptr && e != now && e->owner == inst && memcmp(&e->guid, guid, sizeof(Guid)) == 0) {
      old = e;
      break;
    }
  }
  if (old == nullptr) return nullptr;
  if (!SameHost(old, now)) {
    DbgPlain(60, "[%s] handle:%d. GUID of handle %d presented from another host (%s, before %s): refused",
             "IpcReconnectTakeover", now->handle, old->handle, now->connectionIP, old->connectionIP);
    return nullptr;
  }
  return old;
}

int IpcReconnectTakeover(int* handle, const Guid* guid, int64_t peerNrecv) {
  if (handle == nullptr || IpcPeekInstance() == nullptr) return -1;
  IpcEntry* now = IpcGetEntry(*handle, 1, "IpcReconnectTakeover");
  IpcEntry* old = IpcReconnectFindOld(now, guid);
  return old != nullptr ? IpcReconnectTakeoverOf(handle, old, peerNrecv) : -1;
}

int IpcReconnectTakeoverOf(int* handle, IpcEntry* old, int64_t peerNrecv) {
  IpcInstance* inst = IpcPeekInstance();
  if (inst == nullptr || handle == nullptr || old == nullptr) return -1;
  IpcEntry* now = IpcGetEntry(*handle, 1, "IpcReconnectTakeover");
  if (now == nullptr || now == old) return -1;
  const int oldNumber = old->handle;
  const int newNumber = now->handle;
  DbgPlain(60, "[%s] reconnect request. handle:%d, old handle:%d", "IpcReconnectTakeover", newNumber, oldNumber);

  // The new connection goes under the old number, the old one under the
  // new number, where it is closed below.  The priority element belongs to
  // the number.
  link_setdata(now, &inst->IpcHandleTable, IpcTablePlace(inst, oldNumber));
  link_setdata(old, &inst->IpcHandleTable, IpcTablePlace(inst, newNumber));
  now->handle = oldNumber;
  old->handle = newNumber;
  std::swap(now->priorityPos, old->priorityPos);
  *handle = oldNumber;

  const int64_t ownRecv = now->nrecv;
  const int64_t ownSent = now->nsent;
  FreeGroup(now);
  memcpy(reinterpret_cast<char*>(now) + kGroupStart, reinterpret_cast<const char*>(old) + kGroupStart, kGroupSize);
  now->nrecv += ownRecv;
  now->nsent += ownSent;
  IpcReconnectSetErrorAt(now, 0);
  // The old entry no longer owns any of it.
  memset(reinterpret_cast<char*>(old) + kGroupStart, 0, kGroupSize);
  link_init(&old->wcache, sizeof(CmnBuffer));

  now->nToResend = ClampCount(now->nsent - peerNrecv);
  DbgPlain(60, "[%s] handle:%d recvPi.nrecv:%lld recon.nsent:%lld resend:%d messages", "IpcReconnectTakeover",
           oldNumber, (long long)peerNrecv, (long long)now->nsent, now->nToResend);
  IpcCloseConnection(newNumber);
  IpcEntryNoteEvent(now, IPC_RECONNECT_EVENT);
  return 0;
}
