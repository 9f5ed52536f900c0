// Event waits.  Every wait of a context builds its poll set in the context's
// one poll array (IpcInstance::pollHolder), registering the entries' poll
// variables afresh each round (slot 0 until registered), so a variable
// answers only for the round that registered it.
//
// Order of service in the blocking wait: on every second wake-up that found
// something (fairToggle 0 before the flip) the priority list first; then the
// connections in negotiation whose step is due; then a new connection; then
// every other handle once in table order starting after the one served last
// (lastIncoming), which so comes last.  After a wake-up that served a new
// connection or a negotiation's step (trafficDue) the other handles come
// before the negotiations and the accept.  A handle that is "not ready yet"
// (-2 from IpcEntryIsSignalled) keeps the wait going with the time that is
// left.
#include "ipc/ipcwait.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaccept.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcfsm.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcnegstep.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcint.h"
#include "ipc/secsession.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcwait.cpp#1 $";

// ---- Events -------------------------------------------------------------------------

const char* IpcEventName(int event) {
  switch (event) {
    case IPC_NO_EVENT:
      return "IPC_NO_EVENT";
    case IPC_READ_EVENT:
      return "IPC_READ_EVENT";
    case IPC_WRITE_EVENT:
      return "IPC_WRITE_EVENT";
    case IPC_READ_OK_EVENT:
      return "IPC_READ_OK_EVENT";
    case IPC_WRITE_OK_EVENT:
      return "IPC_WRITE_OK_EVENT";
    case IPC_CONNECT_EVENT:
      return "IPC_CONNECT_EVENT";
    case IPC_CLOSE_EVENT:
      return "IPC_CLOSE_EVENT";
    case IPC_RECONNECT_EVENT:
      return "IPC_RECONNECT_EVENT";
    case IPC_ERROR_EVENT:
      return "IPC_ERROR_EVENT";
    case IPC_TIMEOUT:
      return "IPC_TIMEOUT";
    default:
      return StrFromIntRing(event);
  }
}

void IpcEntrySetEvent(IpcEntry* entry, int event) {
  if (entry == nullptr) return;
  IpcEntryNoteEvent(entry, event);
  if (DbgIsLevelOn(112)) DbgPlain(112, "[%s] handle:%d event:%s", "IpcSetEvent", entry->handle, IpcEventName(event));
}

// ---- Helpers ------------------------------------------------------------------------

static bool HasDescriptors(const IpcEntry* e) {
  return e->type == IPC_TYPE_TCP || e->type == IPC_TYPE_PIPE || e->type == 3;
}

