// The accepting side's negotiation of a new connection in non-blocking
// steps; see ipcnegstep.h.
//
// The state of a negotiation lives in a heap record of its entry (neg)
// from IpcNegStart until it ends; the entry's release frees it, with a TLS
// handshake still running.  The first message is read into the record's
// own buffer, which grows only with what the client sent (at most
// doubling), and handed to the decision only when it is whole: a length
// word announcing megabytes costs nothing until they come.
#include "ipc/ipcnegstep.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnegotiate.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcstrmsg.h"
#include "ipc/ipwpoll.h"
#include "ipc/sectls.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcnegstep.cpp#1 $";

// The name the negotiation traces and marks under, as the call that runs
// it for one connection.
static const char kName[] = "SecIpcNegotiateProtoAcceptPeekEx";

// Bytes read per call while a first message comes.
static const int kChunk = 16384;

// A negotiation in progress (a zeroed tracked allocation).
struct IpcNegState {
  int32_t flags;          // the negotiation flags it runs by
  int64_t deadlineMs;     // CmnMonoMs at which it ends
  int32_t tls;            // the first message is decided: the handshake runs
  int32_t interest;       // IPW_POLL_READ or IPW_POLL_WRITE
  uint8_t header[4];      // the length word as it comes
  int32_t headerGot;
  uint32_t length;        // the body length, once the length word is whole
  char* body;             // the body as it comes (NULL until its first byte)
  uint32_t bodyGot;
  uint32_t bodyRoom;
  ssl_ctx_st* sslCtx;     // the TLS handshake in progress
  ssl_st* ssl;
  IpcNegTls after;        // what follows the handshake
};

// How a read of the first message went.
enum class FirstRead { kWhole, kMore, kClosed, kFailed };

// ---- Helpers ----------------------------------------------------------------------

static IpcEntry* EntryOf(int handle) {
  return IpcPeekInstance() != nullptr ? IpcGetEntry(handle, 1, kName) : nullptr;
}

// Ends the state of `e`: the record and an unfinished handshake.
static void Forget(IpcEntry* e) {
  IpcNegState* st = e->neg;
  if (st == nullptr) return;
  e->neg = nullptr;
  if (st->ssl != nullptr || st->sslCtx != nullptr) SecIpc_SSL_AcceptDiscard(&st->sslCtx, &st->ssl);
  safe_free(st->body, rcsid, __LINE__);
  safe_free(st, rcsid, __LINE__);
}

// Room for `more` body bytes after those held: the buffer grows by what
// arrives (at most doubling), never beyond the announced length.
static void MakeBodyRoom(IpcNegState* st, uint32_t more) {
  const uint32_t need = st->bodyGot + more;
  if (need <= st->bodyRoom) return;
  uint32_t room = std::max<uint32_t>(need, std::min<uint32_t>(st->length, std::max<uint32_t>(4096, st->bodyRoom * 2)));
  st->body = static_cast<char*>(safe_realloc(st->body, room, rcsid, __LINE__));
  st->bodyRoom = room;
}

// Negotiated: the state goes, and the connection comes to the caller with
// IPC_CONNECT_EVENT (or the IPC_RECONNECT_EVENT of a takeover).
static int Done(IpcEntry* e, const char* why) {
  if (why != nullptr) DbgPlain(60, "[%s] %s", kName, why);
  Forget(e);
  if (e->event != IPC_RECONNECT_EVENT) IpcEntryNoteEvent(e, IPC_CONNECT_EVENT);
  return IPC_NEG_DONE;
}

// Failed before a decision: the state goes, the connection stays open for
// the caller to close.
static int FailedOpen(IpcEntry* e) {
  Forget(e);
  return IPC_NEG_FAILED;
}

// Refused after the decision began: the connection is closed, *handle -1.
static int Refused(int* handle, int line) {
  IpcCloseConnection(*handle);
  *handle = -1;
  ErhMark(IPC_ERR_NEGOTIATE, 0, kName, ERH_SEV_CRITICAL, rcsid, line);
  return IPC_NEG_FAILED;
}

// A first message that broke off (the deadline, a read error) where the
// listen lets a client that does not negotiate talk plain: accepted plain.
// Bytes of the message were taken already: what follows is no frame
// boundary, so the handle is marked broken and its receives fail.
static int PlainAfterAll(IpcEntry* e, const IpcNegState* st) {
  if (st->headerGot > 0) {
    DbgPlain(112, "[IpcSetRcvSize] %s:%d handle:%d oldsize:%d size:%d", kName, __LINE__, e->handle, e->peekSize, -1);
    e->peekSize = -1;
  }
  ErhClear(rcsid, __LINE__);
  return Done(e, "PLAIN (IPC_PI_OPTIONAL timeout)");
}

