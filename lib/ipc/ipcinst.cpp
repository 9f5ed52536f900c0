// IPC instance start-up and access.  The instance is made zeroed by the
// context's slot machinery; IpcInit gives every field its starting value.
// The at-exit teardown is registered once per process.
#include "ipc/ipcinst.h"

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "cmn/core/cmndefine.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchost.h"
#include "ipc/ipcint.h"
#include "ipc/ipcload.h"
#include "ipc/ipcnegstep.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcsignal.h"
#include "ipc/ipwrap.h"
#include "ipc/secipc.h"
#include "ipc/sconfig.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcinst.cpp#1 $";

// Adapts IpcInstanceFree to the untyped hook signature of the slot descriptor; the second argument
// is not used.
static void DestroyHook(void* instance, int) { IpcInstanceFree(static_cast<IpcInstance*>(instance)); }

static void ExitHook(void* instance) { IpcInstanceExitHook(static_cast<IpcInstance*>(instance)); }

const PtdDescriptor IpcInstancePtd = {"IpcInstance", nullptr, sizeof(IpcInstance), nullptr, ExitHook, DestroyHook,
                                      nullptr};

IpcInstance* IpcPeekInstance(void) { return IpcCurrentInstance(); }

int IpcIsInitialized(void) { return IpcPeekInstance() != nullptr ? 1 : 0; }

IpcInstance* IpcGetInstance(const char* caller) {
  IpcInstance* inst = IpcCurrentInstance();
  // One return serves two cases: a found instance, or NULL while the at-exit teardown runs. In the
  // second case nothing is logged or marked, so late callers must still test the result.
  if (inst != nullptr || IpcAtExitRunning()) return inst;
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] EIPCNOTINIT, caller:%s",
             "IpcGetInstance", caller != nullptr ? caller : "");
  DbgDumpStack(-2);
  ErhMark(IPC_ERR_NOTINIT, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
  return nullptr;
}

// The socket API numbers this build uses, for traces read on other systems.
static void TraceSocketDefines(void) {
  // Testing the level once spares the separate DbgPlain calls when the trace is off.
  if (!DbgIsLevelOn(112)) return;
  DbgPlain(112, "=== Socket API defines ===");
  DbgPlain(112, "  %s -> %d", "AF_INET    ", AF_INET);
  DbgPlain(112, "  %s -> %d", "AF_INET6   ", AF_INET6);
  DbgPlain(112, "  %s -> %d", "SOCK_STREAM", SOCK_STREAM);
  DbgPlain(112, "  %s -> %d", "SOCK_DGRAM ", SOCK_DGRAM);
  DbgPlain(112, "  %s -> %d", "IPPROTO_TCP", IPPROTO_TCP);
  DbgPlain(112, "  %s -> %d", "IPPROTO_UDP", IPPROTO_UDP);
  DbgPlain(112, "%s", "");
}

// The ZR4IPC* settings, each keeping its current value as the default.
static void ReadSettings(IpcGlobal* g) {
  // Each call gets the address of a field that already holds its default, so the global record
  // must be filled before this runs.
  EnvReadInt("ZR4IPCNETSLEEP", &g->netSleep);
  EnvReadInt("ZR4IPCNETBANDW", &g->netBandwidth);
  EnvReadInt("ZR4IPCNOSENDRECVLOOP", &g->noSendRecvLoop);
  EnvReadInt("ZR4IPCSECGRACEPERIOD", &g->secGracePeriod);
  EnvReadInt("ZR4IPCKEEPALIVE", &g->keepAlive);
  EnvReadInt("ZR4IPCKEEPALIVETIME", &g->keepAliveTime);
  EnvReadInt("ZR4IPCKEEPALIVEINTERVAL", &g->keepAliveInterval);
  int firewall = 0;
  EnvReadInt("ZR4IPCFIREWALL", &firewall);
  // The bit is only ever added: a setting of 0 or none leaves cmnFirewallMode as it was, including
  // a loopback bit set earlier.
  if (firewall != 0) cmnGlobal->cmnFirewallMode |= IPC_FIREWALL_LOOPBACK;
}

