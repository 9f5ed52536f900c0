// The asynchronous machines: a send and a receive of one frame in pieces
// that never wait, armed by IpcSendAsync / IpcReceiveAsync and driven by the
// asynchronous wait, the flush, IpcSendCached or a caller of its own; the
// send of a user cache through its IpcCacheOps; the flush of a pending send.
//
// States: 0 idle, 1 the length word, 2 the body (or the whole inline frame
// of up to 252 bytes).  The receive goes into a caller's buffer or the
// receive StrMsg.  TCP sockets are made non-blocking; a machine run writes
// or reads what the descriptor takes; with ZR4IPCNOSENDRECVLOOP set
// (IpcGlobal::noSendRecvLoop) on a plain connection it gives way after every
// step, otherwise it goes on until the descriptor would block (counted in
// the statistics' send.nblocked and recv.nblocked).  A machine result is the
// handle when it ended a step with an event on the entry, -2 when more is to
// come, -1 for a state it does not know.
//
// A user cache (IpcCacheOps) feeds the send machine: IpcSendCached puts a
// buffer and starts the machine when it is idle; at the end of each frame
// the machine says sent and asks getNext for the next one.  A put, sent or
// getNext that closes its own handle ends the machine at once: the released
// entry is not read again, and the machine, IpcSendCached, the flush and the
// wait that drove it give -1 with 3001 marked.
#pragma once

#include "ipc/ipcrec.h"

// Runs the send machine of `entry` once (see the module comment).  Events:
// IPC_WRITE_OK_EVENT (frame sent; with cache ops: the cache has nothing more,
// or the descriptor would block), IPC_CLOSE_EVENT (nothing written, or the
// peer is gone: 3018), IPC_ERROR_EVENT (another write error: 3018; or the
// cache's getNext gave length -1).  Without anything armed and without cache
// ops: -2, logged ("IPC_FSM_NO_SEND") and marked 3036 the first 10 times in
// a process.  -1 with 3029 for an unknown state (or a NULL entry).
int IpcSendAsyncCallBack(IpcEntry* entry);

// Runs the receive machine of `entry` once.  Events: IPC_READ_OK_EVENT (the
// frame is in the caller's buffer or the receive StrMsg), IPC_CLOSE_EVENT
// (the peer closed), IPC_ERROR_EVENT (3017 read failed; 3030 invalid length
// word or buffer too small).  Without anything armed: -2, logged
// ("IPC_FSM_NO_RECEIVE") and marked 3036 the first 10 times in a process.
// Every -2 leaves the context's lastIncoming on the handle.  -1 for a NULL
// entry.
int IpcReceiveAsyncCallBack(IpcEntry* entry);

// Hands `length` bytes (`buffer` NULL: the send StrMsg with its final NUL)
// to the put slot of the handle's cache ops and, when no send is in
// progress, runs the send machine until it stops giving way.  0 when the
// cache took the buffer and the machine did not fail; -1 for an unknown
// handle, without cache ops, when put refused, or when the machine ended
// with -1 or with an event other than IPC_WRITE_OK_EVENT.
int IpcSendCached(int handle, const void* buffer, int length);

// Drives a pending asynchronous send to its end, waiting for the handle to
// be writable (each wait at most `timeout` seconds, -1 without limit).  1 when
// nothing is left to send (also at once when nothing was pending); 0 when a
// wait timed out; -1 for an unknown handle, a failed wait, a machine failure,
// or a send that the machine ended with IPC_CLOSE_EVENT or IPC_ERROR_EVENT.
int IpcFlushAsyncHandle(int handle, int timeout);
