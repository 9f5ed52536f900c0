// Per-handle accessors, flags, events, the user cache and the priority list,
// the release of what an entry holds (IpcCloseAt) and the open probe.
//
// Every operation that takes a handle looks it up with IpcLookupEntry under
// its own name, so an unknown handle marks error 3001 and sets the context's
// last event to IPC_ERROR_EVENT; the results for an unknown handle (or a
// context without instance, error 3004) are given with each.
#pragma once

#include <cstdint>

#include "cmn/id/guid.h"
#include "ipc/ipcrec.h"

// ---- Accessors ----------------------------------------------------------------

// The entry's GUID by value; INVALID_GUID for an unknown handle.
Guid IpcGetGuid(int handle);

// The read or the write socket; -1 for an unknown handle.
int IpcGetReadSocket(int handle);
int IpcGetWriteSocket(int handle);

// The numeric peer address text (owned by the entry); NULL for an unknown
// handle.
const char* IpcGetConnectionIP(int handle);

// The entry flags word; 0 for an unknown handle.
int IpcGetEntryFlags(int handle);

// 1 when the peer can encrypt (status IPC_STATUS_CANENCRYPT), 0 when not, -1
// for an unknown handle.
int IpcPeerCanEncrypt(int handle);

// The entry's last event; -1 for an unknown handle.
int IpcGetEvent(int handle);

// The entry's user cache pointer; NULL for an unknown handle.
void* IpcGetCache(int handle);

// The context's listen port word with the flag bits listening added;
// IPC_PORT_NONE (0xFFFF) when not listening or without instance (3004).
int IpcGetListenPort(void);

// The context's two listen sockets, [0] IPv4 and [1] IPv6 (-1 each when
// none), owned by the instance; NULL without instance (3004).
int32_t* IpcGetListenSockets(void);

// The last accepted handle; -1 without instance (3004).
int IpcGetLastIncomingHandle(void);

// The context's last event; -1 without instance (3004).
int IpcGetLastIpcEvent(void);

// Stores `flag` as the accept-paused field (non-zero: the event wait leaves
// the listen sockets alone).  0, or -1 without instance (3004).
int IpcPauseAccept(int flag);

// Empties the instance's interface list (nothing for NULL).
void IpcInterfaceListClear(IpcInstance* inst);

// Closes both listen sockets of the instance; each becomes -1.
void IpcCloseListenSockets(IpcInstance* inst);

// ---- Flags, events, cache and priority ----------------------------------------

// ORs `bits` into the entry flags word; returns the former word (0 for NULL).
int IpcEntrySetFlag(IpcEntry* entry, uint32_t bits);

// The same by handle; -1 for an unknown handle.
int IpcSetEntryFlag(int handle, uint32_t bits);

// Clears `bits` in the entry flags word (nothing for NULL).
void IpcEntryClearFlag(IpcEntry* entry, uint32_t bits);

// The same by handle: 0, or -1 for an unknown handle.
int IpcClearEntryFlag(int handle, uint32_t bits);

// For a real handle of the context (looked up quietly; an unknown one changes
// nothing at all) sets its last event; then the context's last event becomes
// `event` on `handle`.  Handle -1 sets only the context's.
void IpcSetEvent(int handle, int event);

// Stores the user cache and its operations on the entry (their free slot
// runs when the entry is closed or released); nothing for an unknown handle.
void IpcSetCache(int handle, void* cache, const IpcCacheOps* ops);

// Priority 0 takes the handle off the context's priority list; any other
// value puts it on the list once (the value itself is not kept).  0, or -1
// for an unknown handle.
int IpcSetHandlePriority(int handle, int priority);

// ---- Release and probe --------------------------------------------------------

// Releases what the entry holds, leaving the record, its number and the table
// alone: a shared-memory segment it created is removed, one it attached is
// detached (failures are marked, the release goes on); a TCP entry's sockets
// (the write socket too when it is another descriptor) are closed unless the
// flags word has IPC_EFLAG_KEEPSOCK (a failing close marks 3014, severity 0,
// and the release goes on) and both become -1; a pipe pair's descriptors are closed;
// an entry of unknown kind is logged.  Then the event becomes IPC_NO_EVENT,
// the TLS connection and context are freed, the cache's free slot runs, the messages and the certificate name are freed
// and, unless reconnect flag IPC_RECON_KEEP is set, the write cache and the
// read-ahead.  Returns 0.
int IpcCloseAt(IpcEntry* entry);

// What IpcEntryReleaseHeld closes besides the entry's state.
#define IPC_HELD_SEGMENT 0x1u      // the segment: removed when made here, else detached
#define IPC_HELD_DESCRIPTORS 0x2u  // sockets (both of them; not under IPC_EFLAG_KEEPSOCK) and pipe ends

// The one release of what an entry holds; every close and release of an
// entry goes through it.  `what` (IPC_HELD_*) says whether its segment and
// its descriptors are closed; then, always, the event becomes IPC_NO_EVENT
// and its TLS objects, user cache, messages and (unless IPC_RECON_KEEP) its
// write cache and read-ahead are freed.  The record and its number stay.
// Returns 0.
int IpcEntryReleaseHeld(IpcEntry* entry, int what);

// Closes a TCP entry's sockets, the write socket too when it is a
// descriptor of its own, unless IPC_EFLAG_KEEPSOCK keeps them; both become
// -1, so nothing is later written to a descriptor that a file reused.
void IpcEntryCloseSockets(IpcEntry* entry);

// Closes the pipe descriptors of a pipe-pair entry by its side (sides 1 and 2
// pipe A's read and pipe B's write end; sides 1 and 3 pipe B's read and pipe
// A's write end); each closed descriptor becomes -1.  0, or -1 when a close
// failed (or for NULL).
int IpcCloseEntryFds(IpcEntry* entry);

// Whether the connection of `handle` is still open: 1 for an entry that is
// not TCP; for TCP, after up to 1 second of waiting for input, 1 when nothing
// came, when data waits (status IPC_STATUS_PEEKDATA set; nothing is consumed)
// or when a peek would block; 0 on a wait failure, an error condition, the
// peer's close or another failure.  The sockets are left non-blocking.  0
// for an unknown handle.
int ipc_IsOpen(int handle);
