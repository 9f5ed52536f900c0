// Index vectors: operations on the IVec record (cmn/ivecrec.h).
//
// The owner provides the record; IVecInit makes its buffers and IVecClear or
// IVecFree releases them.  Indices are 0-based.  Operations that find a
// broken contract (NULL vector, index out of range) end the process through
// the error handler's assertion naming the operation.  Growth never lets an
// offset or a capacity pass the 32-bit range: the add and insert operations
// fail instead, leaving the vector unchanged.
#pragma once

#include <cstdint>

#include "cmn/container/ivecrec.h"

// Binary search comparator: (item bytes, key); 0 when equal, below 0 when the
// item sorts before the key.  IVecFind's predicate has the same form: 0 selects.
typedef int (*IVecKeyFn)(const void* item, const void* key);

// Allocates n + 1 offsets and len + 1 data bytes (tracked allocator) and sets
// the capacities to n + 1 and len + 1, count and used to 0, the release
// callback as given (may be NULL).  Negative sizes count as 0.
void IVecInit(IVec* vec, int32_t n, int32_t len, IVecReleaseFn release);

// Forgets every item (count and used 0) but keeps both buffers; no callback.
void IVecReset(IVec* vec);

// With `flag` set and a release callback, calls it for every item in order;
// then frees both buffers (set to NULL) and zeroes all four counters.
void IVecClear(IVec* vec, int flag);

// IVecClear with the flag set.
void IVecFree(IVec* vec);

// Appends an item of `length` bytes copied from `bytes` (zero bytes for NULL).
// Returns its index; -1 when the buffers cannot grow (a negative length, or
// the vector would pass the 32-bit range), the vector then unchanged.  A NULL
// vector is a fatal assertion.
int32_t IVecAdd(IVec* vec, const void* bytes, int32_t length);

// IVecAdd of `text` including its terminating NUL (NULL adds "").
int32_t IVecAddString(IVec* vec, const char* text);

// Takes item `index` out: later offsets move down, the count drops.  With
// `flag` set the release callback (if any) gets the item.  An index outside
// 0..count-1 or a NULL vector is a fatal assertion.
void IVecRemoveEx(IVec* vec, int32_t index, int flag);

// IVecRemoveEx with the flag set.
void IVecRemove(IVec* vec, int32_t index);

// Appends the bytes to the data buffer and inserts their offset at `index`
// (0..count; later items move up).  Returns the item's bytes inside the
// vector; NULL when the vector cannot grow (unchanged then).  A NULL vector or
// bytes, or an index outside 0..count, is a fatal assertion.
void* IVecInsert(IVec* vec, int32_t index, const void* bytes, int32_t length);

// Replaces item `index` (0..count-1): the release callback (if any) gets the
// old item, the new bytes are appended and the offset points at them.
// Returns the new bytes inside the vector; NULL when the vector cannot grow.
// A NULL vector or bytes, or a bad index, is a fatal assertion.
void* IVecUpdate(IVec* vec, int32_t index, const void* bytes, int32_t length);

// Sorts the items with `compare` (given the two items' bytes); stores the
// comparator in the vector.  Nothing with fewer than two items.  One sort at
// a time per context.
void IVecSort(IVec* vec, IVecCompareFn compare);

// Binary search of items sorted by `compare`.  Found: stores its index in
// *index (when given) and returns the item.  Absent: stores the insertion
// point that keeps the order and returns NULL.
void* IVecBSearch(const IVec* vec, int32_t* index, const void* key, IVecKeyFn compare);

// The first item (from index 0) for which predicate(item, key) is 0; its index
// stored.  None: NULL returned and the count stored.
void* IVecFind(const IVec* vec, int32_t* index, const void* key, IVecKeyFn predicate);

// IVecBSearch; when absent, the `length` key bytes are inserted at the
// insertion point.  Returns the found or new item (NULL when the vector cannot
// grow) and stores its index.
void* IVecFindOrInsert(IVec* vec, int32_t* index, const void* key, IVecKeyFn compare, int32_t length);

// IVecBSearch, then the key bytes are inserted at the position found (before
// an equal item, or at the insertion point): duplicates are kept.  Returns the
// new item (NULL when the vector cannot grow) and stores its index.
void* IVecInsertSorted(IVec* vec, int32_t* index, const void* key, IVecKeyFn compare, int32_t length);

// Traces the items as texts at `level`, under a title block when `title` is
// given; "CmnVec is NULL" for a NULL vector.
void IVecDump(int level, const char* title, const IVec* vec);
