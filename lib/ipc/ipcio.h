// Moving bytes over one handle: the read and write primitives, the packet
// operations that move an exact number of bytes within a time-out, the
// inline short frame, the starters of the asynchronous send and receive and
// the packet-size accessors.
//
// A frame on the wire is a 4-byte big-endian length N followed by N body
// bytes.  A body of at most IPC_INLINE_MAX bytes is copied behind its length
// into the entry's inline frame and leaves in one write of N + 4 bytes;
// longer bodies go as a 4-byte write and a body write.  Time-outs are whole
// seconds: above 0 the sockets of a TCP entry are made non-blocking and the
// operation waits in poll only after a would-block result; 0 or less uses
// blocking mode and waits without limit; the mode is set only when it is not
// already the one the entry last gave its descriptors.  SIGPIPE is ignored
// around every write, so a vanished peer shows as error 3019 instead of
// ending the process.
#pragma once

#include <cstdint>

#include "ipc/ipcrec.h"

// The largest body the inline frame holds.
#define IPC_INLINE_MAX 252

// Flags of ipcI_receivePacket: return after the first read that delivers.
#define IPC_RECV_PARTIAL 0x1

// ---- Read and write primitives -----------------------------------------------

// One write of `count` bytes: through the entry's TLS connection (SSL_write;
// `fd` is not used) when it has one, else a plain write on `fd`.  Counts the
// instance's send.count.  Returns the bytes written, or <= 0 with errno set
// (EAGAIN when a non-blocking write would block; other TLS failures traced).
int IpcIO_Send(IpcEntry* entry, int fd, const void* data, int count);

// One read of up to `size` bytes: through the entry's TLS connection
// (SSL_read) when it has one, else from `fd`.  Counts the instance's
// recv.count.  Returns the bytes read, 0 at the end of the stream, or -1 with
// errno set (EAGAIN when a non-blocking read would block).
int IpcIO_Recv(IpcEntry* entry, int fd, void* buffer, int size);

// ---- Packets -------------------------------------------------------------------

// Writes all `size` bytes to `fd`, TCP_NODELAY set once before the first
// write of a TCP entry, the network-load throttle applied after each write.
// Returns `size` (also 0 or less at once), or -1 with 3018 (write failed or
// the time-out passed: system error 110), 3019 (EPIPE, severity 3), 3015 (the
// wait failed) or 3037 (EINTR without cmnDefine_ORACLE_SIGNALS) marked.
int ipcI_sendPacket(IpcEntry* entry, int fd, const void* data, int size, int timeout);

// Reads `size` bytes from `fd` (with IPC_RECV_PARTIAL in `flags`: returns
// after the first read that delivers).  Returns `size`, the bytes read so far
// in partial mode, 0 when the peer closed (nothing marked), or -1 with 3017
// (read failed or the time-out passed: system error 110), 3015 or 3037.
int ipcI_receivePacket(IpcEntry* entry, int fd, void* buffer, int size, int timeout, int flags);

// ipcI_receivePacket that also tells, in *got, how many bytes it took off
// the stream, also when it fails or the peer closed.
int ipcI_receivePacketCount(IpcEntry* entry, int fd, void* buffer, int size, int timeout, int flags, int* got);

// Puts `length` bytes behind their big-endian length into the entry's inline
// frame.  0, or -1 (nothing changed) when `length` is above IPC_INLINE_MAX or
// negative.
int IpcFillSendBuffer(IpcEntry* entry, const void* data, int length);

// ---- Asynchronous starters -------------------------------------------------------

// Arms the asynchronous send of one frame of `length` bytes (`data` NULL:
// the handle's send StrMsg with its final NUL).  A frame of up to
// IPC_INLINE_MAX bytes starts in state 2 from the inline frame (sendLeft and
// sendBodyLeft N + 4); a longer one in state 1 with the length word in
// sendHeader (sendLeft 4, sendBodyLeft N, sendPtr and sendBody at `data`,
// which must stay valid until the send is done).  0; -1 for an unknown
// handle, with 3032 (a send in progress) or 3030 (length 0 or less),
// severity 3.
int IpcSendAsync(int handle, const void* data, int length);

// Arms the asynchronous send of `length` bytes at `frames` that are whole
// frames already (each its length word and body, as IpcPutFrame lays them
// out): they leave as they are, in as few writes as the handle takes (state
// 2, sendPtr at `frames`, which must stay valid until the send is done).
// 0; -1 as IpcSendAsync.
int IpcSendFramesAsync(int handle, const void* frames, int length);

// Lays out the frame of the `length` body bytes at `body` (its big-endian
// length word, then the body) at `out`, which has `room` bytes.  The
// frame's size, or -1 when it does not fit or `length` is negative.
int IpcPutFrame(void* out, int room, const void* body, int length);

// Arms the asynchronous receive of one frame into `buffer` of `capacity`
// bytes (`buffer` NULL: into the handle's receive StrMsg, capacity 4).  The
// receive starts in state 1 reading the length word into recvHeader
// (recvPtr there, recvLeft 4, recvTotal and recvLast 0, recvRoom the
// capacity).  0; -1 for an unknown handle, with 3031 (a receive in
// progress) or 3030 (a buffer with capacity 0 or less), severity 3.
int IpcReceiveAsync(int handle, void* buffer, int capacity);

// 1 when no asynchronous send (receive) is in progress on the handle, 0
// when one is, -1 for an unknown handle.
int IpcCanSendAsync(int handle);
int IpcCanReceiveAsync(int handle);

// Bytes a pipe pair has read ahead and not yet handed to a receive: the
// next frame (or part of it) is here without a read.  0 for other handles
// and when nothing is held; -1 for an unknown handle.
int IpcReadAheadBytes(int handle);

// Bytes of the current frame moved so far by the asynchronous receive (the
// two names are one operation); -1 for an unknown handle.
int IpcGetReceivePacketSize(int handle);
int IpcGetReadPacketSize(int handle);

// Bytes of the current frame moved so far by the asynchronous send; -1 for
// an unknown handle.
int IpcGetSendPacketSize(int handle);
int IpcGetWritePacketSize(int handle);
