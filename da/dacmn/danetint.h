// Internal to the relay children (danet.cpp, bdanet.cpp, rdanet.cpp) and the
// held buffer messages towards them (dabatch.cpp): trace levels, reports,
// the sender that tracks what is in flight on a handle, the messages, the
// file-mode geometry and the child's own segment.
#pragma once

#include <cstdint>
#include <string>

#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "dacmn/bdabuf.h"
#include "dacmn/danet.h"

#define NET_TRACE 25        // set-up, states, stop and abort
#define NET_TRACE_BLOCK 26  // one line per block and acknowledgement

// Reports catalogue message set/number with `args` under `function`.
template <class... A>
inline void DaNetReport(const char* function, int severity, const char* source, int line, int set, int number,
                        const A&... args) {
  ErhReport(function, severity, NlsPackMessage(set, number, args...), source, line);
}

// What a send on a handle carries, so that its completion can be told.
enum NetSent { NET_SENT_NONE = 0, NET_SENT_DATA, NET_SENT_HEADER, NET_SENT_ACK, NET_SENT_STOP, NET_SENT_ABORT,
               NET_SENT_CLOSE, NET_SENT_OTHER };

// One handle's sending side: at most one send in flight.
struct NetSender {
  int handle;
  int inflight;  // NetSent of the send in progress, NET_SENT_NONE when idle
};

// Results of DaNetSend and DaNetSettle.
#define NET_SEND_DONE 1     // the whole frame is out
#define NET_SEND_PENDING 0  // the rest goes out as the handle takes it (IPC_WRITE_OK_EVENT)
#define NET_SEND_FAILED (-1)  // the peer is gone or the write failed (marked)

// Arms the asynchronous send of `length` bytes at `data` (NULL: the handle's
// send StrMsg) as `what` and writes at once what the handle takes.
// NET_SEND_DONE, NET_SEND_PENDING, or NET_SEND_FAILED (inflight is then
// NET_SENT_NONE).
int DaNetSend(NetSender* s, int what, const void* data, int length);

// DaNetSend of `length` bytes at `frames` that are whole frames already
// (DaNetAddFrame): they leave together, in as few writes as the handle
// takes.  `frames` must stay as they are until the send is done.
int DaNetSendFrames(NetSender* s, int what, const void* frames, int length);

// Frames of short messages gathered to leave together.
struct NetFrames {
  int used;
  char bytes[1024];
};

// Adds the frame of message `id` with the number `n` (DaNetPutFrame) to
// `f`: 1; 0 when `f` has no room left for it; -1 when it cannot be built
// (marked).
int DaNetAddFrame(NetFrames* f, int handle, int id, long n);

// The kind of the send that has completed since the last look (the handle
// can send again, a hook may have flushed it), NET_SENT_NONE when none has
// or one is still in flight.
int DaNetCompleted(NetSender* s);

// Starts message `id` in the send StrMsg of `handle` and appends `fields`
// numbers (0 to 2).  The message, or NULL (marked) when it cannot be built.
struct StrMsg* DaNetMessage(int handle, int id, int fields, long a, long b);

// Lays out the frame of that message (its length word and text) at `out`:
// its size; -1 when it does not fit in `room` bytes (nothing written); -2
// when it cannot be built (marked).  The frames of the buffer messages are
// the same bytes every time for the same numbers, so each is built once
// through DaNetMessage (in the send StrMsg of `handle`) and kept (64 frames
// per thread, by message id and numbers).
int DaNetPutFrame(int handle, int id, int fields, long a, long b, void* out, int room);

// Sends message `id` with `fields` numbers synchronously.  The send's result
// (negative on failure).
int DaNetSendSync(int handle, int id, int fields, long a, long b);

// The block size and buffer count of a file mode from ZR4DABLOCKSIZE and
// ZR4DABLOCKSPERDA (traced as they are taken or refused); `defBuffers` when
// the count is unset or out of range.
void DaNetFileGeometry(int defBuffers, int* blockSize, int* buffers, int restore);

// The text of 80/1004 for a data file that cannot be opened: `why` when it
// says something (it names the path itself), else the path and the system
// error text of `err`.
std::string DaNetFileError(const char* path, int err, const std::string& why);

// The geometry of the restore relay's input file open on `fd` (`path` for
// the messages): the buffer count as DaNetFileGeometry gives it, and the
// block size of the file's first block header.  ZR4DABLOCKSIZE, when it is
// set within range, must agree with that header; an input too short for a
// header, or one that cannot be read ahead (a pipe), keeps ZR4DABLOCKSIZE's
// size or the default (its first block is checked once read:
// DaNetFirstBlockProblem).  The read position is left at the start.  1 when
// the input can be read; 0 with `*why` saying why not (the file is no backup
// stream, the sizes differ, or it cannot be read).
int DaNetInputGeometry(int fd, const char* path, int* blockSize, int* buffers, std::string* why);

