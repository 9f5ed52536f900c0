// Shared-memory segments of handles.  The key counter is process state that
// every context shares; an entry records one segment at a time.
#include "ipc/ipcshm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipchandle.h"

// Creates, attaches, detaches and removes System V shared memory, with the state of the current
// segment kept in the handle's IpcEntry. Creating and attaching both run shmget and then shmat,
// and fill the entry through NoteSegment only once both have succeeded. Teardown by handle or by
// entry meets in Detach and FreeSegment, which rely on the shmAttached and shmCreated flags set
// there. The owner passes the key from IpcGetShmemKey to its peer, which hands it to
// IpcAttachShmem.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcshm.cpp#1 $";

// Unsigned, so stepping past 0xFFFFFFFF wraps to 0 with defined behaviour; the search in
// IpcAllocShmemEx depends on that to come round.
static uint32_t shmKeyCounter = IPC_SHM_KEY_BASE;

// The next allocation tries IPC_SHM_KEY_BASE + 1 again; if a segment still holds that key, the
// EEXIST loop steps past it.
void IpcShmemKeyReset(void) { shmKeyCounter = IPC_SHM_KEY_BASE; }

int IpcShmemMode(void) {
  int mode = 0600;
  const char* text = EnvGetValue("ZR4IPCSHMPERM");
  if (text != nullptr && text[0] != '\0') {
    char* end = nullptr;
    long extra = strtol(text, &end, 8);
    // The whole text must parse: "66x" stops early and "9" yields no octal digit, so both leave
    // 0600. An overflowing number comes back as LONG_MAX or LONG_MIN and fails the range test.
    if (end != text && *end == '\0' && extra >= 0 && extra <= 0777) {
      // OR can only add to the owner's read and write bits: "0040" gives 0640, and "0" still gives
      // 0600.
      mode |= (int)extra;
    } else {
      DbgPlain(10, "[%s] ZR4IPCSHMPERM=\"%s\" is not an octal mode, using %o", "IpcShmemMode", text, mode);
    }
  }
  return mode;
}

// Records a segment attached to the entry.
static void NoteSegment(IpcEntry* e, int id, int key, void* address, int size, int created) {
  e->shmAttached = 1;
  // FreeSegment removes a segment only when this is 1, so an attached peer cannot destroy the
  // creator's segment.
  e->shmCreated = created;
  e->shmId = id;
  e->shmKey = key;
  e->shmAddr = address;
  e->shmSize = size;
  if (e->type == IPC_TYPE_NONE) e->type = IPC_TYPE_SHM;
}

int IpcAllocShmem(int handle, void** addr, int size) { return IpcAllocShmemEx(handle, addr, size, -1); }

