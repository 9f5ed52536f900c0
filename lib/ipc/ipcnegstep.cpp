// The accepting side's negotiation of a new connection in non-blocking
// steps; see ipcnegstep.h.
//
// The state of a negotiation lives in a heap record of its entry (neg)
// from IpcNegStart until it ends; the entry's release frees it, with a TLS
// handshake still running.  The first message is read into the record's
// own buffer, which grows only with what the client sent (at most
// doubling), and handed to the decision only when it is whole: a length
// word announcing megabytes costs nothing until they come.  What a buffer
// holds beyond IPC_NEG_PROTO_MAX is charged to the context's budget
// (IpcInstance::negHeld) while it is held.  The record also keeps the
// connection's rank and when it reached it (its accept, while it waits for
// its first message), which decide who goes at the bound of negotiations.
#include "ipc/ipcnegstep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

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

// What a negotiation has completed; at the bound the lowest goes first.
// Bytes of a first message that is not whole count for nothing: a healthy
// client's message is whole within one path delay of its first byte, so one
// that is still partial after that is no better than a silent one, and a
// client whose request comes a moment after its accept must not rank below
// connections that each sent a byte.
enum NegRank : int32_t {
  kWaiting = 0,    // its first message not whole yet (nothing or part of it received)
  kDecided = 1,    // the first message decided, the TLS handshake under way
  kReconnect = 2,  // a reconnect of a handle of this context, in its TLS handshake
};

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
  IpcInstance* inst;      // the context whose budget it draws on
  int64_t charged;        // bytes of bodyRoom charged to that budget
  int32_t rank;           // NegRank
  int64_t rankMs;         // CmnMonoMs at which it reached its rank (kWaiting: its start)
  int32_t bounded;        // the bound was applied to it (its first step ran)
  ssl_ctx_st* sslCtx;     // the TLS handshake in progress
  ssl_st* ssl;
  IpcNegTls after;        // what follows the handshake
};

// How a read of the first message went.
enum class FirstRead { kWhole, kMore, kClosed, kFailed, kRefused };

// ---- Helpers ----------------------------------------------------------------------

static IpcEntry* EntryOf(int handle) {
  return IpcPeekInstance() != nullptr ? IpcGetEntry(handle, 1, kName) : nullptr;
}

// What a buffer of `room` bytes takes from the context's budget.
static int64_t Charge(uint32_t room) { return room > IPC_NEG_PROTO_MAX ? (int64_t)room - IPC_NEG_PROTO_MAX : 0; }

// Frees the body buffer of `st` and its charge.
static void FreeBody(IpcNegState* st) {
  if (st->inst != nullptr) st->inst->negHeld -= st->charged;
  st->charged = 0;
  safe_free(st->body, rcsid, __LINE__);
  st->body = nullptr;
  st->bodyGot = st->bodyRoom = 0;
}

// Ends the state of `e`: the record, its buffer and an unfinished handshake.
static void Forget(IpcEntry* e) {
  IpcNegState* st = e->neg;
  if (st == nullptr) return;
  e->neg = nullptr;
  if (st->ssl != nullptr || st->sslCtx != nullptr) SecIpc_SSL_AcceptDiscard(&st->sslCtx, &st->ssl);
  FreeBody(st);
  safe_free(st, rcsid, __LINE__);
}

// The negotiation reached `rank` now.
static void Reached(IpcNegState* st, int32_t rank) {
  if (st->rank >= rank) return;
  st->rank = rank;
  st->rankMs = CmnMonoMs();
}

