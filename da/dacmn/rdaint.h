// Internal to the restore buffer manager's modules (rdabuf.cpp, rdaloop.cpp)
// and its tests: trace levels, the buffer bookkeeping and a way to make a
// buffer the held one without a media side.
#pragma once

#include "dacmn/rdabuf.h"

#define RBM_TRACE 20        // connection, parameters, states, exit
#define RBM_TRACE_BLOCK 194  // one line per block taken, handed back, announced

// Frees bufQueue and the buffer places (either may be absent) and forgets
// a held block.
void RbmFreeBuffers(RbmState* r);

// Sends the MSG_DATA of handed-back buffers that `r` holds back (dabatch.h)
// on `handle`.  0; -1 when the send failed (traced and cleared).
int RbmSendHeld(RbmState* r, int handle);

// Makes an empty bufQueue of r->bufNum places and marks every buffer as
// with the media side.
void RbmMakeQueue(RbmState* r);

// Notes that the media side announced buffer `n`: 1 when it was with the
// media side (its number is queued), 0 when the number is refused (negative,
// not below bufNum, or announced and not released yet: reported critical as
// internal error 1007).
int RbmAnnounce(RbmState* r, int n);

// Makes the oldest announced buffer the held block and checks it (the work
// of RbmGetBlock once a buffer is queued).  1, -1 or 0 as RbmGetBlock.
int RbmTakeBlock(RbmState* r);
