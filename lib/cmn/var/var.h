// Variants: the library's dynamically typed values (null, 64-bit integer,
// boolean, text, array, keyed list), nested to any depth.
//
// A Variant is three machine words passed by value: its class record, the
// kind's data word, and a length/capacity pair.  All kind-specific behaviour
// sits in the class record; the generic entry points dispatch through it.
//
// Ownership: a Variant owns its storage (text, element array and every
// element, entry array with every key and value).  Storing a Variant into a
// container moves it: the container takes its three words and the caller must
// not release them again.  Accessors lend: slots, keys and texts stay owned by
// the container and are valid until it changes or is released.
//
// Results: an operation that produces a Variant takes a result pointer as its
// first argument, writes the three words there and returns that pointer.
// Where the result refers to storage that stays with another Variant (the
// target of an append, the destination of a concatenation) the result is a
// non-owning view: reading it is fine, releasing it does nothing, and it never
// grows or moves elements of its owner.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "cmn/core/varrec.h"

struct Variant;
struct VarClass;
struct VarIter;
struct VarListEntry;
struct VarTextOptions;
struct CmnPtd;
struct ArgvVector;

// Kind codes (the `type` of a class record).
enum VarType {
  var_type_null = 0,
  var_type_int = 1,
  var_type_bool = 2,
  var_type_string = 3,
  var_type_array = 4,
  var_type_list = 5,
  var_type_strbuf = 6
};

// One read-only record per kind.  A NULL field means the kind lacks it.
struct VarClass {
  int32_t type;
  Variant* (*init)(Variant* v, va_list args);
  void (*destroy)(Variant* v);
  Variant* (*copy)(Variant* dst, const Variant* src);
  void (*serialize)(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);
  int (*next)(VarIter* it);
  Variant* (*get_at)(const Variant* v, int32_t index);
  const char* (*key)(VarIter* it);
  Variant* (*value)(VarIter* it);
  int32_t (*compare)(const Variant* a, const Variant* b);
  size_t item_size;
};

// One entry of a keyed list.
struct VarListEntry {
  uint64_t hash;  // hashfn_itstring of the key (0 for NULL or empty)
  char* key;      // owned heap copy, NULL allowed
  Variant value;
};

// An iterator over an array or keyed list.
struct VarIter {
  const Variant* container;
  int32_t started;  // 0 until the first advance
  int32_t index;
};

// The undefined value (all three words zero).
extern const Variant VarUndef;

// The class records of keyed lists and owned strings.
extern const VarClass* var_class_list;
extern const VarClass* var_class_string;

// Spare capacity unit of arrays (x 24), lists and first text buffers; 16.
extern int32_t var_realloc_inc;

// ---- generic operations ----

// A Variant of `cls`; the class's init (if any) receives the remaining
// arguments and a failing init gives undefined.  A class without init gives
// an empty value of its kind; a NULL class gives undefined.  Returns result.
Variant* CmnVarInit(Variant* result, const VarClass* cls, ...);

// Releases the value's storage and makes it undefined; NULL does nothing.
void CmnVarFree(Variant* v);

// A deep copy of `source` (owned by the result; bitwise for integer, boolean
// and fixed-buffer string).  Undefined for NULL or undefined.  Returns result.
Variant* CmnVarCopy(Variant* result, const Variant* source);

// The element slot at `index` (arrays also take negative indices from the
// end); NULL when absent or for kinds without elements.  The slot is lent.
Variant* CmnVarGetAt(const Variant* v, int32_t index);

// 0 when equal; -1 for different kinds (both ways), else the kind's order.
int32_t CmnVarCompare(const Variant* a, const Variant* b);

// An iterator before the first element of `container`.
VarIter CmnVarIterBegin(const Variant* container);

// Advances; 1 while the iterator stands on an element, else 0.
int CmnVarIterNext(VarIter* it);

// The key text of the current list entry (lent), NULL for other kinds.
const char* CmnVarIterKey(VarIter* it);

// The current element's slot (lent), NULL when there is none.
Variant* CmnVarIterValue(VarIter* it);

// Element count of an array or list, 0 for every other kind and NULL.
int32_t CmnVarCount(const Variant* v);

// 1 for NULL, undefined, integer 0, a boolean that is not true, an empty
// kind-3 string, a container without elements, and any kind above 5.
int CmnVarIsEmpty(const Variant* v);

// ---- scalars ----

// An integer / boolean Variant.  Return result.
Variant* CmnVarNewInt(Variant* result, int64_t value);
Variant* CmnVarNewBool(Variant* result, int32_t value);

// The integer value; a kind-3 string's text read as a number (0 when it is
// none); 0 for every other kind.
int64_t CmnVarGetInt(const Variant* v);

// 1 only for a boolean holding a nonzero value.
int CmnVarIsTrue(const Variant* v);

// Found `key` and non-NULL `out`: *out = CmnVarGetInt of the value truncated
// to 32 bits, returns 1.  Otherwise 0, nothing stored.
int CmnVarListGetInt(const Variant* list, const char* key, int32_t* out);

