// Variant values: the generic entry points that dispatch through the class
// record, the scalar kinds (null, integer, boolean) and the context's 16
// rotating scratch strings.
//
// Invariant: a Variant whose `cls` is NULL or whose class has kind 0 is
// undefined; every entry point accepts NULL and undefined arguments and gives
// the failure result stated in var.h.
#include "cmn/var/var.h"

#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"

// Creates, copies, releases, compares and walks Variants by looking up the matching function in
// the value's class record, and supplies the records of the null, integer and boolean kinds. New
// values are built in a local Variant and reach the caller through VarHandOut, which moves them
// out or releases them. Queries such as CmnVarIsEmpty switch on the kind instead of calling a
// hook. The scratch strings live in the context record, where an index selects the next one to
// empty and lend.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/var.cpp#1 $";

const Variant VarUndef = {nullptr, {0}, 0, 0};
int32_t var_realloc_inc = 16;

// ---- scalar classes ----

static Variant* IntInit(Variant* v, va_list args) {
  v->data.i = va_arg(args, int64_t);
  return v;
}

// The whole data word is cleared first because the boolean fills only its 32-bit part.
static Variant* BoolInit(Variant* v, va_list args) {
  v->data.i = 0;
  v->data.b = va_arg(args, int32_t);
  return v;
}

// Compared rather than subtracted, as the difference of two 64-bit values need not fit the 32-bit
// result.
static int32_t IntCompare(const Variant* a, const Variant* b) {
  if (a->data.i == b->data.i) return 0;
  return a->data.i < b->data.i ? -1 : 1;
}

// Orders the stored numbers, so two true values such as 1 and 7 are unequal.
static int32_t BoolCompare(const Variant* a, const Variant* b) {
  if (a->data.b == b->data.b) return 0;
  return a->data.b < b->data.b ? -1 : 1;
}

const VarClass varClassNull = {var_type_null, nullptr, nullptr, nullptr, VarSerializeNull, nullptr,
                               nullptr,       nullptr, nullptr, nullptr, 0};
// Without destroy and copy hooks, releasing only clears the words and copying duplicates them.
const VarClass varClassInt = {var_type_int, IntInit, nullptr, nullptr, VarSerializeInt, nullptr,
                              nullptr,      nullptr, nullptr, IntCompare, 0};
const VarClass varClassBool = {var_type_bool, BoolInit, nullptr, nullptr, VarSerializeBool, nullptr,
                               nullptr,       nullptr,  nullptr, BoolCompare, 0};

// The view is a snapshot of pointer, length and capacity; later growth of the owner does not reach
// it.
void VarMakeView(Variant* view, const Variant* owner) {
  Variant v = *owner;
  if (owner->cls == &varClassString) v.cls = &varClassStringView;
  if (owner->cls == &varClassArray) v.cls = &varClassArrayView;
  *view = v;
}

// Moves without releasing what `result` held before, so the caller must have released that. With
// no result the value is freed here, or its storage would leak.
Variant* VarHandOut(Variant* result, Variant* local) {
  if (result != nullptr) {
    *result = *local;
  } else {
    CmnVarFree(local);
  }
  return result;
}

// ---- generic operations ----

static Variant* VarInitV(Variant* result, const VarClass* cls, va_list args) {
  Variant local = VarUndef;
  if (cls != nullptr) {
    local.cls = cls;
    // The words of a failed init are dropped without a destroy call, so the hook must not leave
    // storage behind in them.
    if (cls->init != nullptr && cls->init(&local, args) == nullptr) local = VarUndef;
  }
  return VarHandOut(result, &local);
}

Variant* CmnVarInit(Variant* result, const VarClass* cls, ...) {
  va_list ap;
  va_start(ap, cls);
  VarInitV(result, cls, ap);
  va_end(ap);
  return result;
}

void CmnVarFree(Variant* v) {
  if (v == nullptr || v->cls == nullptr) return;
  // Destroy runs before the clear because it still needs the data word; the cleared class then
  // makes a second release do nothing.
  if (v->cls->destroy != nullptr) v->cls->destroy(v);
  VarClear(v);
}

Variant* CmnVarCopy(Variant* result, const Variant* source) {
  Variant local = VarUndef;
  if (VarIsDefined(source)) {
    local.cls = source->cls;
    if (source->cls->copy == nullptr) {
      local = *source;
    } else if (source->cls->copy(&local, source) == nullptr) {
      local = VarUndef;
    }
  }
  return VarHandOut(result, &local);
}