// Room for `more` body bytes after those held: the buffer grows by what
// arrives (at most doubling), never beyond the announced length, and what
// it holds beyond IPC_NEG_PROTO_MAX must fit what is left of the budget
// (the growth shrinks to what is needed when the doubling does not fit).
// False when even that does not fit: nothing changed.
static bool MakeBodyRoom(IpcNegState* st, uint32_t more) {
  IpcInstance* inst = st->inst;
  const uint32_t need = st->bodyGot + more;
  if (need <= st->bodyRoom) return true;
  uint32_t room = std::max<uint32_t>(need, std::min<uint32_t>(st->length, std::max<uint32_t>(4096, st->bodyRoom * 2)));
  const int64_t left = inst != nullptr ? inst->negBudget - inst->negHeld + st->charged : INT64_MAX;
  if (Charge(room) > left) room = need;
  if (Charge(room) > left) return false;
  st->body = static_cast<char*>(safe_realloc(st->body, room, rcsid, __LINE__));
  st->bodyRoom = room;
  if (inst != nullptr) inst->negHeld += Charge(room) - st->charged;
  st->charged = Charge(room);
  return true;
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

// The length word of the first message is whole: whether its length can
// be read.  A length beyond the receive's limit fails (3030, as the
// receive fails it); one beyond IPC_NEG_PROTO_MAX where the message must be
// MSG_PROTOCOL is refused at once (3039), before any of it is read.
static FirstRead CheckLength(IpcEntry* e, IpcNegState* st) {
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
  if ((st->flags & IPC_PI_REQUIRED) != 0 && st->length > IPC_NEG_PROTO_MAX) {
    DbgPlain(60, "[%s] handle:%d. a first message of %u bytes from %s cannot be MSG_PROTOCOL: refused", kName,
             e->handle, st->length, e->connectionIP);
    ErhMark(IPC_ERR_NEGOTIATE, 0, kName, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return FirstRead::kRefused;
  }
  return FirstRead::kMore;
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
    const FirstRead length = CheckLength(e, st);
    if (length != FirstRead::kMore) return length;
  }
  while (st->bodyGot < st->length) {
    const uint32_t want = std::min<uint32_t>((uint32_t)kChunk, st->length - st->bodyGot);
    if (!MakeBodyRoom(st, want)) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                 "[%s] handle:%d. the first messages in negotiation hold %lld bytes: the one of %u bytes from %s "
                 "does not fit => fail with ERROR",
                 kName, e->handle, (long long)(st->inst != nullptr ? st->inst->negHeld : 0), st->length,
                 e->connectionIP);
      ErhMark(IPC_ERR_LENGTH, 0, kName, ERH_SEV_MAJOR, rcsid, __LINE__);
      return FirstRead::kRefused;
    }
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
  Reached(kept, after.reconnect ? kReconnect : kDecided);
  FreeBody(kept);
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

int64_t IpcNegHeld(const IpcInstance* inst) { return inst != nullptr ? inst->negHeld : 0; }

// ---- The bound of negotiations ------------------------------------------------------

// Where a connection in negotiation comes from, for the share of one
// address: an IPv4 address (also as an IPv4-mapped IPv6 one), an IPv6 /64,
// or nothing known (family 0).
struct Source {
  int family = 0;
  uint8_t bytes[8] = {};
  bool operator==(const Source& o) const { return family == o.family && memcmp(bytes, o.bytes, sizeof bytes) == 0; }
};

static Source SourceOf(const IpcEntry* e) {
  Source s;
  if (e->peerAddrLen <= 0) return s;
  if (e->peerAddr.ss_family == AF_INET) {
    s.family = AF_INET;
    memcpy(s.bytes, &reinterpret_cast<const sockaddr_in*>(&e->peerAddr)->sin_addr, 4);
  } else if (e->peerAddr.ss_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(&e->peerAddr)->sin6_addr.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, kMapped, sizeof kMapped) == 0) {
      s.family = AF_INET;
      memcpy(s.bytes, b + 12, 4);
    } else {
      s.family = AF_INET6;
      memcpy(s.bytes, b, 8);
    }
  }
  return s;
}

// Whether `a` goes before `b` at the bound: the lower rank, and of one rank
// the one that reached it first (of those waiting for their first message
// the one accepted first).
static bool GoesFirst(const IpcEntry* a, const IpcEntry* b) {
  if (a->neg->rank != b->neg->rank) return a->neg->rank < b->neg->rank;
  if (a->neg->rankMs != b->neg->rankMs) return a->neg->rankMs < b->neg->rankMs;
  return a->handle < b->handle;
}

