// The TLS re-handshake that MSG_SSL_RECONNECT (400) asks for, and the
// receive calls that handle it.
//
// When a process hands a TLS connection to another process, the TLS state
// cannot go with the socket: the handing side sends MSG_SSL_RECONNECT
// through the old session (SecIpcSendReconnect), the receiving process runs a
// fresh TLS server handshake on the socket, and the peer, reading
// MSG_SSL_RECONNECT, runs a fresh TLS client handshake on the same socket.
// On a handle without TLS session every call here passes the receive's
// result through unchanged.  Ids are read within the bytes received.
#pragma once

#include "cmn/msg/strmsg.h"

// After a string receive with result `result` into `msg` (NULL: the handle's
// receive StrMsg): while what arrived is MSG_SSL_RECONNECT, runs the TLS
// client handshake and receives the next message the same way (with
// `timeout` seconds).  The last receive's result; -1 for an unknown handle
// (3001) or a failed handshake.
int SecIpcHandleReconnectStrMsg(int result, int handle, StrMsg* msg, int timeout);

// Receives one frame into `buffer` of `size` bytes (NULL: the receive
// StrMsg) with MSG_SSL_RECONNECT handled as above.  Bytes; 0 when the peer
// closed; -1 on failure.
int SecIpcHandleReconnectMsgData(int handle, void* buffer, int size, int timeout);

// SecIpcHandleReconnectMsgData: the agents' receive call, with and without
// time-out.
int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout);
int IpcReceiveData(int handle, void* buffer, int size);

// Sends MSG_SSL_RECONNECT on a TLS handle, neither counted nor kept.  The
// send's result; 0 on a handle without TLS session (nothing sent); -1 for an
// unknown handle (3001).
int SecIpcSendReconnect(int handle);

// Waits (`timeout` seconds per frame) for MSG_SSL_RECONNECT and runs the
// handshake.  One other frame before it is tolerated and stays to be
// received next.  0 when the request came and the handshake succeeded, also
// on a handle without TLS session; -1 for an unknown handle, a failed
// receive, a second other frame or a failed handshake.
int SecIpcExpectReconnect(int handle, int timeout);

// Peeks one frame: 2 when it was MSG_SSL_RECONNECT and the handshake
// succeeded (the frame consumed); 1 when another frame waits (it stays as
// read-ahead) or the handle has no TLS session; the peek's result when it
// is 0 or less; -1 for an unknown handle or a failed handshake.
int SecIpcCheckReconnect(int handle, int timeout);