Variant* CmnVarGetAt(const Variant* v, int32_t index) {
  if (v == nullptr || v->cls == nullptr || v->cls->get_at == nullptr) return nullptr;
  return v->cls->get_at(v, index);
}

// Kind 0 covers NULL and undefined alike, so beyond that test both class pointers can be followed.
// A kind without a compare hook reports equality.
int32_t CmnVarCompare(const Variant* a, const Variant* b) {
  int ka = VarKind(a);
  int kb = VarKind(b);
  if (ka != kb) return -1;
  if (ka == 0) return 0;
  return a->cls->compare != nullptr ? a->cls->compare(a, b) : 0;
}

VarIter CmnVarIterBegin(const Variant* container) {
  VarIter it = {container, 0, 0};
  return it;
}

int CmnVarIterNext(VarIter* it) {
  if (it == nullptr || it->container == nullptr || it->container->cls == nullptr ||
      it->container->cls->next == nullptr)
    return 0;
  return it->container->cls->next(it);
}

const char* CmnVarIterKey(VarIter* it) {
  if (it == nullptr || it->container == nullptr || it->container->cls == nullptr ||
      it->container->cls->key == nullptr)
    return nullptr;
  return it->container->cls->key(it);
}

Variant* CmnVarIterValue(VarIter* it) {
  if (it == nullptr || it->container == nullptr || it->container->cls == nullptr ||
      it->container->cls->value == nullptr)
    return nullptr;
  return it->container->cls->value(it);
}

int32_t CmnVarCount(const Variant* v) {
  int k = VarKind(v);
  // The kind is tested because strings use `len` too, for their characters.
  return (k == var_type_array || k == var_type_list) ? v->len : 0;
}

int CmnVarIsEmpty(const Variant* v) {
  switch (VarKind(v)) {
    case var_type_int:
      return CmnVarGetInt(v) == 0 ? 1 : 0;
    case var_type_bool:
      return CmnVarIsTrue(v) ? 0 : 1;
    case var_type_string:
      return (v->data.s == nullptr || v->data.s[0] == '\0') ? 1 : 0;
    case var_type_array:
    case var_type_list:
      return v->len == 0 ? 1 : 0;
    default:  // NULL, undefined, and the fixed-buffer string
      return 1;
  }
}

// ---- scalars ----

Variant* CmnVarNewInt(Variant* result, int64_t value) { return CmnVarInit(result, &varClassInt, value); }

Variant* CmnVarNewBool(Variant* result, int32_t value) { return CmnVarInit(result, &varClassBool, value); }

int64_t CmnVarGetInt(const Variant* v) {
  switch (VarKind(v)) {
    case var_type_int:
      return v->data.i;
    case var_type_string:
      return v->data.s != nullptr ? StrToInt64(v->data.s) : 0;
    default:
      return 0;
  }
}

int CmnVarIsTrue(const Variant* v) { return (VarKind(v) == var_type_bool && v->data.b != 0) ? 1 : 0; }

// A value of a kind without a number still counts as found: a boolean stores 0 and returns 1.
int CmnVarListGetInt(const Variant* list, const char* key, int32_t* out) {
  Variant* value = CmnVarListGet(list, key);
  if (value == nullptr || out == nullptr) return 0;
  *out = static_cast<int32_t>(CmnVarGetInt(value));
  return 1;
}

// ---- scratch strings ----

Variant* CmnVarScratch(CmnPtd* ptd) {
  if (ptd == nullptr) ptd = CmnGetPtd();
  ptd->varScratchRelease = CmnVarScratchFree;
  int32_t k = ptd->varScratchIndex;
  // An index outside 0 to 15 restarts at slot 0; after slot 15 the next index is (15 + 1) % 16 =
  // 0.
  if (k < 0 || k >= 16) k = 0;
  ptd->varScratchIndex = (k + 1) % 16;
  Variant* v = &ptd->varScratch[k];
  CmnVarStrResize(v, 0);
  return v;
}

char* CmnVarScratchBuf(CmnPtd* ptd, int32_t n) {
  // Refused before a slot is taken, so a negative size does not advance the rotation.
  if (n < 0) return nullptr;
  Variant* v = CmnVarScratch(ptd);
  CmnVarStrResize(v, n);
  return v->len == n ? v->data.s : nullptr;
}

void CmnVarScratchFree(CmnPtd* ptd) {
  if (ptd == nullptr) return;
  for (Variant& v : ptd->varScratch) CmnVarFree(&v);
  ptd->varScratchIndex = 0;
}
