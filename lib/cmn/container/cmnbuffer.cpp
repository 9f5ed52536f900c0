// The growable byte buffer.  Growth: a multiple of `step` above the request,
// else doubling, and above 10 MiB the request rounded up to the next MiB.
// Sizes that cannot be represented are refused with NULL before the allocator
// is asked, so a failed reservation never writes past the capacity.
#include "cmn/container/cmnbuffer.h"

#include <cstring>

#include "cmn/core/safemem.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmnbuffer.cpp#1 $";

// Largest capacity the buffer accepts (the block also holds one NUL byte).
static const uint64_t kMaxCapacity = (uint64_t)PTRDIFF_MAX - 1;

char* CmnBufferReserve(CmnBuffer* buf, uint64_t n) {
  if (buf == nullptr) return nullptr;
  if (buf->data != nullptr && buf->capacity >= n) return buf->data;
  if (n > kMaxCapacity) return nullptr;
  uint64_t cap;
  if (buf->step > 0) {
    cap = buf->step * (n / buf->step + 1);
    if (cap / buf->step != n / buf->step + 1) cap = n;
  } else if (buf->capacity > 0x9FFFFF) {
    cap = (n / 1048576) * 1048576 + 1048576;
  } else {
    cap = buf->capacity * 2;
  }
  if (cap < n || cap > kMaxCapacity) cap = n;
  uint64_t old = buf->data != nullptr ? buf->capacity : 0;
  char* data = buf->data;
  if (!safe_realloct(&data, (size_t)cap + 1, rcsid, __LINE__)) return nullptr;
  if (!(buf->flags & CMN_BUFFER_NOZERO)) memset(data + old, 0, (size_t)(cap - old + 1));
  buf->data = data;
  buf->capacity = cap;
  return data;
}

char* CmnBufferTail(CmnBuffer* buf, uint64_t n) {
  if (buf == nullptr || n > kMaxCapacity - buf->used) return nullptr;
  if (CmnBufferReserve(buf, buf->used + n) == nullptr) return nullptr;
  return buf->data + buf->used;
}

char* CmnBufferAppend(CmnBuffer* buf, const void* bytes, uint64_t n) {
  if (buf == nullptr) return nullptr;
  // Bytes taken from the buffer itself must be found again after a move.
  const char* src = static_cast<const char*>(bytes);
  bool inside = src != nullptr && buf->data != nullptr && src >= buf->data && src <= buf->data + buf->capacity;
  uint64_t offset = inside ? (uint64_t)(src - buf->data) : 0;
  char* dst = CmnBufferTail(buf, n);
  if (dst == nullptr) return nullptr;
  if (src != nullptr && n > 0) memmove(dst, inside ? buf->data + offset : src, (size_t)n);
  buf->used += n;
  return dst;
}

// Zeroes the bytes between a smaller new `used` and the old one, so that the
// content stays NUL-terminated.
static void ClearBehind(CmnBuffer* buf, uint64_t oldUsed) {
  if (!(buf->flags & CMN_BUFFER_NOZERO) && buf->data != nullptr && buf->used < oldUsed)
    memset(buf->data + buf->used, 0, (size_t)(oldUsed - buf->used));
}

char* CmnBufferSet(CmnBuffer* buf, const void* bytes, uint64_t n) {
  if (buf == nullptr) return nullptr;
  if (bytes != nullptr && bytes == buf->data && n <= buf->used) return buf->data;
  const char* src = static_cast<const char*>(bytes);
  bool inside = src != nullptr && buf->data != nullptr && src >= buf->data && src <= buf->data + buf->capacity;
  uint64_t offset = inside ? (uint64_t)(src - buf->data) : 0;
  if (CmnBufferReserve(buf, n) == nullptr) return nullptr;
  if (src != nullptr && n > 0) memmove(buf->data, inside ? buf->data + offset : src, (size_t)n);
  uint64_t oldUsed = buf->used;
  buf->used = n;
  ClearBehind(buf, oldUsed);
  return buf->data;
}

uint64_t CmnBufferSetUsed(CmnBuffer* buf, uint64_t n) {
  if (buf == nullptr) return 0;
  uint64_t oldUsed = buf->used;
  if (CmnBufferReserve(buf, n) == nullptr) return oldUsed;
  buf->used = n;
  buf->readPosition = 0;
  ClearBehind(buf, oldUsed);
  return oldUsed;
}

void CmnBufferFree(CmnBuffer* buf) {
  if (buf == nullptr) return;
  if (buf->data != nullptr) safe_free(buf->data, rcsid, __LINE__);
  memset(buf, 0, sizeof *buf);
}
