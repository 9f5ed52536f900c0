// Frames: the blocking send and receive of one message on a handle, the
// read-ahead (peek) of one frame, the string-message operations built on
// them and the trace dump of a string message.
//
// A frame is a 4-byte big-endian length N and N body bytes, the same on
// sockets and pipes; nothing says whether the body is a string message or
// raw bytes.  A string message travels with its final NUL (N = len + 1).  A
// body of at most IPC_INLINE_MAX bytes leaves in one write from the entry's
// inline frame; a longer one as the length word and the body in two writes.
// A receive reads the length word and then exactly N bytes into the caller's
// buffer or into a string message sized for them (DynBufChkSizeL in receive
// mode: len = N - 1, zero bytes behind the body, so a later
// StrParseInitL(msg, nullptr) stays inside it).
//
// A frame that does not fit is refused with 3030 without losing step with
// the peer: when N is no more than the string-message maximum its body is
// read and dropped; a length word above it (a broken peer) marks the handle
// broken (read-ahead size -1), and every later receive on it fails at once.
// So does a receive that fails inside a frame (a time-out or a read error
// after the length word began): the rest of that frame is never read as
// frames.  A peek keeps the frame (an empty one too) as read-ahead for the
// next receive of any kind.
//
// The end of the stream at a frame boundary is the peer's orderly close, on
// every handle, reconnect enabled or not: the receive returns 0, marks
// nothing and leaves the handle's event IPC_CLOSE_EVENT.  A frame of length 0
// is a frame: the receive returns 0 for it too, with IPC_READ_OK_EVENT, so a
// caller that must tell the two apart asks IpcGetEvent after a 0.  With
// reconnect enabled, a connection that ends inside a frame, or after a
// transfer on it failed, is a cut (3017, ECONNRESET) that the active end
// mends by reconnecting and the passive end waits out (ipcrecon.h).
//
// Time-outs are whole seconds, 0 or less waits without limit.  Every
// operation looks its handle up under its own name (3001 for an unknown one).
#pragma once

#include "cmn/msg/strmsg.h"

// ---- Raw frames -----------------------------------------------------------------

// Sends one frame of `length` bytes (`data` NULL: the handle's send StrMsg
// with its final NUL) on the write socket or the active pipe end.  Returns
// N + 4 when the frame went in one write, N when the length word and the body
// went in two; -1 for an unknown handle, with 3032 (severity 3) while an
// asynchronous send runs, 3030 (severity 3) for a negative length or a send
// StrMsg without text, or the transfer's error; -2 when the length word of a
// long frame could not be written (the body then is not written).
int ipc_sendDataEx(int handle, const void* data, int length, int timeout);

// ipc_sendDataEx without time-out.
int IpcSendData(int handle, const void* data, int length);

// Sends `length` bytes at `frames` that are whole frames already (each its
// length word and body, as IpcPutFrame lays them out), as they are, in as
// few writes as the handle takes.  For pipe pairs and connections without a
// reconnect: nothing is kept for a resend.  `length` on success; -1 for an
// unknown handle, with 3032 (severity 3) while an asynchronous send runs,
// 3030 (severity 3) for no bytes, or the transfer's error.
int IpcSendFrames(int handle, const void* frames, int length);

// Receives one frame into `buffer` of `size` bytes (`buffer` NULL: into the
// handle's receive StrMsg).  A frame held as read-ahead comes first.
// Returns N; 0 when the peer closed the connection at a frame boundary
// (the handle's event, IpcGetEvent, is then IPC_CLOSE_EVENT; with reconnect
// enabled too, which the close turns off) and for a frame of length 0 (event
// IPC_READ_OK_EVENT); -1 for an
// unknown handle, with 3031 (severity 3) while an asynchronous receive runs,
// with 3030 (severity 2) when the frame does not fit (see above), or the
// transfer's error; the read-ahead size when it is negative (a broken handle:
// nothing marked).
int ipc_receiveDataExBase(int handle, void* buffer, int size, int timeout);

// ipc_receiveDataExBase without time-out.
int IpcReceiveDataBase(int handle, void* buffer, int size);

// Receives one frame into the handle's receive StrMsg and keeps it as
// read-ahead (a frame of length 0 too), so the next receive of any kind
// returns it again; with `buffer` given the frame is also copied into it.
// N; 0 or -1 as the receive; -1 without a mark when `size` is smaller than
// the frame (it stays held).
int ipc_peekDataEx(int handle, void* buffer, int size, int timeout);

// ipc_peekDataEx without time-out.
int IpcPeekData(int handle, void* buffer, int size);

// ---- String messages ------------------------------------------------------------

// Sends the handle's send StrMsg; as IpcSendData.
int IpcSendStrMsg(int handle);

// Sends `msg` (NULL: the context's own record) with its final NUL; as
// IpcSendData, -1 with 3030 (severity 3) for a message without text.
int IpcSendStrMsgL(int handle, StrMsg* msg);

// Arms the asynchronous send of the handle's send StrMsg (IpcSendAsync).
// 0 or -1.
int IpcSendStrMsgAsync(int handle);

// Arms the asynchronous send of `msg`, whose text must stay unchanged until
// the send is done.  0; -1 as IpcSendAsync, with 3030 (severity 3) for NULL or
// a message without text.
int IpcSendStrMsgAsyncL(int handle, StrMsg* msg);

// Receives one frame into `msg` (NULL: the context's own record) in place of
// the handle's receive StrMsg, which is restored afterwards.  As the receive.
int ipcI_ReceiveStrMsgExL(int handle, StrMsg* msg, int timeout);

// ipcI_ReceiveStrMsgExL, then MSG_SSL_RECONNECT handled on a TLS handle
// (SecIpcHandleReconnectStrMsg).
int IpcReceiveStrMsgExL(int handle, StrMsg* msg, int timeout);

// IpcReceiveStrMsgExL without time-out.
int IpcReceiveStrMsgL(int handle, StrMsg* msg);

// Receives one frame into the handle's receive StrMsg; as IpcReceiveDataBase,
// with MSG_SSL_RECONNECT handled as by IpcReceiveStrMsgExL.
int IpcReceiveStrMsg(int handle);

// Writes the trace dump of `msg` at level 112 (nothing when the level is
// off): a banner naming the direction (`outgoing` non-zero: "OUT ... to",
// else "IN ... from"), the handle, `name` (NULL: the id only), the peer type
// and host, then one line per field, labelled by the field names given after
// `outgoing` (up to 255, ended by NULL) and by position once they run out.
// The received text is dumped when there is one, else the build text; the
// message's own parse position is left alone.
void IpcParseMessageToDebugsL(int handle, StrMsg* msg, const char* name, int outgoing, ...) __attribute__((sentinel));
