// Handle table: numbering, lookup and moving entries.  The table is a link_t
// in pointer mode; an element's index is the handle, its payload the entry.
// Invariant: a live element holds an entry whose `handle` is the element's
// index (an entry may be owned by another instance after it was attached
// there).
#include "ipc/ipchandle.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>

#include "cmn/container/cmnbuffer.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipwrap.h"

// Hands out handle numbers and turns them back into entries, checking ownership on the way. A new
// number comes from link_insert on the instance's table and is copied into the entry, so number
// and position agree. Lookups reach the element through IpcTablePlace and answer only when the
// entry's owner is the calling context's instance. Detaching clears the owner and, on request,
// frees the number, after which another context can attach the same entry to its own table. The
// limit on live entries is cached in a process-wide static, while each table belongs to its
// instance.
static const char rcsid[] = "$Id: /src/lib/ipc/ipchandle.cpp#1 $";

#define IPC_DEFAULT_HANDLE_LIMIT 65536

static int handleLimit = -1;  // -1: not read yet

int IpcHandleLimit(void) {
  if (handleLimit < 0) {
    struct rlimit lim;
    if (os_getrlimit(RLIMIT_NOFILE, &lim, "RLIMIT_NOFILE") != 0 || lim.rlim_cur == RLIM_INFINITY) {
      handleLimit = IPC_DEFAULT_HANDLE_LIMIT;
    } else {
      // A plain cast of a larger value could turn negative, which would read as "not read yet" and
      // put the limit below every count.
      handleLimit = lim.rlim_cur > (rlim_t)INT_MAX ? INT_MAX : (int)lim.rlim_cur;
    }
  }
  return handleLimit;
}

void IpcHandleLimitReset(void) { handleLimit = -1; }

// Judges by the owner field alone, without searching the table: an entry that nobody owns passes
// for whichever instance asks.
int IpcTableHolds(const IpcInstance* inst, const IpcEntry* entry) {
  return entry != nullptr && (entry->owner == nullptr || entry->owner == inst) ? 1 : 0;
}

int IpcTableRemove(IpcInstance* inst, IpcEntry* entry) {
  if (inst == nullptr || entry == nullptr) return 0;
  void** place = IpcTablePlace(inst, entry->handle);
  // The entry may have been attached elsewhere since, so its number can name a different entry in
  // this table; only an element that holds this very entry is removed. The entry itself is not
  // freed.
  if (place == nullptr || *place != entry) return 0;
  link_remove(&inst->IpcHandleTable, entry->handle);
  return 1;
}

IpcEntry* IpcEntryCreate(IpcInstance* inst) {
  if (inst == nullptr) return nullptr;
  int limit = IpcHandleLimit();
  // Tested before anything is allocated: with a limit of 3 and three live entries, the fourth call
  // ends here.
  if (inst->IpcHandleTable.count >= limit) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] IpcHandleTable is full (%d)",
               "IpcEntryCreate", limit);
    ErhMark(IPC_ERR_TABLEFULL, 0, "IpcEntryCreate", ERH_SEV_CRITICAL, rcsid, __LINE__);
    IpcSetEvent(-1, IPC_ERROR_EVENT);
    return nullptr;
  }
  IpcEntry* entry = static_cast<IpcEntry*>(safe_calloc(1, sizeof(IpcEntry), rcsid, __LINE__));
  int handle = link_insert(nullptr, &inst->IpcHandleTable, inst->IpcHandleTable.tail, entry);
  if (handle <= 0) {
    safe_free(entry, rcsid, __LINE__);
    return nullptr;
  }
  entry->owner = inst;
  entry->handle = handle;
  entry->type = IPC_TYPE_NONE;
  entry->isLocal = IPC_LOCAL_UNKNOWN;
  entry->event = IPC_NO_EVENT;
  // The zeroed memory would leave every descriptor at 0, which is a valid one, so each is set to
  // -1 explicitly.
  entry->readSock = -1;
  entry->writeSock = -1;
  entry->pipeA[0] = entry->pipeA[1] = -1;
  entry->pipeB[0] = entry->pipeB[1] = -1;
  entry->pipeReadFd = -1;
  entry->pipeWriteFd = -1;
  entry->plainReadFd = -1;
  entry->plainWriteFd = -1;
  entry->pollReadFd = {-1, 0};
  entry->pollWriteFd = {-1, 0};
  // Both directions share the context's record, which the entry does not own; IpcEntryDetach drops
  // these pointers before the entry moves.
  entry->sendMsg = StrMsgGetPtd();
  entry->recvMsg = entry->sendMsg;
  link_init(&entry->wcache, sizeof(CmnBuffer));
  if (DbgIsLevelOn(66)) {
    DbgPlain(66, "[%s] new IpcHandle=%d (%d, %d)", "IpcEntryCreate", handle, inst->IpcHandleTable.count, limit);
  }
  return entry;
}

