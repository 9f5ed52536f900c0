// Socket-passing requests on the accepting side of a negotiation: a client
// that reached this process through a host's inet service asks it to hand
// the connection on (IPC_PASS_CLIENT), or a proxy hands a client's
// connection to this process (IPC_PASS_PROXY).
//
// Passing (mode 1) happens only when the process allows it (IpcGlobal
// passSockets, set through IpcSetConfig) for a port of 1..65535: the port is
// mapped (IpcGlobal passPortMap), the local service connected, told the
// client's record and a rendezvous path (mode 2), and the client's socket
// handed over (ipchandover.h); this process then keeps nothing of the
// client.  A virtual port (1..9) under firewall bit 0x80, or a port the map
// answers -1 for, makes the request an ordinary connection to this process.
// Taking over (mode 2) happens only on a connection from this host, for a
// rendezvous path this host's processes make, and never under firewall bit
// 0x80; the connection then goes on with the client (mode 3 in the reply).
// A refusal by configuration replies error 88 and writes a security-alert
// line to the shared log; a failed step replies its system error.
#pragma once

#include "ipc/ipcproto.h"
#include "ipc/ipcrec.h"

// Error reported to a client whose socket-passing request is refused by
// configuration.
#define IPC_PASS_ERR_DISABLED 88

// Handles the request in `entry->pass` of the connection *handle, whose
// received record is `received` (forwarded to the target in mode 1),
// replying with a copy of `own` when it refuses.  0: the connection stays
// here (no request, an ordinary connection, or mode 3 after a take-over);
// -1: the connection was passed on, or refused with the reply sent; the
// handle is closed and *handle -1 either way (nothing marked).
int IpcHandleSocketPassing(int* handle, IpcEntry* entry, const IpcProtocolInfo* own,
                           const IpcProtocolInfo* received);
