// The calls through which a started program takes over the connection its
// starter handed it, and receives on it with a time-out: the agents' own
// names for the plain attach and receive.
//
// A connection handed over with reconnect metadata
// (ZR4ATTACHED_HANDLE_METADATA) and the handling of MSG_SSL_RECONNECT between
// frames come with the transport reconnect; until then an attached
// connection is taken as one handed over without metadata: without
// reconnect, and secured only when the security configuration asks for TLS
// with the peer.
#pragma once

// A handle for the connection on `readFd` and `writeFd` (an agent: 0 and 1),
// with the TLS server handshake run on it when TLS is enabled in the client
// configuration and the peer's host must talk TLS.  The handle owns the
// descriptors.  -1 as IpcAttachConnectionBase, or for a failed handshake
// (3039).
int IpcAttachConnection(int readFd, int writeFd);

// Receives one frame into `buffer` of `size` bytes (NULL: the handle's
// receive StrMsg), waiting at most `timeout` seconds (0 or less: without
// limit).  N; 0 when the peer closed; -1 on failure (3017 for the time-out).
int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout);
