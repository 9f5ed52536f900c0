// The index-vector record.
//
// An IVec holds variable-length items in one byte buffer: the items' bytes lie
// one after another in `data`, and `offsets[i]` is where item i starts.  Item
// lengths are not stored; items delimit themselves or have a length the owner
// knows.  Inserting, removing and sorting move only the 32-bit offsets; the
// bytes of removed or replaced items stay in `data` until the vector is
// cleared, so `dataUsed` only grows.  Invariants: 0 <= count <= itemCapacity,
// 0 <= dataUsed <= dataCapacity, every offset lies in 0..dataUsed.
//
// The record is kept apart from the operations (parse/ivec.h) so that the
// common containers can hand their storage to and from a vector.
#pragma once

#include <cstdint>

// Called with a pointer to an item's bytes when the item is dropped.
typedef void (*IVecReleaseFn)(void* item);
// Sort comparator: the byte pointers of two items.
typedef int (*IVecCompareFn)(const void* a, const void* b);

struct IVec {
  int32_t itemCapacity;   // entries allocated in offsets
  int32_t count;          // number of items
  int32_t dataCapacity;   // bytes allocated in data
  int32_t dataUsed;       // bytes of data in use
  int32_t* offsets;       // item start offsets into data, in item order
  char* data;             // the items' bytes
  IVecReleaseFn release;  // may be NULL
  IVecCompareFn compare;  // comparator of the current IVecSort
};
