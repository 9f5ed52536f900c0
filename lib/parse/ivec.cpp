// Index vectors.  Items are appended to the data buffer and never moved
// inside it; only the offsets array is reordered.  Capacities are 32-bit, so
// every growth is computed in 64 bits and refused when the buffer would pass
// INT32_MAX bytes or entries: the vector is then left exactly as it was.
#include "parse/ivec.h"

#include <cstdlib>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "parse/parserptd.h"

static const char rcsid[] = "$Id: /src/lib/parse/ivec.cpp#1 $";

// Data growth of IVecAdd: doubling up to this size, then steps of this size.
static const int64_t kDataStep = 0x800000;

// New data capacity for `need` bytes in use (need >= capacity): doubling, or
// with `stepped` doubling up to kDataStep and then kDataStep at a time.
// 0 when no 32-bit capacity can hold `need` bytes.
static int64_t DataCapacityFor(int64_t capacity, int64_t need, bool stepped) {
  if (need >= INT32_MAX) return 0;
  int64_t cap = capacity > 0 ? capacity : 1;
  while (cap <= need) cap = (stepped && cap > kDataStep) ? cap + kDataStep : cap * 2;
  return cap > INT32_MAX ? INT32_MAX : cap;
}

// Makes room for `length` more bytes and one more offset.  Returns false,
// with nothing changed, when either would pass the 32-bit range.  `bytes`
// may point into the vector's own data: it is re-derived after a move.
static bool Reserve(IVec* vec, int32_t length, bool stepped, const void** bytes, const char* function) {
  if (length < 0) {
    DbgPlain(-2, "[%s] negative item length %d", function, length);
    return false;
  }
  int64_t need = (int64_t)vec->dataUsed + length;
  int64_t dataCap = vec->dataCapacity;
  if (need >= dataCap) dataCap = DataCapacityFor(dataCap, need, stepped);
  int64_t itemCap = vec->itemCapacity;
  if (vec->count >= itemCap) {
    itemCap = vec->count >= INT32_MAX ? 0 : (itemCap > 0 ? itemCap * 2 : 1);
    if (itemCap > INT32_MAX) itemCap = INT32_MAX;
  }
  if (dataCap == 0 || itemCap == 0) {
    DbgPlain(-2, "[%s] vector full: %d items, %d bytes used, %d more bytes refused", function, vec->count,
             vec->dataUsed, length);
    return false;
  }
  if (dataCap != vec->dataCapacity) {
    const char* old = vec->data;
    bool inside = *bytes != nullptr && old != nullptr && static_cast<const char*>(*bytes) >= old &&
                  static_cast<const char*>(*bytes) < old + vec->dataCapacity;
    ptrdiff_t at = inside ? static_cast<const char*>(*bytes) - old : 0;
    safe_realloct(&vec->data, (size_t)dataCap, rcsid, __LINE__);
    vec->dataCapacity = (int32_t)dataCap;
    if (inside) *bytes = vec->data + at;
  }
  if (itemCap != vec->itemCapacity) {
    safe_realloct(&vec->offsets, (size_t)itemCap * sizeof(int32_t), rcsid, __LINE__);
    vec->itemCapacity = (int32_t)itemCap;
  }
  return true;
}

// Copies the bytes (zeroes for NULL) behind the used part; returns their offset.
static int32_t AppendBytes(IVec* vec, const void* bytes, int32_t length) {
  int32_t at = vec->dataUsed;
  if (length > 0) {
    if (bytes != nullptr) {
      memmove(vec->data + at, bytes, (size_t)length);
    } else {
      memset(vec->data + at, 0, (size_t)length);
    }
  }
  vec->dataUsed += length;
  return at;
}

void IVecInit(IVec* vec, int32_t n, int32_t len, IVecReleaseFn release) {
  if (vec == nullptr) return;
  int64_t items = (int64_t)(n > 0 ? n : 0) + 1;
  int64_t bytes = (int64_t)(len > 0 ? len : 0) + 1;
  if (items > INT32_MAX) items = INT32_MAX;
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  vec->offsets = static_cast<int32_t*>(safe_malloc((size_t)items * sizeof(int32_t), rcsid, __LINE__));
  vec->data = static_cast<char*>(safe_malloc((size_t)bytes, rcsid, __LINE__));
  vec->itemCapacity = (int32_t)items;
  vec->dataCapacity = (int32_t)bytes;
  vec->count = 0;
  vec->dataUsed = 0;
  vec->release = release;
  vec->compare = nullptr;
}

void IVecReset(IVec* vec) {
  if (vec == nullptr) return;
  vec->count = 0;
  vec->dataUsed = 0;
}

void IVecClear(IVec* vec, int flag) {
  if (vec == nullptr) return;
  if (flag != 0 && vec->release != nullptr) {
    for (int32_t i = 0; i < vec->count; i++) vec->release(vec->data + vec->offsets[i]);
  }
  vec->itemCapacity = 0;
  vec->count = 0;
  vec->dataCapacity = 0;
  vec->dataUsed = 0;
  if (vec->offsets != nullptr) safe_free(vec->offsets, rcsid, __LINE__);
  if (vec->data != nullptr) safe_free(vec->data, rcsid, __LINE__);
  vec->offsets = nullptr;
  vec->data = nullptr;
}

void IVecFree(IVec* vec) { IVecClear(vec, 1); }

