// Variant arrays: `data.items` holds `cap` Variant slots of which the first
// `len` are elements; the array owns every element.  Storage comes from the
// C library's realloc with generous spare room (var_realloc_inc x 24 slots)
// so that element-wise building rarely reallocates.  An array view (the
// result of a concatenation) lends the owner's slots and never changes their
// number or ownership.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/var/var.h"
#include "cmn/var/varint.h"

static const char rcsid[] = "$Id: /src/lib/cmn/vararray.cpp#1 $";

// Spare slots added whenever an array grows.
static int64_t ArraySpare(void) { return static_cast<int64_t>(var_realloc_inc) * 24; }

void* VarResizeStorage(void* block, int64_t count, size_t itemSize) {
  if (count > INT32_MAX) return nullptr;
  size_t bytes = static_cast<size_t>(count) * itemSize;
  void* p = realloc(block, bytes);
  if (p == nullptr) SafememOutOfMemory(bytes, rcsid, __LINE__);
  return p;
}

static bool ArrayResize(Variant* a, int64_t slots) {
  void* p = VarResizeStorage(a->data.items, slots, sizeof(Variant));
  if (p == nullptr) return false;
  a->data.items = static_cast<Variant*>(p);
  a->cap = static_cast<int32_t>(slots);
  return true;
}

static bool SameStorage(const Variant* a, const Variant* b) {
  return a->cls == b->cls && a->data.p == b->data.p && a->len == b->len && a->cap == b->cap;
}

// ---- class operations ----

Variant* VarArrayGetAt(const Variant* v, int32_t index) {
  if (v->len <= 0) return nullptr;
  if (index >= 0) return index < v->len ? &v->data.items[index] : nullptr;
  int32_t r = index % v->len;  // the remainder keeps the sign of the index
  if (r == 0) return nullptr;
  return &v->data.items[v->len + r];
}

int VarArrayNext(VarIter* it) {
  it->index = it->started ? it->index + 1 : 0;
  it->started = 1;
  return it->index < it->container->len ? 1 : 0;
}

// Arrays have no keys: the current index stands in for one.
const char* VarArrayKey(VarIter* it) {
  return reinterpret_cast<const char*>(static_cast<intptr_t>(it->index));
}

Variant* VarArrayValue(VarIter* it) { return CmnVarGetAt(it->container, it->index); }

int32_t VarArrayCompare(const Variant* a, const Variant* b) {
  if (a->len != b->len || a->len == 0) return a->len - b->len;
  for (int32_t i = 0; i < a->len; i++) {
    int32_t c = CmnVarCompare(&a->data.items[i], &b->data.items[i]);
    if (c != 0) return c;
  }
  return 0;
}

Variant* VarArrayCopy(Variant* dst, const Variant* src) {
  dst->cls = &varClassArray;
  dst->data.items = nullptr;
  dst->len = 0;
  dst->cap = 0;
  if (src->len <= 0) return dst;
  if (!ArrayResize(dst, src->len + ArraySpare())) return nullptr;
  for (int32_t i = 0; i < src->len; i++) CmnVarCopy(&dst->data.items[i], &src->data.items[i]);
  dst->len = src->len;
  return dst;
}

static void ArrayDestroy(Variant* v) {
  for (int32_t i = 0; i < v->len; i++) CmnVarFree(&v->data.items[i]);
  free(v->data.items);
  v->data.items = nullptr;
}

const VarClass varClassArray = {var_type_array, nullptr,       ArrayDestroy, VarArrayCopy,
                                VarSerializeArray, VarArrayNext, VarArrayGetAt, VarArrayKey,
                                VarArrayValue,  VarArrayCompare, sizeof(Variant)};
const VarClass varClassArrayView = {var_type_array, nullptr,       nullptr,       VarArrayCopy,
                                    VarSerializeArray, VarArrayNext, VarArrayGetAt, VarArrayKey,
                                    VarArrayValue,  VarArrayCompare, sizeof(Variant)};

// ---- operations ----

// Makes an undefined argument an empty array; true when `a` is an array this
// code may change the element count of.
static bool OwnedArray(Variant* a) {
  if (a == nullptr) return false;
  if (!VarIsDefined(a)) {
    VarClear(a);
    a->cls = &varClassArray;
  }
  return a->cls == &varClassArray;
}

