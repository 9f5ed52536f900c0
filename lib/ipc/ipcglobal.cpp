// Process-wide IPC settings: one static record with the load-time defaults,
// shared by every context that IpcInit points at it.
#include "ipc/ipcglobal.h"

#include "cmn/core/ctx.h"

const Guid INVALID_GUID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The defaults in one place; IpcGlobalSetDefaults copies them.
static const IpcGlobal kDefaults = {
    -1,       // netSleep
    100,      // netBandwidth
    20,       // secGracePeriod
    1,        // keepAlive
    600,      // keepAliveTime
    600,      // keepAliveInterval
    0,        // noSendRecvLoop
    0,        // protocolInfoTimeout
    nullptr,  // intrHook
    {},       // tls
    nullptr,  // passPortMap
    0,        // passSockets
};

static IpcGlobal ipcGlobalStatic = kDefaults;

void IpcGlobalSetDefaults(IpcGlobal* global) {
  if (global == nullptr) return;
  IpcSslState tls = global->tls;
  *global = kDefaults;
  global->tls = tls;
}

IpcGlobal* IpcPeekGlobal(void) {
  return cmnGlobal != nullptr ? static_cast<IpcGlobal*>(cmnGlobal->ipcGlobal) : nullptr;
}

IpcGlobal* IpcGetGlobal(void) {
  if (cmnGlobal == nullptr) return nullptr;
  if (cmnGlobal->ipcGlobal == nullptr) cmnGlobal->ipcGlobal = &ipcGlobalStatic;
  return static_cast<IpcGlobal*>(cmnGlobal->ipcGlobal);
}