// The first `n` bytes the restore relay read from its input `path` in
// blocks of `readSize`: "" when they can be handed on (a block header of
// that size, or fewer bytes than a header), else why not (no backup stream;
// blocks of another size, with the ZR4DABLOCKSIZE to set).  Catches what a
// FIFO or pipe, which cannot be looked into first, holds.
std::string DaNetFirstBlockProblem(const char* path, const unsigned char* block, size_t n, int readSize);

// Creates a segment of `size` bytes on `handle`, readable and writable by
// this user only (mode 0600 whatever ZR4IPCSHMPERM says: it is shared with
// the parent only).  Its address, or NULL (marked).
unsigned char* DaNetMakeSegment(int handle, int size);

// The protocol violation of a peer: reported as internal error 1007 with
// `what` and `value` (critical).
void DaNetViolation(const char* function, int line, const char* what, int value);


// The buffer number of a message from a peer: the field after `skip` more
// fields behind the id (StrParseInitL done), when it is a number in
// [0, bufNum); -1 otherwise (missing, not a number, out of range).
int DaNetBufferNumber(struct StrMsg* m, int skip, int bufNum);

// Takes the media agent's MSG_LISTEN held in `m` (seven fields) into `g`
// and checks it for the relay: the buffers inside the segment and no more
// of them than a ring holds (`restore`: buffer n at bufSize x n from the
// base, up to 256; else in the agent's section, up to 64).  NULL when
// usable, else the reason (a constant text).
const char* DaNetMediaAgentGeometry(struct StrMsg* m, BdaPtd* g, int restore);

// Sends MSG_LISTEN with the relay's six fields (key, size, section, bufNum,
// bufSize, bufOffset) to the agent on `pipe`.  The send's result.
int DaNetSendListen(int pipe, int key, int size, int section, int bufNum, int bufSize, int bufOffset);

// Tells the agent to abort: the send in flight on `pipe` first, then
// MSG_ABORT (a failure is traced).
void DaNetAbortAgent(int pipe);

// Waits without limit for the next event on the pipe of a file mode.  1
// when a message from the agent is held (the pipe's receive StrMsg), 0 for
// any other event (a send completed), -1 when the child is to end with
// DA_NET_EXIT_PROTOCOL: the pipe closed ("NET close" printed) or failed
// ("NET read error"), or the wait failed (80/1023 reported, the agent told
// to abort) or an event came on another handle (internal error).
int DaNetFileEvent(int pipe, const char* fn);

// Passes the agent's MSG_STOP held in `m` on to the media agent `ma`
// (-1: none) synchronously, after the send in flight there; traced with
// `to` ("BMA" or "RMA").  1 when it was sent or there is no media agent;
// 0 when the send failed, with the error (packed) in *why when `why` is not
// NULL.  The error mark is cleared either way.
int DaNetForwardStop(NetSender* ma, struct StrMsg* m, const char* fn, const char* to, std::string* why = nullptr);

// The media agent's counters in MSG_MA_BUFFER_STATE held in `m` (parse
// begun): its block counter into *blocks and acknowledgement counter into
// *acks, both in [0, modulo).  1 when both are there and in range, else 0.
int DaNetBufferState(struct StrMsg* m, int modulo, int* blocks, int* acks);

// Queues `count` acknowledgements that the media agent sent and that never
// arrived: the buffer numbers following *lastAck cyclically (modulo
// bufNum), the same order in which the buffers were handed over; *lastAck
// follows.  0; -1 when the ring could not take them all.
int NetFwdAck(IdRing* toDA, int* lastAck, int count, int bufNum);

// Moves the read end of `toMA` back over the `count` numbers taken last, so
// that those blocks are sent again in their order.  0; -1 when the ring
// would hold more than it can (nothing more moved).
int NetRewData(IdRing* toMA, int count);

// Steps the relay's state to the media agent's counters `blocks` and `acks`
// (in [0, 2 x bufNum)): the acknowledgements lost since are queued in toDA
// (NetFwdAck), toMA is moved back over the blocks lost (NetRewData), and
// *sent, *acked become the media agent's.  1; 0 when the differences
// cannot be (more than bufNum together, or a ring would overflow: the rings
// may then be changed, the relay must give up).
int DaNetResync(IdRing* toMA, IdRing* toDA, int* lastAck, int* sent, int* acked, int bufNum, int blocks, int acks);

// Releases the segment a relay child made on `handle` (the file mode's, or
// the one it made for a media agent's stream): removed while this side is
// still attached, then detached, so that its id is never used once it may
// name another segment.  Does nothing where the handle has no segment of
// its own making attached; failures are traced.
void DaNetFreeOwnSegment(int handle);
