// Keyed lists of Variants: `data.entries` holds `cap` entries of which the
// first `len` are used, in insertion order (a removal moves the last entry
// into the hole).  Each entry owns a heap copy of its key and its value.
// Keys match ignoring case; the stored hash (of the lower-cased key) lets a
// lookup compare texts only where the hashes agree.  The same key may occur
// twice; lookups return the first.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmn/container/hash.h"
#include "cmn/core/safemem.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/var/var.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"

static const char rcsid[] = "$Id: /src/lib/cmn/varlist.cpp#1 $";

const VarClass* var_class_list = &varClassList;

uint64_t VarKeyHash(const char* key) { return hashfn_itstring(key); }

static bool ListResize(Variant* list, int64_t entries) {
  void* p = VarResizeStorage(list->data.entries, entries, sizeof(VarListEntry));
  // `entries` and `cap` change only together and only on success, so after a failed resize they
  // still describe the same block.
  if (p == nullptr) return false;
  list->data.entries = static_cast<VarListEntry*>(p);
  list->cap = static_cast<int32_t>(entries);
  return true;
}

// Index of the first entry matching `key`, -1 when none.
static int32_t ListFind(const Variant* list, const char* key) {
  if (VarKind(list) != var_type_list) return -1;
  uint64_t h = VarKeyHash(key);
  for (int32_t i = 0; i < list->len; i++) {
    const VarListEntry* e = &list->data.entries[i];
    if (e->hash == h && StrICmpA(e->key, key) == 0) return i;
  }
  return -1;
}

// ---- class operations ----

static Variant* ListGetAt(const Variant* v, int32_t index) {
  return (index >= 0 && index < v->len) ? &v->data.entries[index].value : nullptr;
}

static int ListNext(VarIter* it) {
  // The first call lands on index 0 and later calls step by one. At the end `index` equals `len`,
  // where ListKey and ListValue give NULL.
  it->index = it->started ? it->index + 1 : 0;
  it->started = 1;
  return it->index < it->container->len ? 1 : 0;
}

static const char* ListKey(VarIter* it) {
  const Variant* v = it->container;
  return (it->index >= 0 && it->index < v->len) ? v->data.entries[it->index].key : nullptr;
}

static Variant* ListValue(VarIter* it) { return ListGetAt(it->container, it->index); }

static int32_t ListCompare(const Variant* a, const Variant* b) {
  // Lists of different length are ordered by length alone; two empty lists give 0.
  if (a->len != b->len || a->len == 0) return a->len - b->len;
  for (int32_t i = 0; i < a->len; i++) {
    const VarListEntry* e = &a->data.entries[i];
    // Looking up by key makes insertion order irrelevant: {a:1, b:2} equals {b:2, a:1}. A key
    // absent from `b` gives 1.
    Variant* other = CmnVarListGet(b, e->key);
    if (other == nullptr) return 1;
    int32_t c = CmnVarCompare(&e->value, other);
    if (c != 0) return c;
  }
  return 0;
}

static Variant* ListCopy(Variant* dst, const Variant* src) {
  // Room is added beyond the source length so that the next appends need no resize. A destination
  // with enough capacity keeps its block.
  if (src->len > dst->cap && !ListResize(dst, static_cast<int64_t>(src->len) + var_realloc_inc)) return nullptr;
  for (int32_t i = 0; i < src->len; i++) {
    const VarListEntry* from = &src->data.entries[i];
    VarListEntry* to = &dst->data.entries[i];
    // The slot is overwritten without being released, so `dst` must not own entries when it comes
    // in.
    CmnVarCopy(&to->value, &from->value);
    to->key = StrBaseDup(from->key);
    to->hash = VarKeyHash(to->key);
  }
  dst->len = src->len;
  return dst;
}

static void ListDestroy(Variant* v) {
  for (int32_t i = 0; i < v->len; i++) {
    VarListEntry* e = &v->data.entries[i];
    // Keys are tracked blocks from StrBaseDup and go back through safe_free, while the entries
    // block goes through plain free. The block goes last because the loop still reads it.
    safe_free(e->key, rcsid, __LINE__);
    CmnVarFree(&e->value);
  }
  free(v->data.entries);
  v->data.entries = nullptr;
}