// ---- The first message ------------------------------------------------------------

// One read of up to `want` bytes into `into` without waiting: the count
// (above 0), or 0 with *how saying why nothing came now (a read error is
// marked).
static int ReadNoWait(IpcEntry* e, int fd, void* into, int want, FirstRead* how) {
  const int n = IpcIO_RecvNoWait(e, fd, into, want);
  if (n > 0) return n;
  if (n == 0) {
    *how = FirstRead::kClosed;
    return 0;
  }
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
    *how = FirstRead::kMore;
    return 0;
  }
  ErhMark(IPC_ERR_RECV, err, kName, ERH_SEV_MAJOR, rcsid, __LINE__);
  *how = FirstRead::kFailed;
  return 0;
}

// Reads what has come of the first message without waiting.
static FirstRead ReadFirst(IpcEntry* e, IpcNegState* st) {
  const int fd = IpcEntryReadFd(e);
  FirstRead how = FirstRead::kMore;
  while (st->headerGot < 4) {
    const int n = ReadNoWait(e, fd, st->header + st->headerGot, 4 - st->headerGot, &how);
    if (n == 0) return how;
    st->headerGot += n;
    if (st->headerGot < 4) continue;
    uint32_t word;
    memcpy(&word, st->header, 4);
    st->length = ntohl(word);
    DbgPlain(260, "data_size=%i", (int)st->length);
    if ((int64_t)st->length > DynBufGetMax()) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                 "[%s] invalid IPC packet header (%i) => fail with ERROR", kName, (int)st->length);
      DbgPlain(-2, "[%s] from connectionIP:[%s], peerHost:[%s], peerProg:%s, pid:%lld", kName, e->connectionIP,
               e->peerHost, e->peerProg, (long long)e->peerPid);
      DbgDumpMemDefault(-2, "Dump of the first 4 bytes", st->header, 4, 4);
      ErhMark(IPC_ERR_LENGTH, 0, kName, ERH_SEV_MAJOR, rcsid, __LINE__);
      return FirstRead::kFailed;
    }
  }
  while (st->bodyGot < st->length) {
    const uint32_t want = std::min<uint32_t>((uint32_t)kChunk, st->length - st->bodyGot);
    MakeBodyRoom(st, want);
    const int n = ReadNoWait(e, fd, st->body + st->bodyGot, (int)want, &how);
    if (n == 0) return how;
    st->bodyGot += (uint32_t)n;
  }
  return FirstRead::kWhole;
}

// The whole first message into the handle's receive message (as a receive
// leaves it), its text, or NULL when the message cannot hold it (marked).
static char* IntoRecvMsg(IpcEntry* e, const IpcNegState* st) {
  StrMsg* msg = e->recvMsg;
  if (msg == nullptr || DynBufChkSizeL(msg, (int)st->length, DYNBUF_RECEIVE) < 0) {
    ErhMark(IPC_ERR_LENGTH, 0, kName, ERH_SEV_MAJOR, rcsid, __LINE__);
    return nullptr;
  }
  char* text = StrMsgTextL(msg);
  if (st->length > 0) memcpy(text, st->body, st->length);
  return text;
}

// ---- The TLS handshake ------------------------------------------------------------

// Runs the handshake as far as the socket allows.
static int StepTls(int* handle, IpcEntry* e, IpcNegState* st) {
  int interest = IPW_POLL_READ;
  int r = SecIpc_SSL_AcceptStep(e, &st->sslCtx, &st->ssl, &interest);
  if (r == 0) {
    st->interest = interest;
    return IPC_NEG_MORE;
  }
  if (r < 0) {
    DbgPlain(60, "[%s] handle:%d. TLS handshake failed", kName, *handle);
    return Refused(handle, __LINE__);
  }
  const IpcNegTls after = st->after;
  Forget(e);
  if (IpcNegotiateAfterTls(handle, &after) != 0) return IPC_NEG_FAILED;
  IpcEntry* now = EntryOf(*handle);
  return now != nullptr ? Done(now, nullptr) : IPC_NEG_FAILED;
}

// ---- The decision ---------------------------------------------------------------

