// Opening connections: a new handle connected to a peer, with or without
// the protocol-information negotiation that follows.
//
// The host is a name or an address literal; the port word carries the TCP
// port in its low 16 bits and the flags of ipcdefs.h (IPC_PORT_PASSING:
// through the host's inet service; IPC_PORT_NOLOCAL: no test whether the
// host is this one).  The time-out in seconds bounds the connect of each
// address (0 or less: blocking connect).  A connect that fails leaves no
// handle behind; its reason is marked by the connect (3012, 3011, ...).
#pragma once

#include "ipc/ipcnegotiate.h"
#include "ipc/ipcrec.h"

// A new handle of the calling context connected to `host`.  The handle, or
// -1 (3004 without instance, 3002 when the table is full, or the connect's
// error).
int IpcConnectTo(const char* host, int portWord, int timeout);

// IpcConnectTo with IPC_PORT_NOLOCAL added: the name is used as given.
int IpcConnectToByName(const char* host, int portWord, int timeout);

// IpcConnectTo (the connection without negotiation).
int IpcConnectToPlain(const char* host, int portWord, int timeout);

// IpcConnectTo, then the connecting side of the negotiation with `info`
// (NULL: a record of its own) and `flags`.  The handle, or -1: a failed
// negotiation has closed the handle already.
int SecIpcConnectToProcess(const char* host, int portWord, int timeout, IpcProtocolInfo* info, int flags);

// SecIpcConnectToProcess without record and with IPC_NEG_CONFIG (TLS as the
// security configuration says): the connect call of the agents.
int IpcConnectToProcess(const char* host, int portWord, int timeout);

// The same with the caller's record, IPC_NEG_CONFIG.
int IpcConnectToProcessEx(const char* host, int portWord, int timeout, IpcProtocolInfo* info);

// The same without record and with flags 0 (queries of the inet service).
int IpcConnectToProcessNeg(const char* host, int portWord, int timeout);

// IpcConnectToPlain; a port word with IPC_PORT_PASSING then negotiates with
// IPC_NEG_ASGIVEN (the handle is closed and -1 returned when that fails).
int IpcConnectToProcessDataTransfer(const char* host, int portWord, int timeout);
