// Closing, releasing and teardown.  Release drops an entry's number from its
// owner's table only when that element holds this very entry, so a table
// never loses an element that belongs to another entry.
#include "ipc/ipcexit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipchost.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsignal.h"
#include "ipc/ipcsockopt.h"
#include "ipc/ipwrap.h"
#include "ipc/secipc.h"
#include "ipc/sconfig.h"

// Ends connections one at a time or all together. A close runs IpcCloseAt, which closes the
// descriptors and segment, and then IpcEntryRelease, which takes the number out of the tables and
// frees the record, so an entry pointer must not be used afterwards. IpcExit applies this to the
// whole table before it frees the instance's own lists and sockets; IpcTerminate, the exit handler
// and the interrupt handler all lead there.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcexit.cpp#1 $";

// While this is 0, IpcInstanceExitHook does nothing and the instance is not torn down through it.
int cmnDefine_IPC_FREE_CONTEXT = 0;

static int atExitRunning = 0;

int IpcAtExitRunning(void) { return atExitRunning; }

int IpcEntryRelease(IpcEntry* entry) {
  if (entry == nullptr) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcEntryRelease", 112, "handle:%d", entry->handle);
  IpcEntryNoteEvent(entry, IPC_NO_EVENT);
  // With 0, neither descriptors nor segment are closed: IpcEntryClose has done that before, and a
  // plain IpcReleaseIpcHandle leaves them open.
  IpcEntryReleaseHeld(entry, 0);
  // The contents are gone, but the record keeps its number and its place in the table.
  if ((entry->entryFlags & IPC_EFLAG_KEEPENTRY) != 0) {
    DbgFcnOut(rcsid, __LINE__, "IpcEntryRelease", 112, "(int) %d", 0);
    return 0;
  }
  IpcInstance* owner = entry->owner;
  if (DbgIsLevelOn(66)) {
    DbgPlain(66, "[%s] %d (%d,%d)", "IpcEntryRelease", entry->handle,
             owner != nullptr ? owner->IpcHandleTable.count : 0, IpcHandleLimit());
  }
  // The number goes: so does its place on the priority list.
  if (owner != nullptr && entry->priorityPos != 0 && IpcTableHolds(owner, entry)) {
    link_remove(&owner->priorityList, entry->priorityPos);
    entry->priorityPos = 0;
  }
  // The table lets go before the memory is freed, so no lookup can find a freed entry.
  IpcTableRemove(owner, entry);
  safe_free(entry, rcsid, __LINE__);
  DbgFcnOut(rcsid, __LINE__, "IpcEntryRelease", 112, "(int) %d", 0);
  return 0;
}

int IpcEntryClose(IpcEntry* entry) {
  if (entry == nullptr) return 0;
  IpcInstance* inst = IpcPeekInstance();
  // An entry of another instance is not this context's to free; only the current table's reference
  // to it goes.
  if (entry->owner != inst) {
    IpcTableRemove(inst, entry);
    return 0;
  }
  // A passive reconnect handle whose connection was whole is remembered as
  // closed in order, so that its peer's reconnect learns that and no more.
  IpcReconRememberClosed(entry);
  int rc = IpcCloseAt(entry);
  // This runs the release of held state a second time, which finds the pointers already cleared.
  // It must come last because it normally frees the entry.
  IpcEntryRelease(entry);
  return rc;
}

int IpcCloseConnection(int handle) {
  if (IpcPeekInstance() == nullptr) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcCloseConnection", 60, "handle:%d", handle);
  int rc = 0;
  IpcEntry* entry = handle != -1 ? IpcGetEntry(handle, 1, "IpcCloseConnection") : nullptr;
  if (entry != nullptr) rc = IpcEntryClose(entry);
  DbgFcnOut(rcsid, __LINE__, "IpcCloseConnection", 60, "(int) %d", rc);
  return rc;
}

// Handle -1 is a no-op that returns 0, while an unknown handle returns -1; IpcCloseConnection
// returns 0 for both.
int IpcShutdownAndCloseConnectionEx(int handle, int flags, int timeout) {
  if (handle == -1) return 0;
  IpcEntry* entry = IpcPeekInstance() != nullptr ? IpcGetEntry(handle, 1, "IpcShutdownAndCloseConnectionEx") : nullptr;
  if (entry == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcShutdownAndCloseConnectionEx", 60, "handle:%d, flags:%x, timeout:%d", handle, flags,
           timeout);
  if (entry->type != IPC_TYPE_TCP) {
    int rc = IpcEntryClose(entry);
    DbgFcnOut(rcsid, __LINE__, "IpcShutdownAndCloseConnectionEx", 60, "(int) %d", rc);
    return rc;
  }
  if (entry->readSock != -1) {
    if (flags != 0 || timeout != 0) IpcShutdownAndDiscard(entry, flags, timeout);
    // A failure to set the linger option is not worth reporting, so its mark is cleared and the
    // close goes on.
    if (IpcSocketSetLinger(entry->readSock, 0) != 0) ErhClear(rcsid, __LINE__);
    int sock = entry->readSock;
    // Forgotten before the close, or IpcEntryClose below would see a write socket of its own and
    // close the same number again.
    if (entry->writeSock == sock) entry->writeSock = -1;
    if (ipw_close(&entry->readSock) != 0) {
      ErhMark(IPC_ERR_CLOSE, errno, "IpcShutdownAndCloseConnectionEx", ERH_SEV_WARNING, rcsid, __LINE__);
    } else {
      DbgPlain(112, "[%s] handle:%d. closed socket %d", "IpcShutdownAndCloseConnectionEx", handle, sock);
    }
  }
  // The rest as any close: a write socket of its own, the segment (removed
  // when made here, else detached), the state.
  IpcEntryClose(entry);
  DbgFcnOut(rcsid, __LINE__, "IpcShutdownAndCloseConnectionEx", 60, "(int) %d", 0);
  return 0;
}