// A time-out in seconds as poll's milliseconds (negative: without limit).
static int ToMs(int seconds) {
  if (seconds < 0) return -1;
  return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

static IpcEntry* EntryAt(IpcInstance* inst, int handle) {
  void** place = IpcTablePlace(inst, handle);
  return place != nullptr ? static_cast<IpcEntry*>(*place) : nullptr;
}

// A list of handles kept in the wait's own frame: the usual few fit on the
// stack, a larger table goes to the heap.  Every wait has lists of its own,
// so a callback that waits again leaves the caller's walk alone.
struct HandleList {
  static const int kRoom = 64;
  int room[kRoom];
  int count = 0;
  bool onHeap = false;
  std::vector<int> heap;  // all of them once they do not fit

  void Clear() {
    count = 0;
    onHeap = false;
    heap.clear();
  }
  void Add(int handle) {
    if (!onHeap && count < kRoom) {
      room[count++] = handle;
      return;
    }
    if (!onHeap) {
      heap.assign(room, room + count);
      onHeap = true;
    }
    heap.push_back(handle);
  }
  int* Data() { return onHeap ? heap.data() : room; }
  int Size() const { return onHeap ? (int)heap.size() : count; }
  const int* begin() const { return onHeap ? heap.data() : room; }
  const int* end() const { return onHeap ? heap.data() + heap.size() : room + count; }
};

// The element after `index` in the list's order (the head after 0), 0 at
// the end.
static int NextInList(const link_t* list, int index) {
  if (index == 0) return list->head;
  const LinkElem* e = IpcLinkElem(list, index);
  return e != nullptr ? e->next : 0;
}

// The handles of the table in table order.  The walks look each one up
// again when they come to it, so a callback that closes a handle cannot
// leave them with a freed entry.
static void TableOrder(IpcInstance* inst, HandleList* out) {
  out->Clear();
  const link_t* table = &inst->IpcHandleTable;
  for (int index = table->head; index > 0; index = NextInList(table, index)) {
    if (IpcLinkElem(table, index) == nullptr) break;
    out->Add(index);
  }
}

// The round-robin order: table order starting after lastIncoming (at the
// head when it names no entry), lastIncoming itself last.
static void RoundRobin(IpcInstance* inst, HandleList* out) {
  if (EntryAt(inst, inst->lastIncoming) == nullptr) inst->lastIncoming = 0;
  const int last = inst->lastIncoming;
  if (last == 0) {
    TableOrder(inst, out);
    return;
  }
  // lastIncoming names a live element, so it is on the list: the handles
  // after it, then those from the head up to it.
  out->Clear();
  const link_t* table = &inst->IpcHandleTable;
  for (int index = NextInList(table, last); index > 0; index = NextInList(table, index)) {
    if (IpcLinkElem(table, index) == nullptr) break;
    out->Add(index);
  }
  for (int index = table->head; index > 0; index = NextInList(table, index)) {
    if (IpcLinkElem(table, index) == nullptr) break;
    out->Add(index);
    if (index == last) break;
  }
}

// RoundRobin on a list that still holds the table order, because nothing
// that could change the table ran since it was made: rotated in place.
static void RotateAfterLast(IpcInstance* inst, HandleList* order) {
  if (EntryAt(inst, inst->lastIncoming) == nullptr) inst->lastIncoming = 0;
  int* first = order->Data();
  int* end = first + order->Size();
  int* at = std::find(first, end, inst->lastIncoming);
  if (at != end) std::rotate(first, at + 1, end);
}

static int Signalled(IpcInstance* inst, IpcEntry* entry) {
  inst->lastIncoming = entry->handle;
  IpcEntrySetEvent(entry, IPC_READ_EVENT);
  return 1;
}

static int WaitOut(const char* name, int rc, int line) {
  DbgFcnOut(rcsid, line, name, 112, "(int) %d", rc);
  return rc;
}

// A wake-up returns `handle`: a new connection or a negotiation's step
// (`incoming`), after which the next wake-up serves the other handles
// first, or another handle's event.
static int Served(IpcInstance* inst, bool incoming, const char* name, int handle, int line) {
  inst->trafficDue = incoming ? 1 : 0;
  return WaitOut(name, handle, line);
}

// The poll failed: 3015 with the system error, last event -1.
static int PollFailed(IpcInstance* inst, const char* name, int line) {
  int err = errno;
  ErhMark(IPC_ERR_POLL, err, name, ERH_SEV_CRITICAL, rcsid, line);
  inst->lastEvent = IPC_ERROR_EVENT;
  return WaitOut(name, -1, line);
}

static int TimedOut(IpcInstance* inst, const char* name, int line) {
  inst->lastEvent = IPC_TIMEOUT;
  return WaitOut(name, -1, line);
}

// A wake-up found nothing to serve: 3036, last event and handle -1.
static int FoundNothing(IpcInstance* inst, const char* name, int line) {
  ErhMark(IPC_ERR_NOTHING, 0, name, ERH_SEV_CRITICAL, rcsid, line);
  inst->lastEvent = IPC_ERROR_EVENT;
  inst->lastHandle = -1;
  return WaitOut(name, -1, line);
}

// ---- Readiness of one entry ---------------------------------------------------------

// A new connection in negotiation (ipcnegstep.h) whose socket is ready for
// the next step, or whose deadline has come: returned with
// IPC_CONNECT_EVENT, for the negotiating wait to step it.
static bool NegotiationReady(IpcEntry* entry, IpcPollSet* set) {
  const int interest = IpcNegInterest(entry);
  IpcPollVar* var = interest == IPW_POLL_WRITE ? &entry->pollWriteFd : &entry->pollReadFd;
  return IpcNegDue(entry) || ipw_poll_isset(set, var, interest) != 0;
}

int IpcEntryIsSignalled(IpcInstance* inst, IpcEntry* entry, IpcPollSet* set) {
  // Another context's entry is left untouched.
  if (entry == nullptr || entry->owner != inst || !HasDescriptors(entry)) return 0;
  entry->pollReadFd.fd = IpcEntryReadFd(entry);
  if ((entry->entryFlags & IPC_EFLAG_NOWAIT) != 0 || (entry->reconFlags & IPC_RECON_ERROR) != 0) return 0;
  if (entry->neg != nullptr) {
    if (!NegotiationReady(entry, set)) return 0;
    inst->lastIncoming = entry->handle;
    IpcEntrySetEvent(entry, IPC_CONNECT_EVENT);
    return 1;
  }
  if (IpcEntryHoldsFrame(entry) || IpcEntryAhead(entry) > 0) return Signalled(inst, entry);
  const bool reconnect = (entry->reconFlags & IPC_RECON_ENABLED) != 0;
  if (!(reconnect && entry->tlsPending != 0) && ipw_poll_isset(set, &entry->pollReadFd, IPW_POLL_READ) == 0) {
    return 0;
  }
  // A reconnect-enabled handle reads ahead here without blocking, so that
  // transport control frames (acknowledgements, metadata) are consumed
  // instead of waking the caller.
  if (reconnect && IpcReconReadAhead(entry) != 1) return -2;
  return Signalled(inst, entry);
}

// ---- Blocking wait over all handles ----------------------------------------------------

// Registers a new connection in negotiation for what its next step waits
// for, and keeps the earliest deadline of them in *negDue (CmnMonoMs, 0
// none).  True when its deadline has come: it is ready without poll.
static bool AddNegotiation(IpcEntry* e, IpcPollSet* set, int64_t* negDue) {
  const int interest = IpcNegInterest(e);
  if (interest == IPW_POLL_WRITE) {
    e->pollWriteFd.fd = IpcEntryWriteFd(e);
    ipw_poll_add(set, &e->pollWriteFd, IPW_POLL_WRITE);
  } else {
    e->pollReadFd.fd = IpcEntryReadFd(e);
    ipw_poll_add(set, &e->pollReadFd, IPW_POLL_READ);
  }
  const int64_t due = IpcNegDeadlineMs(e);
  if (*negDue == 0 || due < *negDue) *negDue = due;
  return IpcNegDue(e);
}

// The poll's time-out in milliseconds (`ms`, negative: without limit)
// shortened to the earliest negotiation deadline `negDue` (0 none); *capped
// says whether that deadline set it.
static int CapForNegotiation(int ms, int64_t negDue, bool* capped) {
  *capped = false;
  if (negDue == 0) return ms;
  int64_t until = negDue - CmnMonoMs();
  if (until < 0) until = 0;
  if (ms >= 0 && ms <= until) return ms;
  *capped = true;
  return until > INT_MAX ? INT_MAX : (int)until;
}

// Registers what the blocking wait watches.  Returns the handle of a passive
// reconnect handle whose time ran out (event IPC_ERROR_EVENT), else 0;
// *ready and *timeout say that something is ready without poll.
static int BuildBlockingSet(IpcInstance* inst, IpcPollSet* set, bool hasDeadline, time_t deadline, bool* ready,
                            int* timeout, bool* ahead, HandleList* order, int64_t* negDue) {
  const char* name = "IpcWaitForIpcEventTCPIP";
  const uint8_t passiveDown = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR;
  TableOrder(inst, order);
  for (int handle : *order) {
    IpcEntry* e = EntryAt(inst, handle);
    if (e == nullptr) continue;
    if (e->owner != inst) {
      DbgPlain(260, "[%s] skip handle %d", name, handle);
      continue;
    }
    if ((e->reconFlags & passiveDown) == passiveDown && hasDeadline &&
        deadline - (time_t)e->reconErrorTime > (time_t)e->reconTimeout) {
      DbgPlain(60, "[%s] handle:%d reconnect timeout expired. etime:%d, timeout:%d, endtime:%d", name, handle,
               e->reconErrorTime, e->reconTimeout, (int)deadline);
      IpcEntrySetEvent(e, IPC_ERROR_EVENT);
      return handle;
    }
    e->pollReadFd.slot = 0;
    e->pollWriteFd.slot = 0;
    if ((e->entryFlags & IPC_EFLAG_NOWAIT) != 0 || (e->reconFlags & IPC_RECON_ERROR) != 0) {
      DbgPlain(260, "[%s] skip handle %d", name, handle);
      continue;
    }
    if (e->neg != nullptr && HasDescriptors(e)) {
      if (AddNegotiation(e, set, negDue)) {
        *ready = true;
        *timeout = 0;
      }
      continue;
    }
    if (IpcEntryHoldsFrame(e)) {
      *ready = true;
      *timeout = 0;
    }
    if (IpcEntryAhead(e) > 0) {
      *ready = true;
      *ahead = true;
    }
    if (!HasDescriptors(e)) continue;
    e->pollReadFd.fd = IpcEntryReadFd(e);
    ipw_poll_add(set, &e->pollReadFd, IPW_POLL_READ);
    if ((e->reconFlags & IPC_RECON_ENABLED) != 0) {
      e->tlsPending = 0;
      if (IpcEntryTlsPending(e) > 0) {
        e->tlsPending = 1;
        *ready = true;
        *timeout = 0;
      }
    }
  }
  inst->pollListen4 = {inst->listenSock4, 0};
  inst->pollListen6 = {inst->listenSock6, 0};
  if (inst->acceptPaused == 0) {
    ipw_poll_add(set, &inst->pollListen4, IPW_POLL_READ);
    ipw_poll_add(set, &inst->pollListen6, IPW_POLL_READ);
  }
  return 0;
}

// Which handles a walk looks at: all, the new connections in negotiation
// only, or the others only.
enum class Kind { kAll, kNegotiations, kOthers };

static bool OfKind(const IpcEntry* e, Kind kind) {
  if (kind == Kind::kAll) return true;
  return (e->neg != nullptr) == (kind == Kind::kNegotiations);
}

// The first handle of `handles` of `kind` whose entry is signalled, 0 for
// none; *pending is set when one said "not yet".
static int FirstSignalled(IpcInstance* inst, IpcPollSet* set, const HandleList& handles, bool* pending,
                          Kind kind = Kind::kAll) {
  for (int handle : handles) {
    IpcEntry* e = EntryAt(inst, handle);
    if (e == nullptr || !OfKind(e, kind)) continue;
    int r = IpcEntryIsSignalled(inst, e, set);
    if (r == 1) return handle;
    if (r == -2) *pending = true;
  }
  return 0;
}

// A new connection on a readable listen socket, 0 when none was accepted.
// *tried is set when an accept was made.
static int AcceptBlocking(IpcInstance* inst, IpcPollSet* set, IpcPollVar* var, int sock, const char* family,
                          bool* tried) {
  if (ipw_poll_isset(set, var, IPW_POLL_READ) == 0) return 0;
  *tried = true;
  DbgPlain(60, "[%s] new connection on %s socket", "IpcWaitForIpcEventTCPIP", family);
  int handle = IpcNewConnection(inst, sock);
  return handle > 0 ? handle : 0;
}

int IpcWaitForIpcEventTCPIP(int timeout) {
  const char* name = "IpcWaitForIpcEventTCPIP";
  IpcInstance* inst = IpcGetInstance(name);
  if (inst == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, name, 112, "timeout: %ds", timeout);
  const bool hasDeadline = timeout >= 0;
  const time_t deadline = hasDeadline ? CmnTime() + timeout : 0;
  int roundTimeout = timeout;
  HandleList order;
  HandleList priority;
  for (;;) {
    IpcPollSet set = {nullptr, 0};
    bool ready = false;
    bool ahead = false;
    int pollTimeout = roundTimeout;
    int64_t negDue = 0;
    int expired = BuildBlockingSet(inst, &set, hasDeadline, deadline, &ready, &pollTimeout, &ahead, &order, &negDue);
    if (expired != 0) return WaitOut(name, expired, __LINE__);
    int rc = 0;
    bool capped = false;
    // Bytes a pipe read ahead answer without a poll: the round takes them
    // (and nothing else), and once they are used up the next round polls.
    if (set.count > 0 && !ahead) {
      rc = IpcSelect(&set, CapForNegotiation(ToMs(pollTimeout), negDue, &capped));
      if (rc < 0) return PollFailed(inst, name, __LINE__);
    }
    if (rc == 0 && !ready) {
      if (!capped) return TimedOut(inst, name, __LINE__);
      // Woken for a negotiation's deadline: when it has come, the walks
      // below find that connection; a wake-up a little early polls again
      // within the caller's time.
      if (CmnMonoMs() < negDue) {
        if (hasDeadline) {
          roundTimeout = (int)(deadline - CmnTime());
          if (roundTimeout < 0) return TimedOut(inst, name, __LINE__);
        }
        continue;
      }
    }

    bool pending = false;
    // Whether something ran since `order` was made that may have changed
    // the table (a reconnect read-ahead of the priority walk, an accept).
    bool touched = false;
    const int before = inst->fairToggle;
    inst->fairToggle = before == 0 ? 1 : 0;
    if (before == 0) {
      priority.Clear();
      const link_t* list = &inst->priorityList;
      for (int index = list->head; index > 0; index = NextInList(list, index)) {
        const LinkElem* e = IpcLinkElem(list, index);
        if (e == nullptr) break;
        priority.Add(*reinterpret_cast<const int32_t*>(e + 1));
      }
      touched = priority.Size() > 0;
      int handle = FirstSignalled(inst, &set, priority, &pending);
      if (handle != 0) return WaitOut(name, handle, __LINE__);
    }
    if (touched) {
      RoundRobin(inst, &order);
    } else {
      RotateAfterLast(inst, &order);
    }
    touched = false;
    // New connections in negotiation whose step is due go before the next
    // accept, so that a client whose bytes came is served ahead of any
    // number of connections behind it.  A wake-up after one that served a
    // new connection or such a step serves the other handles first, so
    // that no flood of connections holds the application's traffic.
    const bool othersFirst = inst->trafficDue != 0;
    if (othersFirst) {
      int handle = FirstSignalled(inst, &set, order, &pending, Kind::kOthers);
      if (handle != 0) return Served(inst, false, name, handle, __LINE__);
    }
    int handle = FirstSignalled(inst, &set, order, &pending, Kind::kNegotiations);
    if (handle != 0) return Served(inst, true, name, handle, __LINE__);
    if (inst->acceptPaused == 0) {
      handle = AcceptBlocking(inst, &set, &inst->pollListen4, inst->listenSock4, "IPv4", &touched);
      if (handle == 0) handle = AcceptBlocking(inst, &set, &inst->pollListen6, inst->listenSock6, "IPv6", &touched);
      if (handle != 0) return Served(inst, true, name, handle, __LINE__);
    }
    if (!othersFirst) {
      if (touched) RoundRobin(inst, &order);
      handle = FirstSignalled(inst, &set, order, &pending, Kind::kOthers);
      if (handle != 0) return Served(inst, false, name, handle, __LINE__);
    }
    if (!pending) return FoundNothing(inst, name, __LINE__);
    if (hasDeadline) {
      roundTimeout = (int)(deadline - CmnTime());
      if (roundTimeout < 0) return TimedOut(inst, name, __LINE__);
    }
  }
}

// ---- Wait on one handle -------------------------------------------------------------

int IpcWaitForIpcEventOnHandle(int handle, int timeout, int interest) {
  const char* name = "IpcWaitForIpcEventOnHandle";
  IpcEntry* e = IpcLookupEntry(handle, name);
  if (e == nullptr) return -1;
  IpcInstance* inst = e->owner;
  DbgFcnIn(rcsid, __LINE__, name, 112, "handle:%d; timeout:%d", handle, timeout);
  // Read-ahead answers a wait for reading only: a wait for room to write
  // (the flush) would otherwise be told "message" for ever.
  if ((interest & IPW_POLL_READ) != 0 && (IpcEntryHoldsFrame(e) || IpcEntryAhead(e) > 0)) {
    Signalled(inst, e);
    return WaitOut(name, handle, __LINE__);
  }
  const bool hasDeadline = timeout >= 0;
  const time_t deadline = hasDeadline ? CmnTime() + timeout : 0;
  int roundTimeout = timeout;
  for (;;) {
    IpcPollSet set = {nullptr, 0};
    e->pollReadFd = {IpcEntryReadFd(e), 0};
    e->pollWriteFd = {IpcEntryWriteFd(e), 0};
    if ((interest & IPW_POLL_READ) != 0) ipw_poll_add(&set, &e->pollReadFd, IPW_POLL_READ);
    if ((interest & IPW_POLL_WRITE) != 0) ipw_poll_add(&set, &e->pollWriteFd, IPW_POLL_WRITE);
    // Nothing to wait on (a shared-memory handle, no interest): a poll
    // without descriptors would only sleep, or never end.
    if (set.count == 0) return TimedOut(inst, name, __LINE__);
    int rc = IpcSelect(&set, ToMs(roundTimeout));
    if (rc < 0) return PollFailed(inst, name, __LINE__);
    if (rc == 0) return TimedOut(inst, name, __LINE__);
    if ((interest & IPW_POLL_WRITE) != 0 && ipw_poll_isset(&set, &e->pollWriteFd, IPW_POLL_WRITE) != 0) {
      inst->lastIncoming = handle;
      IpcEntrySetEvent(e, IPC_WRITE_EVENT);
      return WaitOut(name, 0, __LINE__);
    }
    int r = IpcEntryIsSignalled(inst, e, &set);
    if (r == 1) return WaitOut(name, handle, __LINE__);
    if (r == 0) return FoundNothing(inst, name, __LINE__);
    if (hasDeadline) {
      roundTimeout = (int)(deadline - CmnTime());
      if (roundTimeout < 0) return TimedOut(inst, name, __LINE__);
    }
  }
}

int IpcWaitForReadOnHandle(int handle, int timeout) {
  return IpcWaitForIpcEventOnHandle(handle, timeout, IPW_POLL_READ);
}

// ---- Wait driving the asynchronous machines -----------------------------------------

// Registers what the asynchronous wait watches.  Returns a cache-source
// handle that holds read-ahead (event IPC_READ_EVENT), else 0.
static int BuildAsyncSet(IpcInstance* inst, IpcPollSet* set, bool* ready, int* timeoutMs, bool* cacheSources,
                         bool* ahead, HandleList* order, bool listen, int64_t* negDue) {
  TableOrder(inst, order);
  for (int handle : *order) {
    IpcEntry* e = EntryAt(inst, handle);
    // Another context's entry is driven by that context only.
    if (e == nullptr || e->owner != inst || !HasDescriptors(e)) continue;
    e->pollReadFd = {IpcEntryReadFd(e), 0};
    e->pollWriteFd = {IpcEntryWriteFd(e), 0};
    if (e->neg != nullptr) {
      if (AddNegotiation(e, set, negDue)) {
        *ready = true;
        *timeoutMs = 0;
      }
      continue;
    }
    if (e->cacheOps != nullptr) {
      if (IpcEntryHoldsFrame(e)) {
        Signalled(inst, e);
        return handle;
      }
      *cacheSources = true;
    }
    e->tlsPending = 0;
    if (e->recvRoom > 0 || e->cacheOps != nullptr) {
      ipw_poll_add(set, &e->pollReadFd, IPW_POLL_READ);
      if (IpcEntryTlsPending(e) > 0) {
        e->tlsPending = 1;
        *ready = true;
        *timeoutMs = 0;
      }
      if (e->recvRoom > 0 && IpcEntryAhead(e) > 0) {
        *ready = true;
        *ahead = true;
      }
    }
    if (e->sendState != 0 && e->sendBodyLeft > 0) ipw_poll_add(set, &e->pollWriteFd, IPW_POLL_WRITE);
  }
  inst->pollListen4 = {inst->listenSock4, 0};
  inst->pollListen6 = {inst->listenSock6, 0};
  if (listen) {
    ipw_poll_add(set, &inst->pollListen4, IPW_POLL_READ);
    ipw_poll_add(set, &inst->pollListen6, IPW_POLL_READ);
  }
  return 0;
}

// Runs the send machine of a writable entry.  Returns the machine's result
// when the wait ends with it, 0 when the wait goes on.
static int DriveSend(IpcEntry* e) {
  DbgPlain(260, "[%s] calling IpcSendAsyncCallBack(%d)", "IpcWaitForAsyncIpcEventTCPIP", e->handle);
  int r = IpcSendAsyncCallBack(e);
  if (r == -2) return 0;
  if (r == -1) return -1;
  return e->cacheOps == nullptr ? r : 0;
}

// Runs the machines of the ready handles of `order` (new connections in
// negotiation left out): with cache sources first the send machine of each
// writable handle, then the receive machine of each readable one (or a
// cache source reported with IPC_READ_EVENT), and the send machine of a
// writable one without cache sources.  True when one ended the wait with
// *result.
static bool RunMachines(IpcInstance* inst, IpcPollSet* set, const HandleList& order, bool cacheSources, int* result) {
  const char* name = "IpcWaitForAsyncIpcEventTCPIP";
  if (cacheSources) {
    for (int handle : order) {
      IpcEntry* e = EntryAt(inst, handle);
      if (e == nullptr || e->owner != inst || e->neg != nullptr) continue;
      if (ipw_poll_isset(set, &e->pollWriteFd, IPW_POLL_WRITE) == 0) continue;
      int r = DriveSend(e);
      if (r != 0) {
        *result = r;
        return true;
      }
    }
  }
  for (int handle : order) {
    IpcEntry* e = EntryAt(inst, handle);
    if (e == nullptr || e->owner != inst || e->neg != nullptr) continue;
    if (ipw_poll_isset(set, &e->pollReadFd, IPW_POLL_READ) != 0 || e->tlsPending != 0 ||
        (e->recvRoom > 0 && IpcEntryAhead(e) > 0)) {
      if (e->cacheOps != nullptr) {
        Signalled(inst, e);
        *result = handle;
        return true;
      }
      DbgPlain(260, "[%s] calling IpcReceiveAsyncCallBack(%d)", name, handle);
      int r = IpcReceiveAsyncCallBack(e);
      if (r != -2) {
        *result = r;
        return true;
      }
    } else if (!cacheSources && ipw_poll_isset(set, &e->pollWriteFd, IPW_POLL_WRITE) != 0) {
      int r = DriveSend(e);
      if (r != 0) {
        *result = r;
        return true;
      }
    }
  }
  return false;
}

int IpcWaitForAsyncIpcEventTCPIP(int timeout) {
  const char* name = "IpcWaitForAsyncIpcEventTCPIP";
  IpcInstance* inst = IpcGetInstance(name);
  if (inst == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, name, 112, "timeout: %ds", timeout);
  const bool hasDeadline = timeout >= 0;
  const int64_t deadlineMs = hasDeadline ? CmnMonoMs() + (int64_t)timeout * 1000 : 0;
  int roundMs = ToMs(timeout);
  HandleList order;
  // After a failed accept the listen sockets stay readable: watched again,
  // they would wake every round at once and the wait would spin.  They are
  // left out for the rest of this call.
  bool listen = true;
  for (;;) {
    IpcPollSet set = {nullptr, 0};
    bool ready = false;
    bool cacheSources = false;
    bool ahead = false;
    int pollMs = roundMs;
    int64_t negDue = 0;
    int held = BuildAsyncSet(inst, &set, &ready, &pollMs, &cacheSources, &ahead, &order, listen, &negDue);
    if (held != 0) return WaitOut(name, held, __LINE__);
    // With nothing registered this sleeps the time-out: the relay children
    // call it in a loop and must not spin.  Bytes a pipe read ahead answer
    // without a poll: the round runs their receive machines (and nothing
    // else); once they are used up the next round polls.
    bool capped = false;
    int rc = ahead ? 0 : IpcSelect(&set, CapForNegotiation(pollMs, negDue, &capped));
    if (rc < 0) return PollFailed(inst, name, __LINE__);
    if (rc == 0 && !ready) {
      if (!capped) return TimedOut(inst, name, __LINE__);
      // Woken for a negotiation's deadline (see the blocking wait).
      if (CmnMonoMs() < negDue) {
        if (hasDeadline) {
          int64_t left = deadlineMs - CmnMonoMs();
          if (left <= 0) return TimedOut(inst, name, __LINE__);
          roundMs = left > INT_MAX ? INT_MAX : (int)left;
        }
        continue;
      }
    }

    // No accept ran since the set was built: `order` is the table order.
    RotateAfterLast(inst, &order);
    // The order of service of the blocking wait: after a wake-up that
    // served a new connection or a negotiation's step the machines first;
    // new connections in negotiation before the next accept.
    const bool othersFirst = inst->trafficDue != 0;
    int result = 0;
    if (othersFirst && RunMachines(inst, &set, order, cacheSources, &result)) {
      return Served(inst, false, name, result, __LINE__);
    }
    for (int handle : order) {
      IpcEntry* e = EntryAt(inst, handle);
      if (e == nullptr || e->owner != inst || e->neg == nullptr) continue;
      if (!HasDescriptors(e) || !NegotiationReady(e, &set)) continue;
      inst->lastIncoming = handle;
      IpcEntrySetEvent(e, IPC_CONNECT_EVENT);
      return Served(inst, true, name, handle, __LINE__);
    }
    bool acceptFailed = false;
    if (listen && ipw_poll_isset(&set, &inst->pollListen4, IPW_POLL_READ) != 0) {
      int handle = IpcAcceptAsyncCallBack(inst->listenSock4);
      if (handle > 0) return Served(inst, true, name, handle, __LINE__);
      acceptFailed = true;
    }
    if (listen && !acceptFailed && ipw_poll_isset(&set, &inst->pollListen6, IPW_POLL_READ) != 0) {
      int handle = IpcAcceptAsyncCallBack(inst->listenSock6);
      if (handle > 0) return Served(inst, true, name, handle, __LINE__);
      acceptFailed = true;
    }
    if (acceptFailed) listen = false;
    // After a failed accept the table may have changed: the machines run
    // in the next round.
    if (!othersFirst && !acceptFailed && RunMachines(inst, &set, order, cacheSources, &result)) {
      return Served(inst, false, name, result, __LINE__);
    }
    // Every machine gave way: go on within the caller's deadline.
    if (hasDeadline) {
      int64_t left = deadlineMs - CmnMonoMs();
      if (left <= 0) return TimedOut(inst, name, __LINE__);
      roundMs = left > INT_MAX ? INT_MAX : (int)left;
    }
  }
}

// ---- Validated waits ----------------------------------------------------------------

// Puts the caller's error record back when it held an error.
static void RestoreError(const ErhPtd& saved) {
  if (saved.code != 0) *ErhGetErrorPtr() = saved;
}

int IpcValidateConnection(int timeout, IpcWaitFn wait) {
  const char* name = "IpcValidateConnection";
  if (wait == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, name, 112, "timeout:%d", timeout);
  // The caller's error record as a whole; the probes below clear errors.
  const ErhPtd saved = *ErhGetErrorPtr();
  ErhClear(rcsid, __LINE__);
  const time_t deadline = CmnTime() + (timeout > 0 ? timeout : 0);
  for (;;) {
    int left = timeout <= 0 ? timeout : (int)(deadline - CmnTime());
    int rc = wait(left);
    IpcInstance* inst = IpcPeekInstance();
    if (rc <= 0 || inst == nullptr || inst->lastEvent != IPC_CONNECT_EVENT) {
      // A wait that marked nothing of its own leaves the caller's error.
      if (ErhGetError() == 0) RestoreError(saved);
      return WaitOut(name, rc, __LINE__);
    }
    ErhClear(rcsid, __LINE__);
    if (ipc_IsOpen(rc) != 0) {
      ErhClear(rcsid, __LINE__);
      RestoreError(saved);
      return WaitOut(name, rc, __LINE__);
    }
    const char* ip = IpcGetConnectionIP(rc);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] New connection closed without send - possible portscan probe from IP: %s to %s:%u.", name,
               ip != nullptr ? ip : "", cmnGlobal != nullptr ? cmnGlobal->hostName : "",
               (unsigned)(inst->listenPort & IPC_PORT_MASK));
    IpcCloseConnection(rc);
    ErhClear(rcsid, __LINE__);
    if (timeout == 0 || (timeout > 0 && deadline - CmnTime() <= 0)) break;
  }
  ErhClear(rcsid, __LINE__);
  RestoreError(saved);
  IpcInstance* inst = IpcPeekInstance();
  if (inst != nullptr) inst->lastEvent = IPC_TIMEOUT;
  return WaitOut(name, -1, __LINE__);
}

int IpcWaitForIpcEventValidated(int timeout) { return IpcValidateConnection(timeout, IpcWaitForIpcEventTCPIP); }

int IpcWaitForAsyncIpcEventValidated(int timeout) {
  return IpcValidateConnection(timeout, IpcWaitForAsyncIpcEventTCPIP);
}
