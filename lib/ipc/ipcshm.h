// System V shared-memory segments carried by a handle.
//
// The side that owns a set of buffers creates a segment on its handle
// (IpcAllocShmem) and tells the peer the key by message; the peer attaches
// the segment by that key on its own handle (IpcAttachShmem).  An entry
// holds at most one segment: attached or not, created here or not, its id,
// key, size and address.  A segment added to an entry of no kind makes it a
// shared-memory entry; a TCP or pipe entry keeps its kind.  Closing an entry
// removes a segment it created and detaches one it attached.
//
// Keys of new segments come from one process-wide counter that starts at
// IPC_SHM_KEY_BASE (the first key is one above it); a key in use moves on to
// the next.  Segments are made with mode 0600, so only the owner's user can
// read or change the blocks in them; ZR4IPCSHMPERM (octal, e.g. "0660") adds
// permission bits for a peer that runs under another user or group.
#pragma once

#include "ipc/ipcrec.h"

// The key counter's starting value.
#define IPC_SHM_KEY_BASE 0x6A501994

// The tries of an attach: the first, then this many more 100 ms apart while
// the segment does not exist yet.
#define IPC_SHM_ATTACH_RETRIES 100
#define IPC_SHM_ATTACH_PAUSE_MS 100

// The permission bits segments are made and looked up with: 0600 and the
// bits of ZR4IPCSHMPERM (octal, at most 0777; another value is ignored).
int IpcShmemMode(void);

// Creates a segment of `size` bytes under the next free key and attaches it
// to the handle; its address in *addr (when addr is given).  0; -1 for an
// unknown handle, with 3021 (severity 3, debug.log line) when no segment
// could be made, or 3022 (severity 3) when it could not be attached (the new
// segment is then removed again).
int IpcAllocShmem(int handle, void** addr, int size);

// IpcAllocShmem with the segment's permission bits (`mode`, at most 0777;
// -1: IpcShmemMode()): the segment is made with them, so a caller that
// wants it narrower than the configured mode never has it wider for a
// moment.
int IpcAllocShmemEx(int handle, void** addr, int size, int mode);

// Attaches the existing segment `key` of `size` bytes to the handle; its
// address in *addr (when given).  A segment that does not exist yet is looked
// for again every 100 ms, 100 times (through the sleep of the time seam).
// 0; -1 for an unknown handle, or with 3022 (severity 3).
int IpcAttachShmem(int handle, int key, void** addr, int size);

// The key of the handle's segment; -1 for an unknown handle, or with 3024
// (severity 3) when none is attached.
int IpcGetShmemKey(int handle);

// Detaches the handle's segment (the segment stays in the system).  0; -1
// for an unknown handle, with 3024 (severity 3) when none is attached, or
// 3036 (severity 0) when shmdt fails.
int IpcDetachShmem(int handle);

// Detaches and removes the segment the handle created.  0; -1 for an
// unknown handle, with 3024 (none attached), 3023 (severity 3: attached but
// made by another process), 3036 (detach failed) or 3023 with the system
// error (severity 0: the removal failed).
int IpcFreeShmem(int handle);

// IpcFreeShmem / IpcDetachShmem on an entry already at hand (no lookup),
// with the same results and marks.
int IpcEntryFreeShmem(IpcEntry* entry);
int IpcEntryDetachShmem(IpcEntry* entry);

// Tests: puts the key counter back to IPC_SHM_KEY_BASE.
void IpcShmemKeyReset(void);