// ---- arrays ----

// An array holding the Variants given (moved), ended by an undefined one.
Variant* CmnVarArrayNew(Variant* result, ...);

// Stores `value` (moved) at `index`, growing the array with undefined
// elements; a defined element already there is released first.  An undefined
// `array` becomes an array.  Returns the slot, NULL for a NULL array, another
// kind, a view or a negative index (the value is then not taken).
Variant* CmnVarArraySet(Variant* array, int32_t index, Variant value);

// CmnVarArraySet at the end; returns the new slot or NULL.
Variant* CmnVarArrayAppend(Variant* array, Variant value);

// Appends each Variant given until an undefined one; the last new slot, NULL
// when none was stored.
Variant* CmnVarArrayAppendList(Variant* array, ...);

// The slot at `index`, or a new undefined element stored there.
Variant* CmnVarArrayAt(Variant* array, int32_t index);

// Moves the last element out into result (undefined for anything but a
// non-empty owned array).  Returns result.
Variant* CmnVarArrayPop(Variant* result, Variant* array);

// Sorts the elements with qsort; returns the array, NULL when it is not one.
Variant* CmnVarArraySort(Variant* array, int (*compare)(const Variant*, const Variant*));

// Reverses the element order in place; other kinds unchanged.
void CmnVarArrayReverse(Variant* array);

// Moves every element of `source` behind those of `destination` and makes
// `source` undefined.  Result: a view of the destination, or undefined for a
// NULL destination or one of another kind.  Returns result.
Variant* CmnVarArrayConcat(Variant* result, Variant* destination, Variant* source);

// ---- keyed lists ----

// A list of the (key text, Variant) pairs given, values moved, ended by a
// NULL key.  Returns result.
Variant* CmnVarListNew(Variant* result, ...);

// As CmnVarListNew, but pairs whose value is empty (CmnVarIsEmpty) are left
// out and their value released.
Variant* CmnVarListNewNonEmpty(Variant* result, ...);

// Appends an entry (key copied, value moved) without looking for the key.
// An undefined `list` becomes a list.  Returns the value slot; NULL for a
// NULL list or another kind (value not taken).
Variant* CmnVarListAppend(Variant* list, const char* key, Variant value);

// The value slot of the first entry whose key matches ignoring case; NULL
// when none or not a list.
Variant* CmnVarListGet(const Variant* list, const char* key);

// The key of entry `index` (lent); NULL when absent or not a list.
const char* CmnVarListKeyAt(const Variant* list, int32_t index);

// Replaces the value of the first matching entry (the old one released) or
// appends a new entry.  Returns the value slot, NULL as CmnVarListAppend.
Variant* CmnVarListSet(Variant* list, const char* key, Variant value);

// CmnVarListGet, or a new entry with an undefined value.
Variant* CmnVarListGetOrAdd(Variant* list, const char* key);

// Removes the first matching entry (the last entry takes its place).
// 1 when removed, 0 otherwise.
int CmnVarListRemove(Variant* list, const char* key);

// Deep-copies every entry of `source` into `destination` by CmnVarListSet.
// Returns destination, NULL when the source is not a list.
Variant* CmnVarListMerge(Variant* destination, const Variant* source);

// The slot at the slash-separated `path`, missing levels created.  NULL for a
// NULL or empty path, a first argument that is not a list, or a level that
// exists with another kind.
Variant* CmnVarListPath(Variant* list, const char* path);

// The slot at `path`, NULL when a level is missing or not a list.
Variant* CmnVarListFindPath(const Variant* list, const char* path);

// The first element of `container` whose text (or the text at `subPath`
// inside it) equals `text`; a kind-3 string container matches itself.  NULL
// when none.
Variant* CmnVarFindValue(const Variant* container, const char* text, const char* subPath);

// ---- argument vectors ----

// An array of copies of the vector's strings; undefined for NULL or an empty
// vector.  Returns result.
Variant* CmnVarFromArgv(Variant* result, const ArgvVector* vector);

// Replaces the vector's strings by the texts of the array's elements.  The
// new count; 0 for NULL or undefined (vector untouched); -1 for other kinds.
int CmnVarToArgv(const Variant* array, ArgvVector* vector);

// ---- scratch strings ----

// The next of the context's 16 rotating scratch strings, emptied (NULL `ptd`:
// this context's CmnPtd).  It stays valid until 16 more have been taken; the
// caller never frees it.
Variant* CmnVarScratch(CmnPtd* ptd);

// A scratch string resized to `n` characters; its text pointer (room for n
// characters, content not cleared, NUL at n), or NULL for negative n.
char* CmnVarScratchBuf(CmnPtd* ptd, int32_t n);

// Releases the 16 scratch strings of `ptd`.  Stored in the record by
// CmnVarScratch, for the record's destroy hook.
void CmnVarScratchFree(CmnPtd* ptd);
