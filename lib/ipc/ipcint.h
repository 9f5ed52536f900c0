// Internal helpers shared by the IPC library's modules (not for callers).
#pragma once

#include <netdb.h>

#include "cmn/core/ctx.h"
#include "ipc/ipcrec.h"

// 1 when the table of `inst` may release `entry`: the entry exists and is not
// owned by another instance (a detached entry, owner NULL, counts as its own).
int IpcTableHolds(const IpcInstance* inst, const IpcEntry* entry);

// IpcPeekInstance for the per-message paths: the calling context's
// instance or NULL, read straight from the context's slot table.
inline IpcInstance* IpcCurrentInstance(void) {
  CmnGlobalRec* g = cmnGlobal;
  if (g == nullptr || g->slots == nullptr) return nullptr;
  return static_cast<IpcInstance*>(g->slots[CMN_SLOT_IPC].instance);
}

// Element `index` (from 1) of a list, live or free; NULL outside its
// storage.  The waits and lookups run for every message, so the storage (a
// kind 0 array of {prev, next, payload} blocks, link.h) is read directly;
// the address holds until the list grows.
inline LinkElem* IpcLinkElem(const link_t* list, int index) {
  const array_t* a = &list->elements;
  if (index <= 0 || index > a->count) return nullptr;
  return reinterpret_cast<LinkElem*>(static_cast<char*>(a->data) + (int64_t)(index - 1) * a->blksz);
}

// The payload place of live element `index` of the handle table (where the
// entry pointer is stored), NULL when the element is not live (a free one
// has prev -1).
inline void** IpcTablePlace(IpcInstance* inst, int index) {
  if (inst == nullptr) return nullptr;
  LinkElem* e = IpcLinkElem(&inst->IpcHandleTable, index);
  if (e == nullptr || e->prev < 0) return nullptr;
  return reinterpret_cast<void**>(e + 1);
}

// Removes `entry`'s number from `inst`'s table when that element holds this
// very entry; 1 when removed.
int IpcTableRemove(IpcInstance* inst, IpcEntry* entry);

// The process-wide handle limit: the soft RLIMIT_NOFILE read once (65536 when
// it cannot be read or is unlimited).
int IpcHandleLimit(void);

// Tests: forget the handle limit, so that the next use reads it again.
void IpcHandleLimitReset(void);

// Sets an entry's last event and its owner's last event and handle.
void IpcEntryNoteEvent(IpcEntry* entry, int event);

// Runs the free slot of the entry's cache ops on its cache and forgets it.
void IpcEntryFreeCache(IpcEntry* entry);

// Deletes the receive and send messages (the context's own record stays) and
// frees the certificate name.
void IpcEntryDeleteMsgs(IpcEntry* entry);

// Frees the write cache and the read-ahead and sets the peek size to 0
// (traced at level 112 as the "[IpcSetRcvSize]" line).
void IpcEntryFreePeekData(IpcEntry* entry);

// Frees the read-ahead only (its buffers; size 0 and no empty frame held,
// traced at level 112 as the "[IpcSetRcvSize]" line naming
// IpcEntryFreePeekData).
void IpcEntryFreeReadAhead(IpcEntry* entry);

// ipc_sendDataEx / ipc_receiveDataExBase on an entry already at hand, with
// `caller` naming the operation in marks and log lines.
int IpcEntrySendData(IpcEntry* entry, const void* data, int length, int timeout, const char* caller);
int IpcEntryReceiveData(IpcEntry* entry, void* buffer, int size, int timeout, const char* caller);

// Frees the instance's poll array.
void IpcFreePollHolder(IpcInstance* inst);

// Makes `fd` non-blocking (`nonBlocking` non-zero) or blocking; fcntl only
// when the mode changes.  0, or -1 when fcntl fails (errno kept).
int IpcSetBlocking(int fd, int nonBlocking);

// The packet calls' mode for both descriptors of a TCP or pipe entry:
// non-blocking (`nonBlocking` non-zero) or blocking.  The kernel is asked
// only when the entry's descriptors, the wanted mode or ipcFdModeGen
// changed since the last call; a failed fcntl leaves nothing remembered.
void IpcEntrySetMode(IpcEntry* entry, int nonBlocking);

// IpcIO_Send and IpcIO_Recv that never wait on a plain TCP entry's socket,
// whatever the mode of its file description (another holder of it may have
// made it blocking behind the entry): the socket is written and read with
// MSG_DONTWAIT (a descriptor that proves to be no socket, plainly from then
// on).  A would-block result is -1 with EAGAIN.  TLS connections and pipe
// pairs go as in IpcIO_Send and IpcIO_Recv.
int IpcIO_SendNoWait(IpcEntry* entry, int fd, const void* data, int count);
int IpcIO_RecvNoWait(IpcEntry* entry, int fd, void* buffer, int size);

// IpcSocketFlush on an entry already at hand (no lookup): -1 for NULL or
// another kind than TCP, 0 once TCP_NODELAY is set, -1 with 3035 marked.
int IpcEntrySocketFlush(IpcEntry* entry, int value);

// IpcDecreaseLoad on an entry already at hand.
void IpcEntryDecreaseLoad(IpcEntry* entry, int sent);

// The listen over a configured port range: tries the ports low..high in
// order for both sockets (without SO_REUSEADDR); a port is taken unless a
// bind failed there.  Stores the sockets in the instance (-1 each when none)
// and the bound port in *port.  0; -1 with 3038 (severity 3, the debug.log
// line "all ports in port range ... are occupied") when every port is taken.
int IpcListenInRange(IpcInstance* inst, const struct addrinfo* list4, const struct addrinfo* list6, int low, int high,
                     int* port);


// The security configuration of the calling context's instance with the
// client file read again when it changed (the certificate file names are
// taken from the document as it stands), or NULL without an instance (3004).
Sconfig* SecIpcConfigNow(void);

// The descriptor an entry reads from (writes to): a TCP entry's read (write)
// socket, a pipe pair's active end; -1 for other kinds and for NULL.
// Asked several times for every message, so they are inline.
inline int IpcEntryReadFd(const IpcEntry* entry) {
  if (entry == nullptr) return -1;
  if (entry->type == IPC_TYPE_TCP) return entry->readSock;
  if (entry->type == IPC_TYPE_PIPE || entry->type == 3) return entry->pipeReadFd;
  return -1;
}
inline int IpcEntryWriteFd(const IpcEntry* entry) {
  if (entry == nullptr) return -1;
  if (entry->type == IPC_TYPE_TCP) return entry->writeSock;
  if (entry->type == IPC_TYPE_PIPE || entry->type == 3) return entry->pipeWriteFd;
  return -1;
}

// Whether the entry holds something for the next receive at once: a frame
// read ahead (peekSize above 0), an empty frame (peekEmpty), the broken
// mark (peekSize -1), or the end of a connection whose peer refused this
// end's reconnect as one it closed in order (IPC_EFLAG_ENDED).
inline bool IpcEntryHoldsFrame(const IpcEntry* entry) {
  return entry->peekSize != 0 || entry->peekEmpty != 0 || (entry->entryFlags & IPC_EFLAG_ENDED) != 0;
}

// The bytes a pipe-pair entry read ahead and has not handed out yet (0 for
// other kinds and for NULL); IpcEntryDropAhead forgets them.
inline int IpcEntryAhead(const IpcEntry* entry) {
  return entry != nullptr && entry->type == IPC_TYPE_PIPE ? entry->aheadEnd - entry->aheadPos : 0;
}
void IpcEntryDropAhead(IpcEntry* entry);