// Above IPC_NEG_PENDING_MAX negotiations (the new one `now` among them) the
// one that goes, NULL while they are within the bound.  An address holding
// more than IPC_NEG_SHARE gives up one of its own (the one holding the most,
// the new one's on a tie).  Otherwise it is taken from the addresses that
// hold more than the new one's, or, when none does, from those that hold as
// many: a connection never goes for a newcomer of an address that holds
// more than its own, so a holder that opens again every connection it
// loses, from however few or many addresses, pushes out only its own or
// those of addresses holding as many.  Of those, the first by GoesFirst.
static IpcEntry* OneToDrop(IpcInstance* inst, IpcEntry* now) {
  struct Pending {
    IpcEntry* entry;
    Source source;
    size_t held;  // connections in negotiation from its address
  };
  std::vector<Pending> pending;
  LinkIter it;
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    IpcEntry* e = static_cast<IpcEntry*>(it.payload);
    if (e != nullptr && e->owner == inst && e->neg != nullptr) pending.push_back({e, SourceOf(e), 0});
  }
  if ((int)pending.size() <= IPC_NEG_PENDING_MAX) return nullptr;
  for (Pending& p : pending) {
    size_t n = 0;
    for (const Pending& o : pending) n += o.source == p.source ? 1 : 0;
    p.held = n;
  }
  const Source mine = SourceOf(now);
  Source heavy = mine;
  size_t most = 0;
  size_t mineHeld = 0;
  for (const Pending& p : pending) {
    if (p.source == mine) mineHeld = p.held;
    if (p.held > most || (p.held == most && p.source == mine)) {
      most = p.held;
      heavy = p.source;
    }
  }
  const size_t least = most > mineHeld ? mineHeld + 1 : mineHeld;
  IpcEntry* drop = nullptr;
  for (const Pending& p : pending) {
    if (most > IPC_NEG_SHARE ? !(p.source == heavy) : p.held < least) continue;
    if (drop == nullptr || GoesFirst(p.entry, drop)) drop = p.entry;
  }
  return drop;
}

// The first step of *handle has run and left it in negotiation: the bound
// applies.  IPC_NEG_MORE when it stays (another may have gone),
// IPC_NEG_DROPPED when it went itself.
static int Bound(int* handle) {
  IpcEntry* e = EntryOf(*handle);
  if (e == nullptr || e->neg == nullptr) return IPC_NEG_MORE;
  IpcInstance* inst = e->owner;
  e->neg->bounded = 1;
  if (inst == nullptr) return IPC_NEG_MORE;
  IpcEntry* drop = OneToDrop(inst, e);
  if (drop == nullptr) return IPC_NEG_MORE;
  DbgPlain(60, "[%s] %d connections in negotiation: handle %d (%s, rank %d) dropped", kName, IPC_NEG_PENDING_MAX,
           drop->handle, drop->connectionIP, drop->neg->rank);
  const bool self = drop == e;
  IpcCloseConnection(drop->handle);
  if (!self) return IPC_NEG_MORE;
  *handle = -1;
  return IPC_NEG_DROPPED;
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
  IpcNegState* st = static_cast<IpcNegState*>(safe_calloc(1, sizeof(IpcNegState), rcsid, __LINE__));
  st->flags = flags;
  st->interest = IPW_POLL_READ;
  st->inst = inst;
  st->rank = kWaiting;
  st->rankMs = CmnMonoMs();
  st->deadlineMs = st->rankMs + (int64_t)limit * 1000;
  e->neg = st;
  return IPC_NEG_MORE;
}

// One step as IpcNegStep describes it, without the bound.
static int Step(int* handle, IpcEntry* e, IpcNegState* st, IpcProtocolInfo* own) {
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
    case FirstRead::kRefused:
      return FailedOpen(e);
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

int IpcNegStep(int* handle, IpcProtocolInfo* own) {
  IpcEntry* e = IpcLookupEntry(*handle, kName);
  if (e == nullptr) return IPC_NEG_FAILED;
  IpcNegState* st = e->neg;
  if (st == nullptr) return IPC_NEG_DONE;
  const bool first = st->bounded == 0;
  const int r = Step(handle, e, st, own);
  if (r != IPC_NEG_MORE || !first) return r;
  return Bound(handle);
}

int IpcNegotiateNow(int* handle, IpcProtocolInfo* own, int flags, int timeout) {
  int r = IpcNegStart(handle, flags, timeout);
  if (r == IPC_NEG_MORE) r = IpcNegStep(handle, own);
  if (r == IPC_NEG_DROPPED) return IPC_NEG_FAILED;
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