int32_t IVecAdd(IVec* vec, const void* bytes, int32_t length) {
  if (vec == nullptr) ErhAssertText("IVecAdd", rcsid, __LINE__);
  if (!Reserve(vec, length, true, &bytes, "IVecAdd")) return -1;
  vec->offsets[vec->count] = AppendBytes(vec, bytes, length);
  return vec->count++;
}

int32_t IVecAddString(IVec* vec, const char* text) {
  if (text == nullptr) text = "";
  size_t n = strlen(text) + 1;
  if (n > INT32_MAX) {
    DbgPlain(-2, "[IVecAddString] text of %zu bytes refused", n);
    return -1;
  }
  return IVecAdd(vec, text, (int32_t)n);
}

void IVecRemoveEx(IVec* vec, int32_t index, int flag) {
  if (vec == nullptr || index < 0 || index >= vec->count) ErhAssertText("IVecRemoveEx()", rcsid, __LINE__);
  if (flag != 0 && vec->release != nullptr) vec->release(vec->data + vec->offsets[index]);
  memmove(vec->offsets + index, vec->offsets + index + 1, (size_t)(vec->count - index - 1) * sizeof(int32_t));
  vec->count--;
}

void IVecRemove(IVec* vec, int32_t index) { IVecRemoveEx(vec, index, 1); }

void* IVecInsert(IVec* vec, int32_t index, const void* bytes, int32_t length) {
  if (vec == nullptr || bytes == nullptr || index < 0 || index > vec->count) {
    ErhAssertText("IVecInsert()", rcsid, __LINE__);
  }
  if (!Reserve(vec, length, false, &bytes, "IVecInsert")) return nullptr;
  int32_t at = AppendBytes(vec, bytes, length);
  memmove(vec->offsets + index + 1, vec->offsets + index, (size_t)(vec->count - index) * sizeof(int32_t));
  vec->offsets[index] = at;
  vec->count++;
  return vec->data + at;
}

void* IVecUpdate(IVec* vec, int32_t index, const void* bytes, int32_t length) {
  if (vec == nullptr || bytes == nullptr || index < 0 || index >= vec->count) {
    ErhAssertText("IVecUpdate()", rcsid, __LINE__);
  }
  // Growth is checked before the old item is released, so a refused update
  // leaves the item as it was.
  if (!Reserve(vec, length, false, &bytes, "IVecUpdate")) return nullptr;
  if (vec->release != nullptr) vec->release(vec->data + vec->offsets[index]);
  int32_t at = AppendBytes(vec, bytes, length);
  vec->offsets[index] = at;
  return vec->data + at;
}

// The vector being sorted when the context has no slot table.
static IVec* sortVecNoContext;

// qsort's comparator over offsets: the stored comparator on the items' bytes.
static int IVecCompare(const void* a, const void* b) {
  ParserPtd* ptd = ParserGetPtd();
  IVec* vec = ptd != nullptr ? ptd->sortVec : sortVecNoContext;
  return vec->compare(vec->data + *static_cast<const int32_t*>(a), vec->data + *static_cast<const int32_t*>(b));
}

void IVecSort(IVec* vec, IVecCompareFn compare) {
  if (vec == nullptr || compare == nullptr || vec->count < 2) return;
  vec->compare = compare;
  ParserPtd* ptd = ParserGetPtd();
  IVec** current = ptd != nullptr ? &ptd->sortVec : &sortVecNoContext;
  *current = vec;
  qsort(vec->offsets, (size_t)vec->count, sizeof(int32_t), IVecCompare);
  *current = nullptr;
}

void* IVecBSearch(const IVec* vec, int32_t* index, const void* key, IVecKeyFn compare) {
  int32_t lo = 0;
  int32_t hi = vec != nullptr ? vec->count - 1 : -1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    char* item = vec->data + vec->offsets[mid];
    int rc = compare(item, key);
    if (rc == 0) {
      if (index != nullptr) *index = mid;
      return item;
    }
    if (rc < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (index != nullptr) *index = lo;
  return nullptr;
}

void* IVecFind(const IVec* vec, int32_t* index, const void* key, IVecKeyFn predicate) {
  int32_t count = vec != nullptr ? vec->count : 0;
  for (int32_t i = 0; i < count; i++) {
    char* item = vec->data + vec->offsets[i];
    if (predicate(item, key) == 0) {
      if (index != nullptr) *index = i;
      return item;
    }
  }
  if (index != nullptr) *index = count;
  return nullptr;
}

void* IVecFindOrInsert(IVec* vec, int32_t* index, const void* key, IVecKeyFn compare, int32_t length) {
  int32_t at = 0;
  void* item = IVecBSearch(vec, &at, key, compare);
  if (item == nullptr) item = IVecInsert(vec, at, key, length);
  if (index != nullptr) *index = at;
  return item;
}

void* IVecInsertSorted(IVec* vec, int32_t* index, const void* key, IVecKeyFn compare, int32_t length) {
  int32_t at = 0;
  IVecBSearch(vec, &at, key, compare);
  void* item = IVecInsert(vec, at, key, length);
  if (index != nullptr) *index = at;
  return item;
}

void IVecDump(int level, const char* title, const IVec* vec) {
  if (!DbgIsLevelOn(level)) return;
  if (title != nullptr) DbgPlain(level, "\n\n---\n%s:", title);
  if (vec == nullptr) {
    DbgPlain(level, "CmnVec is NULL");
  } else {
    for (int32_t i = 0; i < vec->count; i++) DbgPlain(level, "\t[%i] '%s'", i, vec->data + vec->offsets[i]);
  }
  if (title != nullptr) DbgPlain(level, "---\n\n");
}