int IpcShutdownAndCloseConnection(int handle) {
  // Used unless the environment gives other values: flags 1 and timeout 60.
  int flags = 1;
  int timeout = 60;
  EnvReadInt("ZR4SHUTDOWNFLAGS", &flags);
  EnvReadInt("ZR4SHUTDOWNTIMEOUT", &timeout);
  return IpcShutdownAndCloseConnectionEx(handle, flags, timeout);
}

int IpcReleaseIpcHandle(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcReleaseIpcHandle");
  if (entry == nullptr) return -1;
  return IpcEntryRelease(entry);
}

// Closes the first entry of the table; an element that stays (it holds no
// entry, or its entry could not release it) is dropped, so the loop ends.
static void CloseFirst(IpcInstance* inst) {
  int first = inst->IpcHandleTable.head;
  void** place = IpcTablePlace(inst, first);
  IpcEntry* entry = place != nullptr ? static_cast<IpcEntry*>(*place) : nullptr;
  if (entry != nullptr) {
    // Both keep flags are cleared first, since a teardown must free the record and its buffers
    // even if a reconnect was meant to use them.
    IpcEntryClearFlag(entry, IPC_EFLAG_KEEPENTRY);
    entry->reconFlags &= (uint8_t)~IPC_RECON_KEEP;
    IpcEntryClose(entry);
  }
  // Looked up again because the close may have removed the element. `entry` may be freed by now,
  // so it is only compared, never followed.
  place = IpcTablePlace(inst, first);
  if (place != nullptr && *place == entry) link_remove(&inst->IpcHandleTable, first);
}

void IpcExit(IpcInstance* inst) {
  // Remembered so that errors from the teardown are cleared only if none was marked before; an
  // earlier error stays for the caller to read.
  int marked = ErhGetError();
  DbgFcnIn(rcsid, __LINE__, "IpcExit", 30, "%s", "");
  if (inst == nullptr) {
    DbgFcnOut(rcsid, __LINE__, "IpcExit", 30, "%s", "");
    return;
  }
  IpcEnableSigPipe();
  IpcSigPipeUnshield();
  DbgPlain(-1, "============== IPC Statistics (pid=%d,tid=%d) ===================", (int)getpid(), 0);
  DbgPlain(-1, "recv.count:%llu", (unsigned long long)inst->recv.count);
  DbgPlain(-1, "recv.nblocked:%llu", (unsigned long long)inst->recv.nblocked);
  DbgPlain(-1, "send.count:%llu", (unsigned long long)inst->send.count);
  DbgPlain(-1, "send.nblocked:%llu", (unsigned long long)inst->send.nblocked);
  while (inst->IpcHandleTable.count > 0 && inst->IpcHandleTable.head != 0) {
    CloseFirst(inst);
    if (marked == 0 && ErhGetError() != 0) ErhClear(rcsid, __LINE__);
  }
  link_clear(&inst->IpcHandleTable);
  link_clear(&inst->priorityList);
  IpcReconFreeClosed(inst);
  Sconfig_free(&inst->sconfig);
  IpcCloseListenSockets(inst);
  IpcInterfaceListClear(inst);
  IpcHostTablesFree(inst);
  IpcFreePollHolder(inst);
  SecExit(atExitRunning);
  DbgFcnOut(rcsid, __LINE__, "IpcExit", 30, "%s", "");
}

int IpcTerminate(void) {
  IpcExit(IpcPeekInstance());
  if (cmnGlobal != nullptr) CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_IPC);
  return 0;
}

void IpcInstanceExitHook(IpcInstance* inst) {
  if (cmnDefine_IPC_FREE_CONTEXT != 0) IpcExit(inst);
}

void IpcAtExit(void) {
  atExitRunning = 1;
  IpcTerminate();
  atExitRunning = 0;
}

void IpcIntrCleanup(int) {
  static const char text[] = "IPC - SIGINT caught! Exiting...\n";
  // write is used because a signal handler must not enter stdio; the length leaves out the final
  // null byte.
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  IpcGlobal* global = IpcPeekGlobal();
  // Fetched before the teardown, so the call below does not depend on what that leaves. A hook
  // that returns 0 resumes the interrupted program, now without its instance; otherwise the
  // process exits with 1.
  IpcIntrHook hook = global != nullptr ? global->intrHook : nullptr;
  IpcTerminate();
  if (hook != nullptr && hook() == 0) return;
  exit(1);
}
