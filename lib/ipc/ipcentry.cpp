// Per-handle accessors, flags, events, cache, priority list, the release of
// what an entry holds and the open probe.
#include "ipc/ipcentry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cmn/container/cmnbuffer.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnegstep.h"
#include "ipc/ipcshm.h"
#include "cmn/core/cmnsys.h"
#include "ipc/ipwpoll.h"
#include "ipc/ipwrap.h"
#include "ipc/secipc.h"

// Turns a handle into its entry or the current context into its instance, then reads or changes
// one piece of that state. When the lookup fails, callers get a fixed fallback value. Teardown
// takes one path: IpcCloseAt asks IpcEntryReleaseHeld for segment and descriptors, and that
// function then frees the TLS objects, cache, messages and buffers. It may run twice on one entry,
// so the helpers clear what they free. The record itself outlives everything here, so its fields
// must stay consistent after each step.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcentry.cpp#1 $";

// ---- Accessors ----------------------------------------------------------------

Guid IpcGetGuid(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetGuid");
  return e != nullptr ? e->guid : INVALID_GUID;
}

int IpcGetReadSocket(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetReadSocket");
  return e != nullptr ? e->readSock : -1;
}

int IpcGetWriteSocket(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetWriteSocket");
  return e != nullptr ? e->writeSock : -1;
}

// The text lies inside the entry, so the pointer is good only until IpcEntryRelease frees the
// record; copy it to keep it longer.
const char* IpcGetConnectionIP(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetConnectionIP");
  return e != nullptr ? e->connectionIP : nullptr;
}

// A result of 0 is ambiguous: it stands for an unknown handle and equally for an entry with no
// flag set.
int IpcGetEntryFlags(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetEntryFlags");
  return e != nullptr ? (int)e->entryFlags : 0;
}

// The result has three values, and -1 counts as true in a plain condition, so compare it with 1.
int IpcPeerCanEncrypt(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcPeerCanEncrypt");
  if (e == nullptr) return -1;
  return (e->status & IPC_STATUS_CANENCRYPT) != 0 ? 1 : 0;
}

int IpcGetEvent(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetEvent");
  return e != nullptr ? e->event : -1;
}

void* IpcGetCache(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetCache");
  return e != nullptr ? e->cache : nullptr;
}

int IpcGetListenPort(void) {
  IpcInstance* inst = IpcGetInstance("IpcGetListenPort");
  return inst != nullptr ? inst->listenPort : IPC_PORT_NONE;
}

int32_t* IpcGetListenSockets(void) {
  // Callers index the returned pointer as [0] and [1], which works only while listenSock6 directly
  // follows listenSock4; a field put between them stops the build here.
  static_assert(offsetof(IpcInstance, listenSock6) == offsetof(IpcInstance, listenSock4) + sizeof(int32_t),
                "the two listen sockets are adjacent");
  IpcInstance* inst = IpcGetInstance("IpcGetListenSockets");
  return inst != nullptr ? &inst->listenSock4 : nullptr;
}

// A new instance that has accepted nothing gives 0, so -1 tells only that there is no instance.
int IpcGetLastIncomingHandle(void) {
  IpcInstance* inst = IpcGetInstance("IpcGetLastIncomingHandle");
  return inst != nullptr ? inst->lastIncoming : -1;
}

int IpcGetLastIpcEvent(void) {
  IpcInstance* inst = IpcGetInstance("IpcGetLastIpcEvent");
  return inst != nullptr ? inst->lastEvent : -1;
}

int IpcPauseAccept(int flag) {
  IpcInstance* inst = IpcGetInstance("IpcPauseAccept");
  if (inst == nullptr) return -1;
  inst->acceptPaused = flag;
  return 0;
}

void IpcInterfaceListClear(IpcInstance* inst) {
  if (inst != nullptr) array_free(&inst->ifList);
}

void IpcCloseListenSockets(IpcInstance* inst) {
  if (inst == nullptr) return;
  ipw_close(&inst->listenSock4);
  ipw_close(&inst->listenSock6);
}

// ---- Flags, events, cache and priority ----------------------------------------

