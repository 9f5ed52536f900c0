// Socket-passing requests on the accepting side of a negotiation: a client
// that reached this process through a host's inet service asks it to hand
// the connection on (IPC_PASS_CLIENT), or a proxy hands a client's
// connection to this process (IPC_PASS_PROXY).
//
// This process passes no sockets: every such request is refused as disabled
// by configuration, with error 88 in the reply and a security-alert line in
// the shared log.
#pragma once

#include "ipc/ipcproto.h"
#include "ipc/ipcrec.h"

// Error reported to a client whose socket-passing request is refused by
// configuration.
#define IPC_PASS_ERR_DISABLED 88

// Handles the request in `entry->pass` (just received in `received`) of the
// connection *handle, replying with a copy of `own` when it refuses.  0: the
// connection stays here (no request); -1: refused, the reply sent, the
// handle closed and *handle -1 (nothing marked).
int IpcHandleSocketPassing(int* handle, IpcEntry* entry, const IpcProtocolInfo* own);
