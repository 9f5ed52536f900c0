// Growable arrays of one kind of item.
//
// An array_t is a plain record owned by the caller.  Its item storage comes
// from the tracked allocator.  The kind decides what an item is:
//   0  inline blocks of blksz bytes; an item is the address of its block
//   1  borrowed pointers; the array never frees what they point to
//   3  owned blocks of blksz bytes, one allocation per item
//   7  owned NUL-terminated strings, copied on store
// Indices are 0-based.  Storage doubles up to 10 MiB and then grows in whole
// MiB; it never shrinks until array_free.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Destroy callback of kinds 0 and 3: called with the item's block.
typedef void (*array_destroy_fn)(void* item);
// array_find's map: the text of an item.
typedef const char* (*array_map_fn)(const void* item);
// array_find_if's predicate: 0 selects the item.
typedef int (*array_pred_fn)(const void* item, const void* userData);
// array_sort's compare: block addresses for kind 0, stored pointers otherwise.
typedef int (*array_cmp_fn)(const void* a, const void* b);

// Kinds (low byte of the kind argument) and flags (its second byte).
enum ArrayKind { ARRAY_INLINE = 0, ARRAY_BORROWED = 1, ARRAY_OWNED = 3, ARRAY_STRINGS = 7 };
#define ARRAY_FLAG_POINTERS 0x1   // kind bit: the storage holds pointers
#define ARRAY_FLAG_OWNED 0x2      // kind bit: the array frees its items
#define ARRAY_FLAG_NOZERO 0x200   // items added by array_setcount are not zeroed

struct array_t {
  int32_t type;              // kind: 0, 1, 3 or 7
  int32_t flags;             // option bits given with the kind (0x100, 0x200)
  int32_t blksz;             // item size for kinds 0 and 3, else 0
  int32_t count;             // number of items
  int32_t alloc;             // bytes allocated for the item storage
  void* data;                // the blocks (kind 0) or one pointer per item
  array_destroy_fn destroy;  // optional, kinds 0 and 3
};

// A set of bits that grows on demand.
struct array_bits_t {
  uint32_t* words;
  int32_t alloc;  // bytes allocated
};

// Vector of byte items (index vector, cmn/ivecrec.h).
struct IVec;

// Zeroes `arr` and sets its kind; kinds 0 and 3 take two more arguments, the
// item size (int) and the destroy callback (array_destroy_fn, may be NULL).
// Returns arr; NULL (traced at level -2) for an unknown kind or a NULL arr.
array_t* array_initva(array_t* arr, int kind, va_list args);
array_t* array_init(array_t* arr, int kind, ...);

// The same as array_init, returning the record by value.
array_t array_new(int kind, ...);

// Makes room for n items without changing the count.  Returns the storage,
// NULL when it cannot grow (the array is then unchanged).
void* array_reserve(array_t* arr, int n);

// Raises the count to n (never lowers it).  New items are zeroed when the
// count grows by more than one and ARRAY_FLAG_NOZERO is not set; a single new
// item is left for the caller to fill.  Returns the storage, NULL on failure.
void* array_setcount(array_t* arr, int n);

// The item at `index` (the block address for kind 0, the stored pointer
// otherwise); NULL for a NULL array or an index outside 0..count-1.
void* array_get(const array_t* arr, int index);

// Stores `source` at `index`, growing the array to index + 1 items when needed:
// kind 0 copies blksz bytes (zeroes for NULL) after destroying a previous item;
// kind 1 stores the pointer; kind 3 copies into the item's own block; kind 7
// stores a heap copy of the string (freeing the previous one).  Returns the
// stored item, NULL for a negative index or INT32_MAX, an unknown kind or no
// memory.
void* array_set(array_t* arr, int index, const void* source);

// Inserts `source` before `index`, moving later items up; an index at or past
// the count is array_set.  Returns the stored item, NULL for a negative index.
void* array_insert(array_t* arr, int index, const void* source);

// Takes the item at `index` out of the array and moves later items down.  The
// removed item goes to the caller: nothing is destroyed or freed, so the caller
// frees what it gets from kinds 3 and 7.  For kind 0 the result is the address
// of a copy of the removed block, valid until the array next changes.  NULL
// for an index outside 0..count-1.
void* array_remove(array_t* arr, int index);

// Takes the last item out (nothing destroyed or freed); NULL when empty.
void* array_pop(array_t* arr);

// Runs the destroy callback on every non-NULL item, frees owned items and the
// storage.  The array stays usable with its kind, item size and callback.
void array_free(array_t* arr);

// The first item whose text (the item itself, or map(item)) equals `key`; NULL
// texts compare as empty.  NULL when none matches.
void* array_find(const array_t* arr, array_map_fn map, const char* key);

// The first item for which predicate(item, userData) returns 0, else NULL.
void* array_find_if(const array_t* arr, array_pred_fn predicate, const void* userData);

// Sorts the items with `compare` (not stable).  Nothing for a NULL array, no
// items or no compare function.
void array_sort(array_t* arr, array_cmp_fn compare);

// Reverses the item order in place.
void array_reverse(array_t* arr);

// Traces the array's header at `level`, and each string of a kind-7 array.
void array_dump(int level, const char* title, const array_t* arr);

// A new heap text (free with safe_free) of the strings of a kind-7 array with
// `separator` between them (NULL items and separator as empty); NULL for
// another kind, a NULL array or no items.
char* array_join(const array_t* arr, const char* separator);

// Fills `out` (set up here as a kind-7 array) with the pieces of `text` cut at
// any of the `delimiters` characters; runs of delimiters give no empty pieces,
// but text that ends in a delimiter (or is empty) ends with one empty piece.
// NULL text or delimiters give no pieces.  Returns out.
array_t* array_split(array_t* out, const char* text, const char* delimiters);

// array_set at the count for each argument up to a NULL one; stops at the first
// failure.  Returns the count afterwards.
int array_push(array_t* arr, ...);

// array_set at the count for each string of a list of NUL-terminated strings
// ended by an empty one.  Returns the count afterwards, 0 for a NULL array or
// list.
int array_push_multi(array_t* arr, const char* list);

// Makes `out` a copy of `src` with the same kind, flags, size and callback;
// owned items are copied, borrowed pointers shared.  A NULL src gives an
// all-zero record.  Returns out; the caller frees the copy with array_free.
array_t* array_copy(array_t* out, const array_t* src);

// Makes `out` a kind-0 array of `itemSize`-byte items over the vector's data
// buffer, which it takes over; the vector's offsets are freed and the vector
// zeroed.  The items must lie back to back from offset 0, else the result is
// an empty array (traced at level -2) and the vector is left as it was.
array_t* array_from_ivec(array_t* out, IVec* vec, int itemSize);

// Makes `out` an index vector over the storage of a kind-0 array, which it
// takes over (the array record is zeroed).  Another kind gives an all-zero
// vector and leaves the array alone.  Returns out.
IVec* array_to_ivec(IVec* out, array_t* arr);

// Sets bit n, growing the set in steps of 1024 zeroed bytes; negative n does
// nothing.  The caller frees bits->words with safe_free.
void array_setbit(array_bits_t* bits, int n);

// A tracked copy of `length` bytes of `source` (zeroed bytes for a NULL
// source); the caller frees it with safe_free.
void* CmnMemDup(const void* source, size_t length);

// Test hook: 1 makes array_sort take its qsort path for pointer kinds as if
// the C library had no qsort_r; 0 restores the run-time lookup.
void array_test_force_qsort(int on);