// The first message is whole (or the stream ended before it, `closed`).
static int Decide(int* handle, IpcEntry* e, IpcNegState* st, IpcProtocolInfo* own, bool closed) {
  const bool required = (st->flags & IPC_PI_REQUIRED) != 0;
  if (closed) {
    // The end of the stream before a first message: the caller's receive
    // meets it (a partial frame's bytes are gone with the connection).
    return Done(e, "the peer closed before negotiating");
  }
  char* text = IntoRecvMsg(e, st);
  if (text == nullptr) return FailedOpen(e);
  const int id = IpcFrameId(text, (int)st->length);
  StrMsg* message = e->recvMsg;
  if (id != MSG_PROTOCOL) {
    if (required) {
      // An empty frame is no protocol information either: a client that
      // must negotiate cannot pass by sending one.
      DbgPlain(60, "[%s] first message is not MSG_PROTOCOL", kName);
      ErhMark(IPC_ERR_NEGOTIATE, 0, kName, ERH_SEV_CRITICAL, rcsid, __LINE__);
      return FailedOpen(e);
    }
    // Another first message stays for the application; the peer type
    // decides whether its client may talk plain.
    if (st->length == 0) {
      e->peekEmpty = 1;
      message = nullptr;
    } else if (IpcPeekDataPush(e->handle, text, (int)st->length) != 0) {
      return FailedOpen(e);
    }
  }
  if ((st->flags & IPC_PI_PLAIN_ACCEPT) != 0) e->status |= IPC_STATUS_PLAINOK;
  IpcInstance* inst = e->owner;
  if (own == nullptr && inst != nullptr) own = inst->piValue;
  IpcNegTls after;
  const int r = IpcNegotiateDecide(handle, message, own, nullptr, &after);
  if (r < 0) {
    // Refused: closed there (an unknown handle stays as it is).
    IpcEntry* left = *handle != -1 ? EntryOf(*handle) : nullptr;
    if (left != nullptr) Forget(left);
    return IPC_NEG_FAILED;
  }
  IpcEntry* now = EntryOf(*handle);
  if (now == nullptr) return IPC_NEG_FAILED;
  if (r == 0) return Done(now, nullptr);
  // TLS agreed: the handshake comes within the same deadline.
  IpcNegState* kept = now->neg;
  kept->after = after;
  kept->tls = 1;
  safe_free(kept->body, rcsid, __LINE__);
  kept->body = nullptr;
  kept->bodyGot = kept->bodyRoom = 0;
  if (SecIpc_SSL_AcceptBegin(now, &kept->sslCtx, &kept->ssl) != 0) return Refused(handle, __LINE__);
  return StepTls(handle, now, kept);
}

// ---- The deadline ----------------------------------------------------------------

// The deadline has come before the negotiation ended.
static int TimedOut(int* handle, IpcEntry* e, IpcNegState* st) {
  DbgPlain(60, "[%s] handle:%d. negotiation not finished by its deadline (%s)", kName, *handle,
           st->tls ? "TLS handshake" : "first message");
  if (st->tls) return Refused(handle, __LINE__);
  ErhMark(IPC_ERR_RECV, ETIMEDOUT, kName, ERH_SEV_MAJOR, rcsid, __LINE__);
  if ((st->flags & IPC_PI_REQUIRED) == 0 && (st->flags & IPC_PI_OPTIONAL) != 0) return PlainAfterAll(e, st);
  return FailedOpen(e);
}

// ---- Interface ---------------------------------------------------------------------

int IpcNegPending(IpcInstance* inst) {
  if (inst == nullptr) return 0;
  int count = 0;
  LinkIter it;
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    const IpcEntry* e = static_cast<const IpcEntry*>(it.payload);
    if (e != nullptr && e->owner == inst && e->neg != nullptr) count++;
  }
  return count;
}

// At most IPC_NEG_PENDING_MAX negotiations at a time: beyond them the one
// whose deadline comes first is dropped.
static void MakeRoom(IpcInstance* inst) {
  if (IpcNegPending(inst) < IPC_NEG_PENDING_MAX) return;
  IpcEntry* first = nullptr;
  LinkIter it;
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    IpcEntry* e = static_cast<IpcEntry*>(it.payload);
    if (e == nullptr || e->owner != inst || e->neg == nullptr) continue;
    if (first == nullptr || e->neg->deadlineMs < first->neg->deadlineMs) first = e;
  }
  if (first == nullptr) return;
  DbgPlain(60, "[%s] %d connections in negotiation: handle %d (%s) dropped", kName, IPC_NEG_PENDING_MAX,
           first->handle, first->connectionIP);
  IpcCloseConnection(first->handle);
}

