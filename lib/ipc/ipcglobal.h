// The process-wide IPC settings record and the all-zero GUID.
//
// The record hangs at cmnGlobal->ipcGlobal.  A context that has none gets the
// static record of this module, which holds the defaults from load time on:
// network sleep -1, bandwidth 100, grace period 20, keep-alive 1, keep-alive
// time and interval 600, no send/receive loop 0, everything else 0 or NULL.
#pragma once

#include "cmn/id/guid.h"
#include "ipc/ipcrec.h"

// The GUID of "no connection identity": all zero.
extern const Guid INVALID_GUID;

// Writes the defaults into every settings field of `global` (the TLS part is
// left alone).  Nothing for NULL.
void IpcGlobalSetDefaults(IpcGlobal* global);

// The context's settings record, NULL when the context has none yet (before
// the first IpcInit of the context) or no context exists.
IpcGlobal* IpcPeekGlobal(void);

// The context's settings record; a context without one is pointed at the
// static default record first.  NULL only without a context.
IpcGlobal* IpcGetGlobal(void);
