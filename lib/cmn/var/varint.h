// Internals shared by the variant modules: the class records and the small
// helpers every kind needs.  Not part of the library's interface.
//
// Besides the seven kinds there are two view classes: a string view (kind 3)
// and an array view (kind 4).  They describe storage that another Variant
// owns: no destroy, a copy makes an owned value, and nothing that could move
// or reallocate the owner's storage is done through them.
#pragma once

#include <cstring>

#include "cmn/var/var.h"

extern const VarClass varClassNull;
extern const VarClass varClassInt;
extern const VarClass varClassBool;
extern const VarClass varClassString;
extern const VarClass varClassArray;
extern const VarClass varClassList;
extern const VarClass varClassStrBuf;
extern const VarClass varClassStringView;
extern const VarClass varClassArrayView;

// The kind code; 0 for NULL and undefined.
inline int VarKind(const Variant* v) { return (v == nullptr || v->cls == nullptr) ? 0 : v->cls->type; }

inline bool VarIsDefined(const Variant* v) { return VarKind(v) != 0; }

// The three words of an undefined value.
inline void VarClear(Variant* v) { memset(v, 0, sizeof *v); }

// Moves `local` into `result`, or releases it when there is no result.
// Returns result.
Variant* VarHandOut(Variant* result, Variant* local);

// A non-owning view of `owner` (string or array), or a plain copy of the words
// for kinds that own nothing.
void VarMakeView(Variant* view, const Variant* owner);

// The serializers of each kind (vartext writer).
void VarSerializeNull(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);
void VarSerializeInt(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);
void VarSerializeBool(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);
void VarSerializeString(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);
void VarSerializeArray(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);
void VarSerializeList(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);

// Array class operations shared with the array view.
int VarArrayNext(VarIter* it);
Variant* VarArrayGetAt(const Variant* v, int32_t index);
const char* VarArrayKey(VarIter* it);
Variant* VarArrayValue(VarIter* it);
int32_t VarArrayCompare(const Variant* a, const Variant* b);
Variant* VarArrayCopy(Variant* dst, const Variant* src);

// String class operations shared with the string view and fixed buffer.
int32_t VarStringCompare(const Variant* a, const Variant* b);
Variant* VarStringCopy(Variant* dst, const Variant* src);

// Text storage: makes room for `needed` characters in a kind-3 string (growth
// rule: the larger of needed and twice the capacity, 16 for none; buffer of
// the next multiple of 8 above the capacity).  `always` also allocates when
// the string has no buffer yet.  A fixed buffer or a view has to have the
// room already.  Returns 1 when the room is there, 0 when it is refused.
int VarStrReserve(Variant* s, int64_t needed, bool always);

// Appends `n` bytes (copied with memmove) to a string already checked by
// CmnVarAsString; 1 on success, 0 when a fixed buffer or view lacks the room
// (the string unchanged).
int VarStrAppendBytes(Variant* s, const char* bytes, int64_t n);

// Appends `n` bytes to `string` after the kind check (no fallback), an owned
// string first grown to `reserve` characters (buffer made even for none).
// The start of what was appended; NULL for a wrong kind or a fixed buffer or
// view without the room (unchanged).
char* VarStrAppendText(Variant* string, const char* bytes, int64_t n, int64_t reserve);

// Result of an appending operation: a view of the target when the caller gave
// one, else the local string moved into the result.
Variant* VarStrResult(Variant* result, Variant* target, Variant* local);

// The failure result of an appending operation: undefined (except for a
// target given as its own result that owns storage: it is kept), and the
// string made for a NULL target released.
Variant* VarStrFail(Variant* result, Variant* target, Variant* local);

// Writes `len` bytes of `data` as the whole file `path` through a temporary
// file renamed over it (the target's owner where possible and permission bits
// kept, 0644 less the umask for a new file; through a symbolic link the file
// it points to is replaced).  0, or -1 with error 1012 marked under `function`
// (target unchanged).
int VarSaveFileText(const char* path, const char* data, int64_t len, const char* function);

// Resizes container storage (C library realloc) to `count` items of
// `itemSize` bytes.  NULL, block untouched, when the count does not fit 32
// bits; running out of memory takes the allocation-failure path of the
// tracked allocator and does not return.
void* VarResizeStorage(void* block, int64_t count, size_t itemSize);

// The hash and key comparison of keyed lists.
uint64_t VarKeyHash(const char* key);