int IpcEntrySetFlag(IpcEntry* entry, uint32_t bits) {
  if (entry == nullptr) return 0;
  // The former word lets a caller see which bits were new: on an empty word, setting 0x100 returns
  // 0, then setting 0x001 returns 0x100 and leaves 0x101.
  uint32_t old = entry->entryFlags;
  entry->entryFlags |= bits;
  return (int)old;
}

int IpcSetEntryFlag(int handle, uint32_t bits) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSetEntryFlag");
  return e != nullptr ? IpcEntrySetFlag(e, bits) : -1;
}

void IpcEntryClearFlag(IpcEntry* entry, uint32_t bits) {
  if (entry != nullptr) entry->entryFlags &= ~bits;
}

int IpcClearEntryFlag(int handle, uint32_t bits) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcClearEntryFlag");
  if (e == nullptr) return -1;
  IpcEntryClearFlag(e, bits);
  return 0;
}

void IpcSetEvent(int handle, int event) {
  if (handle != -1) {
    // The instance is peeked at first, so that a context without one returns quietly instead of
    // marking an error.
    IpcEntry* e = IpcPeekInstance() != nullptr ? IpcGetEntry(handle, 1, "IpcSetEvent") : nullptr;
    if (e == nullptr) return;
    e->event = event;
  }
  IpcInstance* inst = IpcPeekInstance();
  if (inst == nullptr) return;
  inst->lastEvent = event;
  inst->lastHandle = handle;
}

void IpcEntryNoteEvent(IpcEntry* entry, int event) {
  if (entry == nullptr) return;
  entry->event = event;
  // The event goes to the instance that owns the entry, which need not be the current context's;
  // IpcSetEvent writes to the current one.
  if (entry->owner != nullptr) {
    entry->owner->lastEvent = event;
    entry->owner->lastHandle = entry->handle;
  }
}

void IpcSetCache(int handle, void* cache, const IpcCacheOps* ops) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSetCache");
  if (e == nullptr) return;
  e->cache = cache;
  // Only the pointer is stored, so the operations table must live until the entry's cache has been
  // freed.
  e->cacheOps = ops;
}

int IpcSetHandlePriority(int handle, int priority) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSetHandlePriority");
  if (e == nullptr || e->owner == nullptr) return -1;
  DbgPlain(112, "[%s] handle:%d, priority:%d", "IpcSetHandlePriority", handle, priority);
  // priorityPos is the entry's position in this list, and 0 means it is not listed. That is what
  // makes repeated calls harmless: priority 5 given twice adds one element, and 0 given twice
  // removes one.
  link_t* list = &e->owner->priorityList;
  if (priority == 0) {
    if (e->priorityPos != 0) {
      link_remove(list, e->priorityPos);
      e->priorityPos = 0;
    }
  } else if (e->priorityPos == 0) {
    int32_t number = handle;
    // Appending at the tail keeps the list in the order in which handles were given a priority,
    // whatever the values were.
    e->priorityPos = link_insert(nullptr, list, list->tail, &number);
  }
  return 0;
}

// The descriptors the transfers and the waits use.
void IpcEntryDropAhead(IpcEntry* entry) {
  if (entry == nullptr) return;
  entry->aheadPos = 0;
  entry->aheadEnd = 0;
}

// ---- Release helpers ------------------------------------------------------------

void IpcEntryFreeCache(IpcEntry* entry) {
  // Without a free slot the pointer stays as it is. After a free it is cleared, because closing
  // and then releasing an entry comes through here twice.
  if (entry->cache != nullptr && entry->cacheOps != nullptr && entry->cacheOps->free != nullptr) {
    entry->cacheOps->free(entry->cache);
    entry->cache = nullptr;
  }
}

void IpcEntryDeleteMsgs(IpcEntry* entry) {
  // One record may serve both directions (IpcSetStrMsg): delete it once.
  if (entry->recvMsg == entry->sendMsg && entry->recvMsg != nullptr && (entry->recvMsg->flags & STRMSG_CONTEXT) == 0) {
    entry->recvMsg = nullptr;
  }
  // A record flagged STRMSG_CONTEXT belongs to the context and outlives this call; an entry's own
  // record is deleted and its pointer becomes null.
  StrMsgDelete(&entry->recvMsg);
  StrMsgDelete(&entry->sendMsg);
  CmnVarFree(&entry->certName);
}

