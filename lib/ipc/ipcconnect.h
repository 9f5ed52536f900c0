// Outgoing connections of an entry and descriptors attached as a handle.
//
// IpcConnectAt tries the addresses of the host in order.  A host that is this
// machine is reached as "localhost", and unless the port is a virtual port
// (1..9) or ZR4IPCPASSLOCAL is set its connection goes straight to the port
// (the passing flag dropped); with IPC_PORT_PASSING a remote peer is reached
// through the host's inet service, which passes the connection on (the entry's
// pass record says which port).  The error handler's information text names
// the target ("host:portword") while the connect runs, so a failure report
// names it.
#pragma once

#include "ipc/ipcrec.h"

// Connects the entry to `host` on the port of `portWord` within `timeout`
// seconds per address (0 or less: blocking connect).  Remembers the host
// and the word as the reconnect target, fills the peer address, its text,
// the peer host and the locality, and sets linger and keep-alive.  Returns
// the entry's handle; -1 when the locality cannot be decided, the host has no
// address, or with 3012 (severity 3) when no address could be connected (the
// entry then is TCP without a socket; the caller releases it).
int IpcConnectAt(IpcEntry* entry, const char* host, int portWord, int timeout);

// Waits up to `timeout` seconds (0: not at all, negative: without limit)
// for the non-blocking connect of the entry's read socket.  0 connected; -1
// failed (errno the connect's error, or the wait's); -2 time-out (errno
// ETIMEDOUT).
int IpcWaitForConnect(IpcEntry* entry, int timeout);

// Makes the entry a TCP entry on `readSock` and `writeSock`, decides its
// locality and sets linger 600 and keep-alive on each socket (failures of
// the options are cleared).
void IpcEntrySetSockets(IpcEntry* entry, int readSock, int writeSock);

// A handle for two descriptors the process already has (an inherited
// connection): an existing TCP handle on exactly these two is returned
// again.  The new handle owns the descriptors.  -1 without instance, with
// 3033 (severity 3) for -1 or a descriptor that is not open, or when the
// handle table is full.
int IpcAttachConnectionBase(int readSock, int writeSock);