int IpcAllocShmemEx(int handle, void** addr, int size, int mode) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcAllocShmem");
  if (e == nullptr) return -1;
  // Mode 0 is in range and is used as given; only values outside 0 to 0777 fall back to the
  // configured mode.
  if (mode < 0 || mode > 0777) mode = IpcShmemMode();
  // Without IPC_EXCL, shmget would return a segment that already exists under the key, and two
  // owners would share one block of memory.
  const int flags = IPC_CREAT | IPC_EXCL | mode;
  int id = -1;
  int err = EEXIST;
  // A key in use moves on, until the counter has come round once.
  while (err == EEXIST) {
    shmKeyCounter++;
    // Back at the start value, err is still EEXIST and id still -1, so the search ends in the
    // failure branch below.
    if (shmKeyCounter == (uint32_t)IPC_SHM_KEY_BASE) break;
    // Key 0 is IPC_PRIVATE: a segment no peer could find by it.
    if ((key_t)shmKeyCounter == IPC_PRIVATE) continue;
    id = cmnSys.shmget((key_t)shmKeyCounter, (size_t)size, flags);
    // errno is read only on failure, since a successful call need not clear it. An error other
    // than EEXIST ends the loop, as another key would not help.
    err = id < 0 ? errno : 0;
  }
  if (id < 0) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] shmget(%d, %d, IPC_CREAT|IPC_EXCL|IPC_SHMEM_PERM) failed (err=%d)", "IpcAllocShmem",
               (int)shmKeyCounter, size, err);
    ErhMark(IPC_ERR_SHMCREATE, err, "IpcAllocShmem", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  int key = (int)shmKeyCounter;
  DbgPlain(10, "Created shared memory: ShmHandle=%lx ShmKey=%lx BuffSize=%d Flags:%x", (unsigned long)id,
           (unsigned long)(uint32_t)key, size, (unsigned)flags);
  // The null address lets the system choose the place, which can differ in each process, so
  // pointers stored in the segment mean nothing to the peer.
  void* address = cmnSys.shmat(id, nullptr, 0);
  if (address == (void*)-1) {
    // Saved before the cleanup, whose own shmctl may overwrite errno.
    err = errno;
    // Nobody knows the key yet: a segment left behind would outlive the
    // process with nobody to remove it.
    if (cmnSys.shmctl(id, IPC_RMID, nullptr) != 0) {
      DbgPlain(10, "[%s] shmctl(%d, IPC_RMID) failed (err=%d)", "IpcAllocShmem", id, errno);
    }
    DbgPlain(10, "[%s] shmat(%d) failed (err=%d)", "IpcAllocShmem", id, err);
    ErhMark(IPC_ERR_SHMATTACH, err, "IpcAllocShmem", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  NoteSegment(e, id, key, address, size, 1);
  if (addr != nullptr) *addr = address;
  return 0;
}

int IpcAttachShmem(int handle, int key, void** addr, int size) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcAttachShmem");
  if (e == nullptr) return -1;
  const int mode = IpcShmemMode();
  // No IPC_CREAT here, so a missing key gives ENOENT instead of a new segment. A size larger than
  // the existing segment makes shmget fail.
  int id = cmnSys.shmget((key_t)key, (size_t)size, mode);
  int err = errno;
  // The creator may not have made the segment yet.
  for (int retry = 0; id < 0 && err == ENOENT && retry < IPC_SHM_ATTACH_RETRIES; retry++) {
    CmnSleepMs(IPC_SHM_ATTACH_PAUSE_MS);
    id = cmnSys.shmget((key_t)key, (size_t)size, mode);
    err = errno;
  }
  if (id < 0) {
    DbgPlain(5, "[%s] shmget(%d, %d, IPC_SHMEM_PERM) failed (err=%d)", "IpcAttachShmem", key, size, err);
    ErhMark(IPC_ERR_SHMATTACH, err, "IpcAttachShmem", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  void* address = cmnSys.shmat(id, nullptr, 0);
  if (address == (void*)-1) {
    err = errno;
    DbgPlain(5, "[%s] shmat(%d) failed (err=%d)", "IpcAttachShmem", id, err);
    ErhMark(IPC_ERR_SHMATTACH, err, "IpcAttachShmem", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  NoteSegment(e, id, key, address, size, 0);
  if (addr != nullptr) *addr = address;
  return 0;
}

int IpcGetShmemKey(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetShmemKey");
  if (e == nullptr) return -1;
  // The entry keeps its old shmKey after a detach, so the flag, not the key, tells whether there
  // is a segment to report.
  if (e->shmAttached == 0) {
    ErhMark(IPC_ERR_SHMNONE, 0, "IpcGetShmemKey", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  return e->shmKey;
}

// Detaches the entry's segment, marking failures under `caller`.
static int Detach(IpcEntry* e, const char* caller) {
  if (e->shmAttached == 0) {
    ErhMark(IPC_ERR_SHMNONE, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  if (cmnSys.shmdt(e->shmAddr) != 0) {
    int err = errno;
    DbgPlain(5, "[%s] shmdt(%p) failed (err=%d)", caller, e->shmAddr, err);
    ErhMark(IPC_ERR_NOTHING, err, caller, ERH_SEV_WARNING, rcsid, __LINE__);
    // The entry stays marked as attached with its address intact, so the detach can be tried
    // again.
    return -1;
  }
  e->shmAttached = 0;
  // The address means nothing once detached.
  e->shmAddr = nullptr;
  return 0;
}

static int FreeSegment(IpcEntry* e, const char* caller) {
  if (e->shmAttached == 0) {
    ErhMark(IPC_ERR_SHMNONE, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  if (e->shmCreated == 0) {
    ErhMark(IPC_ERR_SHMFREE, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  // Detach clears only the flag and the address; shmId survives for the shmctl below. If the
  // detach fails, the segment is not removed.
  if (Detach(e, caller) != 0) return -1;
  // IPC_RMID marks the segment for destruction; peers still attached keep their mapping until the
  // last one detaches.
  if (cmnSys.shmctl(e->shmId, IPC_RMID, nullptr) != 0) {
    int err = errno;
    DbgPlain(5, "[%s] shmctl(%d, IPC_RMID) failed (err=%d)", caller, e->shmId, err);
    ErhMark(IPC_ERR_SHMFREE, err, caller, ERH_SEV_WARNING, rcsid, __LINE__);
    return -1;
  }
  return 0;
}

// A creator that wants the segment gone calls IpcFreeShmem instead: after a plain detach,
// FreeSegment refuses the entry because nothing is attached.
int IpcDetachShmem(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcDetachShmem");
  return e != nullptr ? Detach(e, "IpcDetachShmem") : -1;
}

int IpcFreeShmem(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcFreeShmem");
  return e != nullptr ? FreeSegment(e, "IpcFreeShmem") : -1;
}

int IpcEntryDetachShmem(IpcEntry* entry) { return entry != nullptr ? Detach(entry, "IpcDetachShmem") : -1; }

// A null entry returns -1 without a mark.
int IpcEntryFreeShmem(IpcEntry* entry) { return entry != nullptr ? FreeSegment(entry, "IpcFreeShmem") : -1; }