void IpcEntryFreePeekData(IpcEntry* entry) {
  LinkIter it;
  // The queued buffers have memory of their own, so they are freed while the list can still be
  // walked; link_clear then drops the elements.
  link_iter_init(&it, &entry->wcache, LINK_ITER_LIST);
  while (link_iter_next(&it)) CmnBufferFree(static_cast<CmnBuffer*>(it.payload));
  link_clear(&entry->wcache);
  IpcEntryFreeReadAhead(entry);
}

void IpcEntryFreeReadAhead(IpcEntry* entry) {
  StrMsgFreeBuffersL(&entry->peekMsg);
  // Logged before the reset because it prints the old size. The names and the number in the text
  // are fixed and do not point to this function.
  DbgPlain(112, "[IpcSetRcvSize] %s:%d handle:%d oldsize:%d size:%d", "IpcEntryFreePeekData", 545, entry->handle,
           entry->peekSize, 0);
  entry->peekSize = 0;
  entry->peekEmpty = 0;
}

void IpcFreePollHolder(IpcInstance* inst) {
  safe_free(inst->pollHolder.fds, rcsid, __LINE__);
  inst->pollHolder.fds = nullptr;
  inst->pollHolder.capacity = 0;
}

// ---- Release and probe --------------------------------------------------------

// Closes one pipe end of the entry; false when close failed.
static bool ClosePipeEnd(IpcEntry* entry, int32_t* fd) {
  // An end that is already closed counts as success, so a repeated close does not report a
  // failure.
  if (*fd == -1) return true;
  // The number is saved because the close overwrites *fd. pipeReadFd and pipeWriteFd may hold the
  // same number: with pipeA[0] and pipeReadFd both 7, both end as -1, and nothing reads from a 7
  // that was opened again for something else.
  int closed = *fd;
  bool ok = ipw_close(fd) == 0;
  if (entry->pipeReadFd == closed) entry->pipeReadFd = -1;
  if (entry->pipeWriteFd == closed) entry->pipeWriteFd = -1;
  return ok;
}

int IpcCloseEntryFds(IpcEntry* entry) {
  if (entry == nullptr) return -1;
  // Bytes already read from the pipe would otherwise still be handed out, and counted as readable,
  // after the close.
  IpcEntryDropAhead(entry);
  bool ok = true;
  if (entry->pipeSide == IPC_PIPE_BOTH || entry->pipeSide == IPC_PIPE_PARENT) {
    // The call stands left of && so that it runs even after an earlier failure; the other way
    // round, one failed close would leave the remaining ends open.
    ok = ClosePipeEnd(entry, &entry->pipeA[0]) && ok;
    ok = ClosePipeEnd(entry, &entry->pipeB[1]) && ok;
  }
  if (entry->pipeSide == IPC_PIPE_BOTH || entry->pipeSide == IPC_PIPE_CHILD) {
    ok = ClosePipeEnd(entry, &entry->pipeB[0]) && ok;
    ok = ClosePipeEnd(entry, &entry->pipeA[1]) && ok;
  }
  return ok ? 0 : -1;
}

