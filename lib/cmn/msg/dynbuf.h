// Sizing of the growable string-message buffers.
//
// A buffer takes the sizes 2016, 16256, 102400, 204800, then multiples of
// 65536 up to the maximum (16777215 by default).  The limits are process-wide
// (`strMsgConfig`), read from ZR4_DYNBUFMAX, ZR4_DYNBUFOPT and
// ZR4_DYNBUFOVERSIZE once by DynBufInit.
#pragma once

#include <cstdint>

#include "cmn/msg/strmsg.h"

// Zero bytes kept behind every body received into (DynBufChkSizeL with
// DYNBUF_RECEIVE) or copied into (StrMsgCopyL) a record, whatever its length:
// two NULs end a UTF-8 message, and two zero units end a UTF-16 one, which at
// an even offset behind a body of odd length takes five bytes.  Readers that
// get a body without its length (StrParseMessageID, GlobalDispatchMessage, an
// unbounded parse) stop there at the latest.
#define DYNBUF_BODY_PAD 5

struct StrMsgConfig {
  int32_t oversize;     // multiplier applied when receiving, 1..16
  int32_t granularity;  // allocation unit, 1..16777215
  int32_t maximum;      // largest buffer size, 102400..268435455
};

// The process-wide limits {1, 2016, 16777215}.
extern StrMsgConfig strMsgConfig;

// Points the context at strMsgConfig and reads the three ZR4_DYNBUF* settings
// (each keeping the current value as its default), range-checking each.
void DynBufInit(void);

// Addresses of the maximum, the granularity and the multiplier in use (the
// context is pointed at strMsgConfig first when it has none yet).
int32_t* DynBufMaxPtr(void);
int32_t* DynBufOptPtr(void);
int32_t* DynBufOversizePtr(void);

// The configured maximum.
int DynBufGetMax(void);

// The buffer size to allocate for `n` bytes under the record flags `flags`
// (STRMSG_LARGE: maximum 268435455), never above the maximum in force; -1 for a
// negative n or one above the maximum (traced at level 10).
int DynBufOptimizeSize(int n, uint32_t flags);

// Makes the build buffer of `msg` hold `n` bytes.  Mode bits: DYNBUF_RECEIVE
// (a message of n bytes is about to be read into buf; afterwards len = n - 1,
// and the buffer holds five zero bytes behind those n, so that the body ends
// as UTF-8 and as UTF-16 text even without its own final NULs),
// DYNBUF_FRESH (old contents not needed), DYNBUF_KEEP (keep the contents),
// DYNBUF_TAKE (take ownership).
// Returns the buffer size, or -1 when the record may not or cannot hold n.
int DynBufChkSizeL(StrMsg* msg, int n, int mode);
