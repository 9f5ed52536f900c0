// Listening and accepting: the listen calls of a context (which also say how
// an accepted connection negotiates, IpcInstance::piFlags), the configured
// port range of a listen on port 0, and the accept of a new connection into
// a handle.
//
// A listen on port 0 takes the first free port of the range that
// ZR4PORTRANGESPEC gives this program ("name:low-high" entries separated by
// ';' or ','; a name starting with 'x' matches every program whose name
// contains the rest; an exact name wins over patterns and the last entry
// that applies wins) or else ZR4PORTRANGE ("low-high"); without either the
// kernel chooses.
#pragma once

#include "ipc/ipcrec.h"

// Listens on the port word for the calling context (IpcAcceptConnectionsBase)
// and, on success, accepts connections without a listener record and with
// negotiation flags 0: a first message is peeked, so clients that negotiate
// and clients that do not are both served.  0; -1 without instance (3004) or
// as the listen.
int IpcAcceptConnections(int portWord);

// The same; on success the listener record is `info` (kept by the caller
// while the context listens) and the flags IPC_PI_REQUIRED.
int IpcAcceptConnectionsPI(int portWord, IpcProtocolInfo* info);

// IpcAcceptConnectionsPI without record.
int IpcAcceptConnectionsPIDefault(int portWord);

// The listen, then the flags IPC_PI_OPTIONAL | IPC_PI_PLAIN_ACCEPT whatever
// its result.  0; -1 without instance (3004) or as the listen.
int IpcAcceptConnectionsDataTransfer(int portWord);

// Listens with IpcAcceptConnections unless the context listens already.
// The published port word (IpcGetListenPort): IPC_PORT_NONE when not
// listening.
int IpcOpenListenPort(int portWord);

// The port range configured for this program into *low and *high.  1 with a
// range; 0 when none is configured; -1 when the setting that applies cannot
// be read (a debug.log line says why; *low and *high are then unchanged).
int IpcGetPortRange(int* low, int* high);

// Accepts the next connection on `listenSock` into a new handle of `inst`
// (the blocking wait's accept): a TCP entry, close-on-exec, linger and
// keep-alive set, status IPC_STATUS_NOTNEGOT, locality and peer host
// decided, event IPC_CONNECT_EVENT.  The handle; -1 when the table is full
// (3002) or with 3016 (severity 3, debug.log line) when accept failed (the
// context's last event is then IPC_NO_EVENT).
int IpcNewConnection(IpcInstance* inst, int listenSock);

// The same for the asynchronous wait in the calling context: the status
// byte is left alone and the peer host always comes from IpcGetPeer.  -1 at
// once without instance.
int IpcAcceptAsyncCallBack(int listenSock);