// Closes a TCP entry's sockets (both, when it has a write socket of its
// own) unless IPC_EFLAG_KEEPSOCK keeps them; both become -1 when closed, or
// (`forget`) in any case.
static void CloseSockets(IpcEntry* entry, const char* caller, bool forget) {
  // With IPC_EFLAG_KEEPSOCK set, `forget` decides: false leaves the entry untouched, true drops
  // the numbers while the descriptors stay open for whoever else holds them.
  if ((entry->entryFlags & IPC_EFLAG_KEEPSOCK) != 0 && !forget) return;
  if ((entry->entryFlags & IPC_EFLAG_KEEPSOCK) == 0) {
    // When both fields hold one descriptor it is closed once, through readSock below; a second
    // close could hit a number that was reused in between.
    if (entry->writeSock != -1 && entry->writeSock != entry->readSock) {
      if (ipw_close(&entry->writeSock) != 0) ErhMark(IPC_ERR_CLOSE, errno, caller, ERH_SEV_WARNING, rcsid, __LINE__);
    }
    if (entry->readSock != -1) {
      int sock = entry->readSock;
      if (ipw_close(&entry->readSock) != 0) {
        ErhMark(IPC_ERR_CLOSE, errno, caller, ERH_SEV_WARNING, rcsid, __LINE__);
      } else {
        DbgPlain(112, "[%s] handle:%d. closed socket %d", caller, entry->handle, sock);
      }
    }
  }
  entry->readSock = -1;
  entry->writeSock = -1;
}

int IpcEntryReleaseHeld(IpcEntry* entry, int what) {
  if (entry == nullptr) return 0;
  // A segment made here goes with the entry; one attached from a peer stays
  // for its creator to remove.
  if ((what & IPC_HELD_SEGMENT) != 0 && entry->shmAttached != 0) {
    if (entry->shmCreated != 0) {
      IpcEntryFreeShmem(entry);
    } else {
      IpcEntryDetachShmem(entry);
    }
  }
  if ((what & IPC_HELD_DESCRIPTORS) != 0) {
    switch (entry->type) {
      case IPC_TYPE_TCP:
        DbgPlain(199, "[%s] sock:%d", "IpcCloseAt", entry->readSock);
        CloseSockets(entry, "IpcCloseAt", true);
        break;
      case IPC_TYPE_PIPE:
        IpcCloseEntryFds(entry);
        break;
      // Nothing to close here: the segment was dealt with above, under its own bit.
      case IPC_TYPE_SHM:
        break;
      default:
        DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "Releasing handle %d of unknown type:%d",
                   entry->handle, entry->type);
        break;
    }
  }
  // Only the entry's own event is reset; the owner's last event stays as it was.
  entry->event = IPC_NO_EVENT;
  IpcNegRelease(entry);
  IpcEntryReleaseSSL(entry);
  IpcEntryFreeCache(entry);
  IpcEntryDeleteMsgs(entry);
  if ((entry->reconFlags & IPC_RECON_KEEP) == 0) IpcEntryFreePeekData(entry);
  return 0;
}

int IpcCloseAt(IpcEntry* entry) {
  if (entry == nullptr) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcCloseAt", 112, "handle:%d", entry->handle);
  IpcEntryReleaseHeld(entry, IPC_HELD_SEGMENT | IPC_HELD_DESCRIPTORS);
  DbgFcnOut(rcsid, __LINE__, "IpcCloseAt", 112, "(int) %d", 0);
  return 0;
}

void IpcEntryCloseSockets(IpcEntry* entry) {
  if (entry != nullptr) CloseSockets(entry, "IpcJustCloseSocket", false);
}

int ipc_IsOpen(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "ipc_IsOpen");
  if (e == nullptr) return 0;
  // Cleared before anything else, so the bit always reflects this probe and not an earlier one.
  e->status &= (uint8_t)~IPC_STATUS_PEEKDATA;
  if (e->type != IPC_TYPE_TCP) return 1;
  int bits = ipw_poll_fd(e->readSock, IPW_POLL_READ, 1000);
  if (bits == 0) return 1;
  if (bits < 0 || (bits & IPW_POLL_ERROR) != 0) return 0;
  // Readiness can be gone by the time of the recv; a non-blocking socket then gives EAGAIN instead
  // of hanging the caller.
  IpcUnblockFd(e->readSock);
  if (e->writeSock != e->readSock) IpcUnblockFd(e->writeSock);
  char peek[4];
  ssize_t n = cmnSys.recv(e->readSock, peek, sizeof peek, MSG_PEEK);
  if (n > 0) {
    e->status |= IPC_STATUS_PEEKDATA;
    return 1;
  }
  // The peek would block, so the connection stands. What is left is n == 0, the peer's orderly
  // close, or a real error, and both count as closed.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
  return 0;
}