int IpcNegStart(int* handle, int flags, int timeout) {
  IpcEntry* e = IpcLookupEntry(*handle, kName);
  if (e == nullptr) return IPC_NEG_FAILED;
  const IpcGlobal* g = IpcGetGlobal();
  const int grace = g != nullptr ? g->secGracePeriod : 0;
  // One deadline for the whole negotiation: at most the limit of a
  // reconnect attempt, whatever the caller's wait, and at least the grace
  // period a TLS handshake has.
  int limit = timeout < 0 || timeout > IPC_RECON_ATTEMPT_LIMIT ? IPC_RECON_ATTEMPT_LIMIT : timeout;
  limit = std::max(limit, grace);
  DbgPlain(60, "[%s] handle:%d, flags:%d, timeout:%d", kName, *handle, flags, limit);
  const bool sawData = (e->status & IPC_STATUS_PEEKDATA) != 0;
  e->status &= (uint8_t)~IPC_STATUS_NOTNEGOT;
  Forget(e);
  if (e->ssl != nullptr) return Done(e, nullptr);
  IpcInstance* inst = e->owner;
  if (flags == 0 && inst != nullptr) flags = inst->piFlags;
  if ((flags & IPC_PI_NONE) != 0) return Done(e, "PLAIN (IPC_PI_NONE)");
  if ((flags & IPC_PI_REQUIRED) == 0 && (flags & IPC_PI_OPTIONAL) != 0 && !sawData) {
    return Done(e, "PLAIN (IPC_PI_OPTIONAL timeout)");
  }
  if (inst != nullptr) MakeRoom(inst);
  IpcNegState* st = static_cast<IpcNegState*>(safe_calloc(1, sizeof(IpcNegState), rcsid, __LINE__));
  st->flags = flags;
  st->interest = IPW_POLL_READ;
  st->deadlineMs = CmnMonoMs() + (int64_t)limit * 1000;
  e->neg = st;
  return IPC_NEG_MORE;
}

int IpcNegStep(int* handle, IpcProtocolInfo* own) {
  IpcEntry* e = IpcLookupEntry(*handle, kName);
  if (e == nullptr) return IPC_NEG_FAILED;
  IpcNegState* st = e->neg;
  if (st == nullptr) return IPC_NEG_DONE;
  if (st->tls) {
    // The handshake may have finished with the bytes that woke this step,
    // so it goes first; the deadline ends only an unfinished one.
    int r = StepTls(handle, e, st);
    if (r != IPC_NEG_MORE || !IpcNegDue(e)) return r;
    return TimedOut(handle, e, st);
  }
  switch (ReadFirst(e, st)) {
    case FirstRead::kWhole:
      return Decide(handle, e, st, own, false);
    case FirstRead::kClosed:
      return Decide(handle, e, st, own, true);
    case FirstRead::kFailed:
      if ((st->flags & IPC_PI_REQUIRED) == 0 && (st->flags & IPC_PI_OPTIONAL) != 0) return PlainAfterAll(e, st);
      return FailedOpen(e);
    case FirstRead::kMore:
      break;
  }
  if (IpcNegDue(e)) return TimedOut(handle, e, st);
  st->interest = IPW_POLL_READ;
  return IPC_NEG_MORE;
}

int IpcNegotiateNow(int* handle, IpcProtocolInfo* own, int flags, int timeout) {
  int r = IpcNegStart(handle, flags, timeout);
  if (r == IPC_NEG_MORE) r = IpcNegStep(handle, own);
  while (r == IPC_NEG_MORE) {
    IpcEntry* e = EntryOf(*handle);
    if (e == nullptr || e->neg == nullptr) return IPC_NEG_FAILED;
    const int interest = IpcNegInterest(e);
    const int fd = interest == IPW_POLL_WRITE ? IpcEntryWriteFd(e) : IpcEntryReadFd(e);
    const int64_t left = e->neg->deadlineMs - CmnMonoMs();
    int bits = 0;
    if (left > 0) bits = ipw_poll_fd(fd, interest, left > INT_MAX ? INT_MAX : (int)left);
    if (bits < 0) {
      ErhMark(IPC_ERR_POLL, errno, kName, ERH_SEV_CRITICAL, rcsid, __LINE__);
      return FailedOpen(e);
    }
    // A wait that took the time that was left without the socket becoming
    // ready: the deadline has come.
    if (bits == 0) return TimedOut(handle, e, e->neg);
    r = IpcNegStep(handle, own);
  }
  return r;
}

int IpcNegInterest(const IpcEntry* entry) {
  return entry != nullptr && entry->neg != nullptr ? entry->neg->interest : 0;
}

int64_t IpcNegDeadlineMs(const IpcEntry* entry) {
  return entry != nullptr && entry->neg != nullptr ? entry->neg->deadlineMs : 0;
}

bool IpcNegDue(const IpcEntry* entry) {
  return entry != nullptr && entry->neg != nullptr && CmnMonoMs() >= entry->neg->deadlineMs;
}

void IpcNegRelease(IpcEntry* entry) {
  if (entry != nullptr) Forget(entry);
}