int IpcInit(int secure) {
  IpcInstance* inst = IpcPeekInstance();
  // Fetched before the early return below, so that a context which already has an instance still
  // gets its settings record.
  IpcGlobal* global = IpcGetGlobal();
  // A repeated start ends here, before the settings and SecInit. IpcInit(1) after IpcInit(0)
  // therefore returns 0 without starting TLS, and so does a retry after IPC_INIT_NOTLS.
  if (inst != nullptr) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcInit", 60, "secure:%d", secure);
  inst = static_cast<IpcInstance*>(CmnCtxGet(&IpcInstancePtd, CMN_SLOT_IPC));
  if (inst == nullptr || global == nullptr) {
    DbgFcnOut(rcsid, __LINE__, "IpcInit", 60, "(int) %d", -1);
    return -1;
  }
  // The handle table stores pointers to entries, which IpcInstanceFree must free itself; the
  // priority list keeps its int32_t values inside its own elements.
  link_init(&inst->IpcHandleTable, LINK_POINTER_MODE);
  link_init(&inst->priorityList, sizeof(int32_t));

  // The zeroed record is not a valid start: descriptor 0 is a real one, so unused sockets and poll
  // places must hold -1.
  inst->listenPort = IPC_PORT_NONE;
  inst->listenSock4 = -1;
  inst->listenSock6 = -1;
  inst->pollListen4 = {-1, 0};
  inst->pollListen6 = {-1, 0};
  inst->lastEvent = IPC_NO_EVENT;
  inst->lastHandle = -1;
  inst->lastIncoming = 0;
  inst->netLoad = 1.0;
  IpcSetMaxNetLoad(0.0);
  inst->sconfig = sconfigUndef;
  inst->piValue = nullptr;
  inst->piFlags = 0;
  inst->negHeld = 0;
  inst->negBudget = IPC_NEG_BUDGET;
  inst->trafficDue = 0;

  TraceSocketDefines();
  IpcHostTablesInit(inst);
  ReadSettings(global);
  inst->recv = {0, 0};
  inst->send = {0, 0};
  // With SIGPIPE ignored, a write to a closed peer fails with EPIPE instead of ending the process.
  IpcIgnoreSigPipe();

  // Without TLS libraries the result is IPC_INIT_NOTLS and IPC runs plain.
  int rc = secure != 0 ? SecInit() : 0;

  // The flag belongs to the process, not the instance, so a start after IpcTerminate does not
  // register IpcAtExit a second time.
  static bool atExitRegistered = false;
  if (!atExitRegistered) {
    atExitRegistered = true;
    CmnAtExit(IpcAtExit);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcInit", 60, "(int) %d", rc);
  return rc;
}

int IpcInitSecure(void) { return IpcInit(1); }

// Works in two passes over the handle table: the first releases what the entries hold, the second
// frees the entries, so no release runs after a neighbouring entry is gone.
void IpcInstanceFree(IpcInstance* inst) {
  if (inst == nullptr) return;
  LinkIter it;
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    IpcEntry* entry = static_cast<IpcEntry*>(it.payload);
    // An entry owned by another instance is skipped here and in the second pass; it stays alive
    // for its owner.
    if (!IpcTableHolds(inst, entry)) continue;
    IpcEntryReleaseHeld(entry, IPC_HELD_DESCRIPTORS);
  }
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    IpcEntry* entry = static_cast<IpcEntry*>(it.payload);
    if (IpcTableHolds(inst, entry)) safe_free(entry, rcsid, __LINE__);
  }
  // Until this call the table still holds the addresses of freed entries, so nothing may look up a
  // handle between the second pass and here.
  link_clear(&inst->IpcHandleTable);
  link_clear(&inst->priorityList);
  IpcReconFreeClosed(inst);
  IpcCloseListenSockets(inst);
  IpcFreePollHolder(inst);
  IpcHostTablesFree(inst);
  Sconfig_free(&inst->sconfig);
}
