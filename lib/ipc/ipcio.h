// Moving bytes over one handle: the read and write primitives, the packet
// operations that move an exact number of bytes within a time-out, the
// inline short frame, the starters of the asynchronous send and receive and
// the packet-size accessors.
//
// A frame on the wire is a 4-byte big-endian length N followed by N body
// bytes.  A body of at most IPC_INLINE_MAX bytes is copied behind its length
// into the entry's inline frame and leaves in one write of N + 4 bytes;
// longer bodies go as a 4-byte write and a body write.  TCP_NODELAY is set
// once per handle before its first write; after each write a context whose
// network-load fraction is below 1 pauses (ipcload.h).
//
// A packet operation moves exactly its count or fails.  Its time-out is
// whole seconds: above 0 the descriptors are made non-blocking and the
// operation waits in poll only after a would-block result, until the
// deadline (3017 or 3018 with system error 110); 0 or less uses blocking
// mode and waits without limit.  An entry remembers the mode it last gave
// its descriptors (IpcEntrySetMode), so a stream of packets asks the kernel
// once, not twice per descriptor and packet; a descriptor closed through
// ipw_close or switched by anyone else (IpcSetBlocking, IpcUnblockFd) moves
// ipcFdModeGen on and the next packet sets the mode again.
//
// The mode belongs to the open file description, which another holder may
// share and switch unseen (a second handle on a dup of the socket, a process
// that shares it), so no packet rests on the remembered mode alone.  A timed
// receive or send reads or writes a plain TCP socket with recv or send and
// MSG_DONTWAIT (a descriptor that turns out to be no socket, ENOTSOCK once,
// is read or written plainly from then on, until the library closes a
// descriptor: the number may come back as a socket), so it reaches its poll
// and its deadline whatever the mode; so do the asynchronous machines that
// the event waits and the flush drive (the receive, the reconnect read-ahead
// of the waits, the send), so a wait with a time-out ends at it although the
// peer sent half a frame or reads nothing.  A packet without time-out that
// meets a would-block result forgets the remembered mode (the next packet
// sets it again) and waits in poll without limit, as it asked to.  None of
// them asks the kernel for the mode.  A TLS connection's socket is read and
// written by OpenSSL's own socket calls, without these flags: its timed
// operations rest on the mode the entry gave it, so its description must not
// be shared with a holder that switches the mode (no other holder can read
// or write it without breaking the session anyway).
//
// A pipe pair's descriptors are the entry's alone, and a pipe pair reads
// ahead: a read of fewer than IPC_PIPE_AHEAD bytes takes what the pipe holds,
// up to that, into the entry, and the next reads are served from there, so
// the short messages of a buffer hand-over that wait in the pipe together
// cost one read, not two per message.  Every wait counts held bytes as
// readable and answers them without a poll; a pipe returns what it holds at
// once, so the larger read never waits longer.  TCP handles read exactly
// what is asked.  Time-outs hold on pipe pairs too: their descriptors are
// made non-blocking like a socket's.
//
// A write to a vanished peer is 3019 and raises no SIGPIPE (ipcsignal.h);
// EINTR is 3037 unless cmnDefine_ORACLE_SIGNALS repeats the call.  The
// level-270 trace of transferred bytes shows their count, the frame length
// and the leading message id only; ZR4IPCTRACEDATA set to a non-zero number
// dumps the bytes themselves (they may hold key material).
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
