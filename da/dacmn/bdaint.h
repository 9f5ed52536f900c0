// Internal to the buffer manager's modules (bdabuf.cpp, bdaloop.cpp): trace
// levels, the queue count, the geometry check and the receive calls.  The
// restore buffer manager (rdabuf.cpp, rdaloop.cpp) shares the geometry
// check, the report of a broken hand-over and the receive calls.
#pragma once

#include <cstdint>

#include "dacmn/bdabuf.h"

#define BM_TRACE 25        // connection, states, flush and exit
#define BM_TRACE_BLOCK 26  // one line per block taken, sent and acknowledged

// Frees the free queue and the buffer states of `b` (both may be absent).
void BmFreeBuffers(BdaPtd* b);

// Makes the free queue of `b->bufNum` places holding every buffer number
// in ascending order, all buffers free.
void BmMakeQueue(BdaPtd* b);

// Sends the MSG_DATA of handed-over buffers that `b` holds back (dabatch.h)
// on `handle`; a failed send is traced and cleared, as BmSendBlock's is.
void BmSendHeld(BdaPtd* b, int handle);

// Number of buffer numbers in the free queue (0 without a queue).
uint32_t BmQueueCount(const BdaPtd* b);

// NULL when the geometry fits: at least one buffer, no negative or zero
// value, room in a block for its header and a record, and section
// `section`'s buffers inside a segment of `shmemSize` bytes.  Otherwise a
// constant text saying what does not fit.
const char* BmCheckGeometry(int32_t section, int32_t bufNum, int32_t bufSize, int32_t bufOffset, int32_t shmemSize);

// Reports internal error 1007 (critical): a peer that broke the buffer
// hand-over, or a message that could not be built.  `what` and `value` go to
// a level -2 trace line; the mark is cleared again.
void BmReportInternal(const char* function, int line, const char* what, int value);

// BmNetMessage's result when the loop is to wait again.
#define BM_LOOP_WAIT 0

// Handles one message received from the media agent or the relay child in
// `m` (its text bounded as the receive left it) in `state`: an
// acknowledgement frees its buffer when that buffer is handed over (anything
// else is reported as internal error 1007 and ends the flow), reports and
// console lines of the relay child are passed on.  BM_LOOP_WAIT, or the
// loop's result.
int BmNetMessage(BdaPtd* b, struct StrMsg* m, int state);

// Parses the geometry of a MSG_LISTEN held in `m` into `b`: the media
// agent's seven fields, or with `relay` the relay child's six.  1 when the
// message is a MSG_LISTEN with all its fields, else 0 (b->bufNum is then 0);
// the geometry itself is checked by BmCheckGeometry.
int BmParseListen(struct StrMsg* m, BdaPtd* b, int relay);

// Receives one message on the media-agent connection (`buffer` NULL: into
// the handle's receive message).  The message's length, 0 when the peer
// closed, -1 on failure (marked).
int BmReceive(int handle, void* buffer, int size);

// Receives one message from the session manager into `buffer` (NULL: the
// handle's receive message).  As BmReceive, and -2 after a reconnect, -3
// after a failed one.
int BmSmReceive(int handle, void* buffer, int size);
