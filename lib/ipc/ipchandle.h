// Handle numbering, lookup with the owner check, and moving entries between
// handle tables.
//
// A handle is the 1-based storage position of its element in the instance's
// handle table: new entries go after the list's tail, a freed number is given
// out again before the storage grows (most recently freed first), so handles
// start at 1, 0 and -1 never name an entry, and a handle closed and created
// again at once gets its old number back.  A context may use only the
// entries it owns: an entry of another context's instance is refused with a
// trace line only.  The number of live entries is limited by the soft
// RLIMIT_NOFILE, read once per process (65536 when unlimited or unreadable);
// beyond it IpcEntryCreate fails with 3002.
//
// Every handle operation of the library looks its handle up under its own
// name (IpcLookupEntry): an unknown handle marks 3001 under that name, logs
// "[name] IpcHandle n does not exist" with the function stack and sets the
// context's last event; quiet lookups mark nothing.  Without an instance
// the lookup marks 3004 (quietly while the at-exit teardown runs).
#pragma once

#include "ipc/ipcrec.h"

// A new entry of `inst` with the next handle number: kind IPC_TYPE_NONE,
// locality unknown, every descriptor -1, no event, the context's own StrMsg
// record for sending and receiving, an empty write cache.  NULL for a NULL
// instance, and NULL with error 3002 (severity 3), the debug.log line
// "[IpcEntryCreate] IpcHandleTable is full (<limit>)" and the context's last
// event IPC_ERROR_EVENT on -1 when the table already holds `limit` entries.
// The entry is released with IpcEntryRelease (or closed with IpcEntryClose).
IpcEntry* IpcEntryCreate(IpcInstance* inst);

// IpcEntryCreate on the calling context's instance: the new handle, or -1.
int IpcFindEmptyIpcHandle(void);

// The entry of `handle` in the calling context.  NULL when the context has no
// instance (3004 marked by IpcGetInstance under `caller`); NULL with a level
// 30 trace and nothing marked when another instance owns it; NULL for an
// unknown handle, quietly when `quiet` is non-zero, otherwise with the
// debug.log line "[<caller>] IpcHandle <n> does not exist", the function
// stack, error 3001 (severity 3) under `caller` and the context's last event
// IPC_ERROR_EVENT on that handle.
IpcEntry* IpcGetEntry(int handle, int quiet, const char* caller);

// IpcGetEntry(handle, 0, caller): how the handle operations start.
IpcEntry* IpcLookupEntry(int handle, const char* caller);

// 1 when `handle` names an entry of the calling context, else 0; marks
// nothing (also without an instance).
int IpcIsValidHandle(int handle);

// 0 when `handle` names an entry of the calling context; -1 with error 3001
// (or 3004) marked otherwise.
int IpcTestIpcHandle(int handle);

// Takes `entry` out of its owner: with `dropNumber` non-zero its element is
// removed from the owner's table (the number becomes free); the owner is
// cleared, and a send or receive message that is the context's own record is
// forgotten.  Returns the entry (NULL for NULL); the caller keeps it.
IpcEntry* IpcEntryDetach(IpcEntry* entry, int dropNumber);

// IpcEntryDetach(entry of `handle`, 1); NULL (3001 marked) for an unknown
// handle.
IpcEntry* IpcDetach(int handle);

// Puts `entry` into the calling context's table: with handle -1 under a new
// number, else under `handle`, whose element must be in use and hold no entry
// or this one.  Missing messages become the context's own record; the owner
// becomes this context's instance.  Returns the number; -1 without instance
// or entry, for a number whose element is not in use or holds another entry.
int IpcAttachEntry(IpcEntry* entry, int handle);

// IpcAttachEntry(entry, -1).
int IpcAttachEntryNew(IpcEntry* entry);