// There is no init operation: an undefined Variant whose `cls` is set to this table already is an
// empty list, which the constructors below rely on.
const VarClass varClassList = {var_type_list, nullptr, ListDestroy, ListCopy,   VarSerializeList, ListNext,
                               ListGetAt,     ListKey, ListValue,   ListCompare, sizeof(VarListEntry)};

// ---- operations ----

Variant* CmnVarListAppend(Variant* list, const char* key, Variant value) {
  if (list == nullptr) return nullptr;
  // An undefined Variant turns into a list here, which is what lets ListWalk build nested levels
  // out of fresh slots.
  if (!VarIsDefined(list)) {
    VarClear(list);
    list->cls = &varClassList;
  }
  if (list->cls != &varClassList) return nullptr;
  // The sum is formed in 64 bits. With an increment of 16 the first append asks for 0 + 1 + 16 =
  // 17 slots, and the eighteenth for 17 + 1 + 16 = 34.
  if (list->len + 1 > list->cap && !ListResize(list, static_cast<int64_t>(list->len) + 1 + var_realloc_inc))
    return nullptr;
  // The slot address is taken after the resize, since that may have moved the block. For the same
  // reason the returned pointer holds only until the list next grows or loses an entry.
  VarListEntry* e = &list->data.entries[list->len];
  e->key = StrBaseDup(key);
  e->hash = VarKeyHash(e->key);
  // The list takes over whatever `value` owns. On the NULL returns above, ownership stays with the
  // caller, who must release the value.
  e->value = value;
  list->len++;
  return &e->value;
}

// Builds a list from (key, Variant) pairs up to a NULL key; with `skipEmpty`
// pairs whose value is empty are released instead of stored.
static void ListFromPairs(Variant* list, bool skipEmpty, va_list args) {
  for (;;) {
    // The end marker must be passed as a null pointer, not a plain integer 0, because it is read
    // as a `const char*`. No value follows it.
    const char* key = va_arg(args, const char*);
    if (key == nullptr) break;
    Variant v = va_arg(args, Variant);
    // The value is read before the test, so a skipped pair still advances the arguments. It ends
    // up either stored or freed.
    if ((skipEmpty && CmnVarIsEmpty(&v)) || CmnVarListAppend(list, key, v) == nullptr) CmnVarFree(&v);
  }
}

Variant* CmnVarListNew(Variant* result, ...) {
  Variant local = VarUndef;
  // Setting the class up front makes a call without pairs yield an empty list instead of an
  // undefined value.
  local.cls = &varClassList;
  va_list ap;
  va_start(ap, result);
  ListFromPairs(&local, false, ap);
  va_end(ap);
  return VarHandOut(result, &local);
}

Variant* CmnVarListNewNonEmpty(Variant* result, ...) {
  Variant local = VarUndef;
  local.cls = &varClassList;
  va_list ap;
  va_start(ap, result);
  ListFromPairs(&local, true, ap);
  va_end(ap);
  return VarHandOut(result, &local);
}

Variant* CmnVarListGet(const Variant* list, const char* key) {
  int32_t i = ListFind(list, key);
  return i < 0 ? nullptr : &list->data.entries[i].value;
}

const char* CmnVarListKeyAt(const Variant* list, int32_t index) {
  if (VarKind(list) != var_type_list || index < 0 || index >= list->len) return nullptr;
  return list->data.entries[index].key;
}

Variant* CmnVarListSet(Variant* list, const char* key, Variant value) {
  int32_t i = ListFind(list, key);
  if (i < 0) return CmnVarListAppend(list, key, value);
  Variant* slot = &list->data.entries[i].value;
  // Same class and same data word means the caller is storing the slot's own value back; freeing
  // it would destroy the storage being stored. The key keeps its first spelling: setting "ABC"
  // over "abc" leaves "abc".
  if (slot->cls != value.cls || slot->data.p != value.data.p) CmnVarFree(slot);
  *slot = value;
  return slot;
}

