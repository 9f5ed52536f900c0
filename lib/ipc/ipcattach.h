// The calls through which a started program takes over the connection its
// starter handed it, and receives on it with a time-out: the agents' own
// names for the plain attach and receive.
//
// These are the plain forms: a connection handed over with reconnect
// metadata (ZR4ATTACHED_HANDLE_METADATA), the TLS handshake an attached
// connection may need and the handling of MSG_SSL_RECONNECT between frames
// come with the transport reconnect; until then an attached connection is
// plain and without reconnect, as one handed over without metadata is.
#pragma once

// A handle for the connection on `readFd` and `writeFd` (an agent: 0 and 1).
// The handle owns the descriptors.  -1 as IpcAttachConnectionBase.
int IpcAttachConnection(int readFd, int writeFd);

// Receives one frame into `buffer` of `size` bytes (NULL: the handle's
// receive StrMsg), waiting at most `timeout` seconds (0 or less: without
// limit).  N; 0 when the peer closed; -1 on failure (3017 for the time-out).
int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout);