Variant* CmnVarArraySet(Variant* array, int32_t index, Variant value) {
  if (!OwnedArray(array) || index < 0) return nullptr;
  if (index >= array->len) {
    // Counted in 64 bits: index + 1 does not fit 32 bits at the largest index.
    int64_t needed = static_cast<int64_t>(index) + 1;
    if (needed > array->cap && !ArrayResize(array, needed + ArraySpare())) return nullptr;
    for (int32_t i = array->len; i <= index; i++) VarClear(&array->data.items[i]);
    array->len = static_cast<int32_t>(needed);
  } else {
    Variant* old = &array->data.items[index];
    if (!SameStorage(old, &value)) CmnVarFree(old);
  }
  array->data.items[index] = value;
  return &array->data.items[index];
}

Variant* CmnVarArrayAppend(Variant* array, Variant value) {
  if (array == nullptr) return nullptr;
  return CmnVarArraySet(array, VarIsDefined(array) ? array->len : 0, value);
}

// Appends the Variants of `args` up to the first undefined one; the last new
// slot.  Values that could not be stored are released, since the caller gave
// them away.
static Variant* AppendVarArgs(Variant* array, va_list args) {
  Variant* last = nullptr;
  for (;;) {
    Variant v = va_arg(args, Variant);
    if (!VarIsDefined(&v)) break;
    Variant* slot = CmnVarArrayAppend(array, v);
    if (slot == nullptr) {
      CmnVarFree(&v);
      continue;
    }
    last = slot;
  }
  return last;
}

Variant* CmnVarArrayNew(Variant* result, ...) {
  Variant local = VarUndef;
  local.cls = &varClassArray;
  va_list ap;
  va_start(ap, result);
  AppendVarArgs(&local, ap);
  va_end(ap);
  return VarHandOut(result, &local);
}

Variant* CmnVarArrayAppendList(Variant* array, ...) {
  va_list ap;
  va_start(ap, array);
  Variant* last = AppendVarArgs(array, ap);
  va_end(ap);
  return last;
}

Variant* CmnVarArrayAt(Variant* array, int32_t index) {
  Variant* slot = CmnVarGetAt(array, index);
  if (slot != nullptr) return slot;
  return CmnVarArraySet(array, index, VarUndef);
}

Variant* CmnVarArrayPop(Variant* result, Variant* array) {
  Variant local = VarUndef;
  if (array != nullptr && array->cls == &varClassArray && array->len > 0) {
    Variant* last = &array->data.items[array->len - 1];
    local = *last;
    VarClear(last);
    array->len--;
  }
  return VarHandOut(result, &local);
}

static int SortTrampoline(const void* a, const void* b, void* compare) {
  return reinterpret_cast<int (*)(const Variant*, const Variant*)>(compare)(static_cast<const Variant*>(a),
                                                                             static_cast<const Variant*>(b));
}

Variant* CmnVarArraySort(Variant* array, int (*compare)(const Variant*, const Variant*)) {
  if (VarKind(array) != var_type_array) return nullptr;
  if (array->len > 0 && compare != nullptr) {
    qsort_r(array->data.items, static_cast<size_t>(array->len), sizeof(Variant), SortTrampoline,
            reinterpret_cast<void*>(compare));
  }
  return array;
}

void CmnVarArrayReverse(Variant* array) {
  if (VarKind(array) != var_type_array) return;
  for (int32_t i = 0, j = array->len - 1; i < j; i++, j--) {
    Variant t = array->data.items[i];
    array->data.items[i] = array->data.items[j];
    array->data.items[j] = t;
  }
}

Variant* CmnVarArrayConcat(Variant* result, Variant* destination, Variant* source) {
  Variant local = VarUndef;
  if (OwnedArray(destination)) {
    bool movable = source != nullptr && source != destination && OwnedArray(source) &&
                   (source->data.items == nullptr || source->data.items != destination->data.items);
    bool room = true;
    if (movable && source->len > 0) {
      int64_t joined = static_cast<int64_t>(destination->len) + source->len;
      if (joined > destination->cap) room = ArrayResize(destination, joined + ArraySpare());
      if (room) {
        memcpy(destination->data.items + destination->len, source->data.items,
               static_cast<size_t>(source->len) * sizeof(Variant));
        destination->len = static_cast<int32_t>(joined);
      }
    }
    if (movable && room) {
      free(source->data.items);
      VarClear(source);
    }
    VarMakeView(&local, destination);
  }
  return VarHandOut(result, &local);
}