int IpcFindEmptyIpcHandle(void) {
  IpcEntry* entry = IpcEntryCreate(IpcGetInstance("IpcFindEmptyIpcHandle"));
  return entry != nullptr ? entry->handle : -1;
}

// IpcGetEntry for all but an own entry of an existing instance.
static __attribute__((noinline)) IpcEntry* GetEntryOther(int handle, int quiet, const char* caller) {
  IpcInstance* inst = IpcGetInstance(caller);
  if (inst == nullptr) return nullptr;
  void** place = IpcTablePlace(inst, handle);
  IpcEntry* entry = place != nullptr ? static_cast<IpcEntry*>(*place) : nullptr;
  if (entry != nullptr) {
    if (entry->owner == inst) return entry;
    DbgPlain(30, "[%s] IpcHandle %d not owned by the calling thread. caller:%p, owner:%p", caller, handle,
             (void*)inst, (void*)entry->owner);
    // Leaves before the error marking even for a loud lookup, so the context's error and last
    // event stay as they were.
    return nullptr;
  }
  if (quiet != 0) return nullptr;
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] IpcHandle %d does not exist", caller,
             handle);
  DbgDumpStack(-2);
  ErhMark(IPC_ERR_NOHANDLE, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
  inst->lastEvent = IPC_ERROR_EVENT;
  inst->lastHandle = handle;
  return nullptr;
}

IpcEntry* IpcGetEntry(int handle, int quiet, const char* caller) {
  // Every handle operation starts here: an own entry is answered at once.
  IpcInstance* inst = IpcCurrentInstance();
  void** place = IpcTablePlace(inst, handle);
  if (place != nullptr && *place != nullptr && static_cast<IpcEntry*>(*place)->owner == inst) {
    return static_cast<IpcEntry*>(*place);
  }
  return GetEntryOther(handle, quiet, caller);
}

IpcEntry* IpcLookupEntry(int handle, const char* caller) { return IpcGetEntry(handle, 0, caller); }

int IpcIsValidHandle(int handle) {
  // Peeking first keeps this silent, because IpcGetEntry marks a missing instance even when quiet.
  if (IpcPeekInstance() == nullptr) return 0;
  return IpcGetEntry(handle, 1, "IpcIsValidHandle") != nullptr ? 1 : 0;
}

int IpcTestIpcHandle(int handle) { return IpcLookupEntry(handle, "IpcTestIpcHandle") != nullptr ? 0 : -1; }

IpcEntry* IpcEntryDetach(IpcEntry* entry, int dropNumber) {
  if (entry == nullptr) return nullptr;
  // Must run while the owner is still set, since the owner supplies the table. With dropNumber 0
  // the element keeps pointing at the entry, and lookups refuse it until it is attached again.
  if (dropNumber != 0) IpcTableRemove(entry->owner, entry);
  entry->owner = nullptr;
  if (entry->sendMsg != nullptr && (entry->sendMsg->flags & STRMSG_CONTEXT) != 0) entry->sendMsg = nullptr;
  if (entry->recvMsg != nullptr && (entry->recvMsg->flags & STRMSG_CONTEXT) != 0) entry->recvMsg = nullptr;
  return entry;
}

IpcEntry* IpcDetach(int handle) { return IpcEntryDetach(IpcLookupEntry(handle, "IpcDetach"), 1); }

int IpcAttachEntry(IpcEntry* entry, int handle) {
  IpcInstance* inst = IpcGetInstance("IpcAttachEntry");
  if (inst == nullptr || entry == nullptr) return -1;
  int number;
  if (handle == -1) {
    number = link_insert(nullptr, &inst->IpcHandleTable, inst->IpcHandleTable.tail, entry);
    if (number <= 0) return -1;
  } else {
    void** place = IpcTablePlace(inst, handle);
    // An element already holding this entry is accepted, which is how an entry detached with its
    // number kept gets its owner back.
    if (place == nullptr || (*place != nullptr && *place != entry)) return -1;
    *place = entry;
    number = handle;
  }
  // Only missing messages are filled in; one that is the entry's own came along through the detach
  // and stays.
  if (entry->sendMsg == nullptr) entry->sendMsg = StrMsgGetPtd();
  if (entry->recvMsg == nullptr) entry->recvMsg = StrMsgGetPtd();
  entry->owner = inst;
  entry->handle = number;
  return number;
}

int IpcAttachEntryNew(IpcEntry* entry) { return IpcAttachEntry(entry, -1); }