Variant* CmnVarListGetOrAdd(Variant* list, const char* key) {
  Variant* slot = CmnVarListGet(list, key);
  // On an undefined `list` the lookup finds nothing and the append turns it into a list. A new
  // slot holds an undefined value.
  return slot != nullptr ? slot : CmnVarListAppend(list, key, VarUndef);
}

int CmnVarListRemove(Variant* list, const char* key) {
  int32_t i = ListFind(list, key);
  if (i < 0) return 0;
  // Only the first match goes; a later duplicate then becomes the one lookups find. Removing b
  // from a, b, c, d leaves a, d, c.
  VarListEntry* e = &list->data.entries[i];
  safe_free(e->key, rcsid, __LINE__);
  CmnVarFree(&e->value);
  *e = list->data.entries[list->len - 1];
  // The moved entry's old slot now lies outside the used range, so its key and value have one
  // owner again.
  list->len--;
  return 1;
}

Variant* CmnVarListMerge(Variant* destination, const Variant* source) {
  if (VarKind(source) != var_type_list) return nullptr;
  for (int32_t i = 0; i < source->len; i++) {
    const VarListEntry* e = &source->data.entries[i];
    Variant copy;
    CmnVarCopy(&copy, &e->value);
    // The destination's value is replaced when the key exists; for a key repeated in the source
    // the last value wins. A refused copy is freed here, and `destination` is returned even so.
    if (CmnVarListSet(destination, e->key, copy) == nullptr) CmnVarFree(&copy);
  }
  return destination;
}

// Walks the slash-separated `path` from `list`, creating missing levels when
// `create` is set.  The slot reached, or NULL.
static Variant* ListWalk(Variant* list, const char* path, bool create) {
  if (path == nullptr || *path == '\0' || VarKind(list) != var_type_list) return nullptr;
  // The tokens point into this private copy, so it must outlive the loop. Keys are duplicated on
  // append, so nothing in the list refers to it afterwards.
  char* copy = StrDup(path);
  char* cursor = nullptr;
  Variant* current = list;
  for (char* part = StrTokEx(copy, "/", &cursor); part != nullptr && current != nullptr;
       part = StrTokEx(nullptr, "/", &cursor)) {
    // For "a/b" on an empty list, the first pass adds an undefined `a`; the second turns it into a
    // list and adds `b`, whose slot is returned. A level holding another kind ends the walk with
    // NULL, and levels created before it remain.
    current = create ? CmnVarListGetOrAdd(current, part) : CmnVarListGet(current, part);
  }
  safe_free(copy, rcsid, __LINE__);
  return current;
}

Variant* CmnVarListPath(Variant* list, const char* path) { return ListWalk(list, path, true); }

Variant* CmnVarListFindPath(const Variant* list, const char* path) {
  // The walk without creation never changes the list.
  return ListWalk(const_cast<Variant*>(list), path, false);
}

Variant* CmnVarFindValue(const Variant* container, const char* text, const char* subPath) {
  int kind = VarKind(container);
  if (container == nullptr || kind == var_type_int) return nullptr;
  if (kind == var_type_string) {
    return StrCmpA(container->data.s, text) == 0 ? const_cast<Variant*>(container) : nullptr;
  }
  VarIter it = CmnVarIterBegin(container);
  while (CmnVarIterNext(&it)) {
    Variant* element = CmnVarIterValue(&it);
    const Variant* candidate;
    // With a sub-path the value found there may also be an integer, compared by its decimal text;
    // without one only string elements take part. The match returns the element itself, not the
    // value under the sub-path.
    if (subPath != nullptr && *subPath != '\0') {
      candidate = CmnVarListFindPath(element, subPath);
    } else if (VarKind(element) == var_type_string) {
      candidate = element;
    } else {
      continue;
    }
    const char* found = candidate != nullptr ? CmnVarGetString(candidate) : "";
    if (StrCmpA(found, text) == 0) return element;
  }
  return nullptr;
}
