// The growable byte buffer CmnBuffer, filled by the child-program runner and
// the IPC layer.
//
// Callers embed the record and zero it before first use.  Invariants: used <=
// capacity; data is a heap block of capacity + 1 bytes (or NULL); unless
// CMN_BUFFER_NOZERO is set every byte from used to capacity inclusive is 0, so
// the content is always NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

#define CMN_BUFFER_NOZERO 1  // do not zero new space

struct CmnBuffer {
  char* data;
  uint64_t capacity;      // usable size; data[capacity] always exists
  uint64_t used;          // bytes of content
  uint64_t readPosition;  // consumer's position; reset by CmnBufferSetUsed
  uint64_t step;          // growth quantum; 0 means doubling
  int32_t flags;          // CMN_BUFFER_NOZERO
};

// Makes the capacity at least `n`.  Returns data, or NULL for a NULL record or
// when the buffer cannot grow (record and content then unchanged).
char* CmnBufferReserve(CmnBuffer* buf, uint64_t n);

// Reserves used + n; returns data + used (where the next bytes go), or NULL
// with the buffer unchanged when that cannot be reserved.
char* CmnBufferTail(CmnBuffer* buf, uint64_t n);

// Copies `n` bytes behind the content (nothing is copied for NULL bytes or n
// 0, but used still grows by n) and returns where they went; NULL with the
// buffer unchanged when the room cannot be reserved.
char* CmnBufferAppend(CmnBuffer* buf, const void* bytes, uint64_t n);

// Replaces the content with `n` bytes; nothing happens when `bytes` is the
// buffer's own data and n <= used.  Returns data, or NULL (buffer unchanged).
char* CmnBufferSet(CmnBuffer* buf, const void* bytes, uint64_t n);

// Reserves `n`, sets used = n and readPosition = 0; returns the old used.
// When the room cannot be reserved nothing changes.
uint64_t CmnBufferSetUsed(CmnBuffer* buf, uint64_t n);

// Frees the data and zeroes the whole record.
void CmnBufferFree(CmnBuffer* buf);
