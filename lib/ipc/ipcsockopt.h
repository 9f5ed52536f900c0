// Socket options of IPC handles (close-on-exec, linger, keep-alive,
// TCP_NODELAY, buffer sizes), the connection test, closing only the read
// socket, and the orderly shutdown that drains what the peer still sends.
//
// Option failures mark error 3035; the connect and attach paths clear them
// again, so a connection never fails because an option could not be set.
// SO_LINGER is applied only when ZR4IPCLINGER asks for it.
#pragma once

#include "ipc/ipcrec.h"

// Bits of the shutdown mode of IpcShutdownAndDiscard.
#define IPC_SHUT_HOW 0x3           // 1 the sending side, 2 both, 3 the receiving side, 0 none
#define IPC_SHUT_SEND 1
#define IPC_SHUT_BOTH 2
#define IPC_SHUT_RECV 3
#define IPC_SHUT_SLEEPAFTER 0x4    // sleep the seconds after the shutdown (when not draining)
#define IPC_SHUT_SLEEPBEFORE 0x8   // sleep the seconds before the shutdown

// Sets close-on-exec on `fd`.  0, or -1 when fcntl failed (traced).
int IpcNoInheritHandle(int fd);

// Clears (`inherit` non-zero) or sets close-on-exec on the read and the
// write descriptor of a TCP or pipe-pair handle, after copying them into the
// handle's poll variables.  0 (also for other kinds, untouched); -1 for an
// unknown handle or when fcntl failed.
int IpcInheritHandle(int handle, int inherit);

// SO_LINGER by ZR4IPCLINGER (read at every call): unset or 0 sets nothing;
// above 1 linger on with that many seconds; 1 or negative linger on with
// `seconds`, or off when they are 0.  0, or -1 with 3035 (severity 0).
int IpcSocketSetLinger(int sock, int seconds);

// Keep-alive by the process settings: nothing when switched off or for a
// descriptor that is not a socket; TCP_KEEPIDLE and TCP_KEEPINTVL when
// non-zero (failures only traced), then SO_KEEPALIVE.  0, or -1 with 3035
// (severity 0) when SO_KEEPALIVE cannot be set.
int IpcSocketSetKeepAlive(int sock);

// Sets TCP_NODELAY to `value` on a TCP handle's write socket, once per
// handle (status IPC_STATUS_NODELAY).  0; -1 for an unknown handle (3001),
// another kind, or with 3035 (severity 3) when setsockopt fails.
int IpcSocketFlush(int handle, int value);

// Sets the send and receive buffer sizes of a TCP handle from ZR4IPCSNDBUF
// and ZR4IPCRCVBUF when they are non-zero (the sizes the kernel keeps are
// traced).  0; -1 for an unknown handle, with 3034 for another kind, or with
// 3035 when a size cannot be set (severity 3).
int IpcSocketMaxTCPBuffers(int handle);

// 1 when a TCP handle's read socket has a peer (getpeername), 0 when not;
// -1 for an unknown handle, or with 3034 (severity 0) for another kind.
int IpcTestConnection(int handle);

// Closes a TCP handle's socket unless the entry keeps its socket
// (IPC_EFLAG_KEEPSOCK): the read socket and a write socket of its own; both
// become -1, so no later send writes to a descriptor that another file
// reused.  The kind and the handle stay.  Nothing for an unknown handle.
void IpcJustCloseSocket(int handle);

// Orderly shutdown of a TCP entry's read socket by `mode` (IPC_SHUT_*), with
// optional sleeps of `seconds`; with IPC_SHUT_SEND and seconds above 0 it
// reads and discards what still arrives (2048 bytes at a time) until the
// peer closes, a read fails or `seconds` have passed since the drain began.
// 0 (also for other kinds, untouched); -1 for NULL, with 3013 (severity 0)
// when shutdown fails, or when the drain ended by a failure or time-out.
int IpcShutdownAndDiscard(IpcEntry* entry, int mode, int seconds);
