// Growable arrays.  The storage is one tracked block of `alloc` bytes holding
// `count` item slots: blksz-byte blocks for kind 0, 8-byte pointers for the
// pointer kinds (kind bit 0x1).  Items of the owned kinds (kind bit 0x2) are
// separate tracked blocks that only the array frees.  Slots between count and
// the end of the storage hold no items; the count only moves through
// array_setcount (up), array_remove, array_pop and array_free (down).
#include "cmn/container/array.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/container/ivecrec.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Implements one array record for four kinds of items: inline blocks, borrowed pointers, owned
// blocks and owned strings. SlotSize, SlotAt and ItemAt hide the difference between a block in the
// storage and a pointer to it. Additions run through array_set or array_insert, which protect the
// source, make room with SetCount and Grow, and let StoreAt fill the slot by kind. Growing may
// move the storage, so addresses of slots or inline items hold only until the next growth. An
// array has to be initialised before use, and array_free releases its items and storage.
static const char rcsid[] = "$Id: /src/lib/cmn/array.cpp#1 $";

// Storage doubles while it is at most this size, then grows in whole MiB.
static const int64_t kDoublingLimit = 10485759;
// Unit to which Grow rounds a request once the storage has passed the doubling limit.
static const int64_t kMiB = 1048576;


// Guards the functions that store, free, sort or copy by kind, since a record that was not
// initialised properly may carry another value.
static bool KnownKind(int type) {
  return type == ARRAY_INLINE || type == ARRAY_BORROWED || type == ARRAY_OWNED || type == ARRAY_STRINGS;
}

static void TraceUnknownKind(const char* function, int type) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "%s: unknown array type: %d", function, type);
}

static int64_t SlotSize(const array_t* arr) { return (arr->type & ARRAY_FLAG_POINTERS) ? 8 : arr->blksz; }

static char* SlotAt(const array_t* arr, int index) {
  return static_cast<char*>(arr->data) + (int64_t)index * SlotSize(arr);
}

// For pointer kinds this is the stored pointer, which may be NULL; for inline arrays it is the
// address of the slot itself. The index is not checked here, so callers must do that.
static void* ItemAt(const array_t* arr, int index) {
  char* slot = SlotAt(arr, index);
  if (arr->type & ARRAY_FLAG_POINTERS) return *reinterpret_cast<void**>(slot);
  return slot;
}

static void SetPointer(const array_t* arr, int index, void* value) {
  *reinterpret_cast<void**>(SlotAt(arr, index)) = value;
}

// Addresses of unrelated objects are compared as numbers.
static bool InsideStorage(const array_t* arr, const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = reinterpret_cast<uintptr_t>(arr->data);
  return arr->data != nullptr && a >= start && a < start + (uintptr_t)arr->alloc;
}

// Makes room for n items.  False when the size does not fit the record's
// 32-bit byte count; the array is then unchanged.
static bool Grow(array_t* arr, int n) {
  if (arr->count >= n) return true;
  // Computed in 64 bits, so a large n times the slot size cannot wrap before it is compared with
  // the limit.
  int64_t need = (int64_t)n * SlotSize(arr);
  if (need > INT32_MAX) return false;
  if (arr->alloc >= need) return true;
  // With 80 bytes allocated and 88 needed the storage becomes 160. At 10485760 bytes and a need of
  // 10485768 it is rounded up to 11 MiB, 11534336. An empty array doubles to 0 and so takes
  // exactly what is needed.
  int64_t size = arr->alloc <= kDoublingLimit ? (int64_t)arr->alloc * 2 : (need + kMiB - 1) / kMiB * kMiB;
  if (size < need) size = need;
  // Doubling or rounding can pass the 32-bit limit even though the need itself fits; the exact
  // need is used then.
  if (size > INT32_MAX) size = need;
  if (!safe_realloct(&arr->data, (size_t)size, rcsid, __LINE__)) return false;
  // Updated only after the reallocation succeeded, so alloc matches the real block.
  arr->alloc = (int32_t)size;
  return true;
}

static bool SetCount(array_t* arr, int n) {
  if (!Grow(arr, n)) return false;
  if (n <= arr->count) return true;
  // Clears the slots of a gap, as when array_set stores at index 9 of an array of 4. A single new
  // slot is left as it is, because the array_set or array_insert that asked for it fills it next.
  // With ARRAY_FLAG_NOZERO the gap keeps whatever bytes the storage held.
  if (n - arr->count > 1 && !(arr->flags & ARRAY_FLAG_NOZERO)) {
    memset(SlotAt(arr, arr->count), 0, (size_t)((int64_t)(n - arr->count) * SlotSize(arr)));
  }
  arr->count = n;
  return true;
}

// Stores into slot `index`, which exists.  `old` says whether it held an item
// before this call; a fresh slot's previous content is never read.
static void* StoreAt(array_t* arr, int index, const void* source, bool old) {
  switch (arr->type) {
    case ARRAY_INLINE: {
      char* block = SlotAt(arr, index);
      // The callback sees the old block before it is overwritten and must release what the block
      // refers to, not the block.
      if (old && arr->destroy != nullptr) arr->destroy(block);
      if (arr->blksz <= 0) return block;
      // A NULL source stores a block of zeros, which lets a caller add an item first and fill it
      // through the returned address.
      if (source != nullptr) {
        memmove(block, source, (size_t)arr->blksz);
      } else {
        memset(block, 0, (size_t)arr->blksz);
      }
      return block;
    }
    case ARRAY_BORROWED:
      // Returns the stored pointer, so storing NULL also returns NULL, the same value as a
      // failure.
      SetPointer(arr, index, const_cast<void*>(source));
      return const_cast<void*>(source);
    case ARRAY_OWNED: {
      // The block of a replaced item is used again, so pointers to it stay valid and show the new
      // content. A slot left NULL by a gap gets a new block.
      void* block = old ? ItemAt(arr, index) : nullptr;
      if (block != nullptr) {
        if (arr->destroy != nullptr) arr->destroy(block);
      } else {
        block = safe_malloc((size_t)arr->blksz, rcsid, __LINE__);
        SetPointer(arr, index, block);
      }
      if (source != nullptr) {
        memmove(block, source, (size_t)arr->blksz);
      } else {
        memset(block, 0, (size_t)arr->blksz);
      }
      return block;
    }
    case ARRAY_STRINGS: {
      // Copy first: the source may be the string being replaced.
      char* copy = StrBaseDup(static_cast<const char*>(source));
      if (old) safe_free(ItemAt(arr, index), rcsid, __LINE__);
      SetPointer(arr, index, copy);
      return copy;
    }
  }
  return nullptr;
}

// A block source that the store itself could move (growth of the storage) or
// destroy (the item it replaces) is copied aside first.
static const void* StableSource(const array_t* arr, int index, const void* source, std::vector<char>& keep) {
  if (source == nullptr || arr->blksz <= 0) return source;
  bool aside = false;
  // Growth may release the storage the source lies in, and an insert shifts the blocks, so the
  // bytes have to be saved before either happens.
  if (arr->type == ARRAY_INLINE) aside = InsideStorage(arr, source);
  // Storing an item onto itself would run destroy on the very bytes about to be copied.
  if (arr->type == ARRAY_OWNED && index < arr->count) aside = source == ItemAt(arr, index);
  if (!aside) return source;
  const char* p = static_cast<const char*>(source);
  keep.assign(p, p + arr->blksz);
  // The result points into `keep`, which the caller must hold until the store is done.
  return keep.data();
}

array_t* array_initva(array_t* arr, int kind, va_list args) {
  if (arr == nullptr) return nullptr;
  memset(arr, 0, sizeof *arr);
  // The low byte of `kind` selects the kind and the next byte holds the flags.
  arr->type = kind & 0xff;
  arr->flags = kind & 0xff00;
  if (arr->type == ARRAY_INLINE || arr->type == ARRAY_OWNED) {
    // Inline and owned kinds take two more arguments in this order, the block size as an int and
    // the destroy callback, which may be NULL. The other kinds take none.
    arr->blksz = va_arg(args, int);
    arr->destroy = va_arg(args, array_destroy_fn);
  } else if (!KnownKind(arr->type)) {
    // The unknown type stays in the record, so later stores into it are refused and traced as
    // well.
    TraceUnknownKind("array_initva", arr->type);
    return nullptr;
  }
  return arr;
}

array_t* array_init(array_t* arr, int kind, ...) {
  va_list ap;
  va_start(ap, kind);
  array_t* result = array_initva(arr, kind, ap);
  va_end(ap);
  return result;
}

array_t array_new(int kind, ...) {
  array_t arr;
  va_list ap;
  va_start(ap, kind);
  // The result is returned even for an unknown kind, with count 0 and no storage.
  array_initva(&arr, kind, ap);
  va_end(ap);
  return arr;
}

void* array_reserve(array_t* arr, int n) {
  if (arr == nullptr) return nullptr;
  // Leaves the count alone. The result is NULL on failure, but also when nothing has been
  // allocated yet and n asks for nothing.
  return Grow(arr, n) ? arr->data : nullptr;
}

void* array_setcount(array_t* arr, int n) {
  if (arr == nullptr) return nullptr;
  // A count at or below the present one changes nothing and returns the storage; this function
  // does not shrink.
  return SetCount(arr, n) ? arr->data : nullptr;
}

void* array_get(const array_t* arr, int index) {
  if (arr == nullptr || index < 0 || index >= arr->count) return nullptr;
  return ItemAt(arr, index);
}

void* array_set(array_t* arr, int index, const void* source) {
  if (arr == nullptr || index < 0) return nullptr;
  if (!KnownKind(arr->type)) {
    TraceUnknownKind("array_set", arr->type);
    return nullptr;
  }
  std::vector<char> keep;
  // Must come before SetCount, which can move the storage that the source points into.
  source = StableSource(arr, index, source, keep);
  bool old = index < arr->count;
  // The count is a 32-bit int, so no item can sit at the largest index.
  if (!old && (index == INT32_MAX || !SetCount(arr, index + 1))) return nullptr;
  return StoreAt(arr, index, source, old);
}

void* array_insert(array_t* arr, int index, const void* source) {
  if (arr == nullptr || index < 0) return nullptr;
  // There is nothing to shift at or behind the end, so this becomes a plain store, with a gap if
  // the index lies past the count.
  if (index >= arr->count) return array_set(arr, index, source);
  if (!KnownKind(arr->type)) {
    // An insert stores through array_set, whose name the trace carries.
    TraceUnknownKind("array_set", arr->type);
    return nullptr;
  }
  std::vector<char> keep;
  // Only inline items need saving: for the other kinds the shift moves pointers, and no existing
  // item is replaced or destroyed.
  if (arr->type == ARRAY_INLINE) source = StableSource(arr, index, source, keep);
  if (!SetCount(arr, arr->count + 1)) return nullptr;
  int64_t slot = SlotSize(arr);
  // The count is already raised. Inserting at 1 into 3 items gives count 4, and 4 - 1 - 1 = 2
  // slots move up.
  memmove(SlotAt(arr, index + 1), SlotAt(arr, index), (size_t)((arr->count - 1 - index) * slot));
  memset(SlotAt(arr, index), 0, (size_t)slot);
  // The opened slot holds nothing yet: no destroy callback runs on it.
  return StoreAt(arr, index, source, false);
}

// No destroy callback runs and nothing is freed. For the owned kinds the caller now owns the
// returned block.
void* array_remove(array_t* arr, int index) {
  if (arr == nullptr || index < 0 || index >= arr->count) return nullptr;
  int64_t slot = SlotSize(arr);
  int last = arr->count - 1;
  if (arr->type & ARRAY_FLAG_POINTERS) {
    void* item = ItemAt(arr, index);
    // Closes the hole by moving the slots behind it down; removing index 1 of 4 moves 2 slots.
    memmove(SlotAt(arr, index), SlotAt(arr, index + 1), (size_t)((last - index) * slot));
    arr->count = last;
    return item;
  }
  // The removed block moves to the first slot past the new count, where the
  // caller finds it until the array changes again.
  std::vector<char> removed(SlotAt(arr, index), SlotAt(arr, index) + slot);
  // The shift overwrites the removed block, hence the copy above. Removing A from A B C leaves B C
  // A with a count of 2, and the address of A is returned.
  memmove(SlotAt(arr, index), SlotAt(arr, index + 1), (size_t)((last - index) * slot));
  if (slot > 0) memcpy(SlotAt(arr, last), removed.data(), (size_t)slot);
  arr->count = last;
  return SlotAt(arr, last);
}

void* array_pop(array_t* arr) {
  if (arr == nullptr || arr->count <= 0) return nullptr;
  // Lowering the count leaves the slot's bytes in place, so the item can still be read. An owned
  // item passes to the caller, and an inline one is valid until the array changes.
  arr->count--;
  return ItemAt(arr, arr->count);
}

void array_free(array_t* arr) {
  if (arr == nullptr) return;
  bool owned = (arr->type == ARRAY_OWNED || arr->type == ARRAY_STRINGS);
  if (KnownKind(arr->type) && (owned || arr->destroy != nullptr)) {
    for (int i = 0; i < arr->count; i++) {
      void* item = ItemAt(arr, i);
      if (item == nullptr) continue;
      // The callback runs before the block is freed, since it has to read the block to release its
      // contents.
      if (arr->destroy != nullptr) arr->destroy(item);
      if (owned) safe_free(item, rcsid, __LINE__);
    }
  }
  safe_free(arr->data, rcsid, __LINE__);
  // Kind, block size, flags and callback are kept, so the array can be filled again without
  // another array_init.
  arr->data = nullptr;
  arr->alloc = 0;
  arr->count = 0;
}

void* array_find(const array_t* arr, array_map_fn map, const char* key) {
  if (arr == nullptr) return nullptr;
  for (int i = 0; i < arr->count; i++) {
    void* item = ItemAt(arr, i);
    // Without a map function the item itself is read as the text, which suits arrays of strings.
    const char* text = map != nullptr ? map(item) : static_cast<const char*>(item);
    if (StrCmpA(text, key) == 0) return item;
  }
  return nullptr;
}

void* array_find_if(const array_t* arr, array_pred_fn predicate, const void* userData) {
  if (arr == nullptr || predicate == nullptr) return nullptr;
  for (int i = 0; i < arr->count; i++) {
    void* item = ItemAt(arr, i);
    // The predicate reports a match with 0, like a compare function, not with a true value.
    if (predicate(item, userData) == 0) return item;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sorting.  Pointer kinds compare the stored pointers, so the compare function
// has to be reached from a wrapper that receives slot addresses: through the
// argument of qsort_r, or through CmnPtd where only qsort exists.

typedef void (*QsortRFn)(void* base, size_t count, size_t size, int (*compare)(const void*, const void*, void*),
                         void* arg);

static int qsortRState = -1;  // -1 not looked up, 0 missing, 1 found
static QsortRFn qsortR = nullptr;
static bool forceQsort = false;

static QsortRFn LookupQsortR(void) {
  // The lookup runs once and its result is kept. The test switch is applied afterwards, so turning
  // it on or off works at any time.
  if (qsortRState == -1) {
    qsortR = reinterpret_cast<QsortRFn>(dlsym(RTLD_DEFAULT, "qsort_r"));
    qsortRState = qsortR != nullptr ? 1 : 0;
  }
  return forceQsort ? nullptr : qsortR;
}

static int ComparePointersR(const void* a, const void* b, void* arg) {
  array_cmp_fn compare = *static_cast<array_cmp_fn*>(arg);
  // The sort passes addresses of slots; reading one level deeper gives the compare function the
  // items themselves.
  return compare(*static_cast<void* const*>(a), *static_cast<void* const*>(b));
}

static int ComparePointersPtd(const void* a, const void* b) {
  // Plain qsort has no argument to carry the compare function, so it is taken from the context
  // record where array_sort put it.
  return CmnGetPtd()->arraySortCompare(*static_cast<void* const*>(a), *static_cast<void* const*>(b));
}

void array_test_force_qsort(int on) { forceQsort = on != 0; }

void array_sort(array_t* arr, array_cmp_fn compare) {
  if (arr == nullptr || arr->count <= 0 || compare == nullptr) return;
  if (arr->type == ARRAY_INLINE) {
    // Inline blocks need no wrapper, because the slot address is already the item's address.
    if (arr->blksz > 0) qsort(arr->data, (size_t)arr->count, (size_t)arr->blksz, compare);
    return;
  }
  if (!KnownKind(arr->type)) return;
  QsortRFn sortR = LookupQsortR();
  if (sortR != nullptr) {
    sortR(arr->data, (size_t)arr->count, 8, ComparePointersR, &compare);
    return;
  }
  // A compare function may itself sort: keep the outer sort's function.
  CmnPtd* ptd = CmnGetPtd();
  array_cmp_fn outer = ptd->arraySortCompare;
  ptd->arraySortCompare = compare;
  qsort(arr->data, (size_t)arr->count, 8, ComparePointersPtd);
  // Restored after a nested sort, or the rest of the outer sort would compare its items with the
  // inner function.
  CmnGetPtd()->arraySortCompare = outer;
}

void array_reverse(array_t* arr) {
  if (arr == nullptr || arr->count < 2) return;
  int64_t slot = SlotSize(arr);
  std::vector<char> tmp((size_t)slot);
  // Swaps from both ends towards the middle; with an odd count the middle item stays where it is.
  for (int i = 0, j = arr->count - 1; i < j; i++, j--) {
    memcpy(tmp.data(), SlotAt(arr, i), (size_t)slot);
    memcpy(SlotAt(arr, i), SlotAt(arr, j), (size_t)slot);
    memcpy(SlotAt(arr, j), tmp.data(), (size_t)slot);
  }
}

void array_dump(int level, const char* title, const array_t* arr) {
  if (arr == nullptr || !DbgIsLevelOn(level)) return;
  DbgPlain(level, "%s: array_dump(this: %p, type: %d, blksz: %d, count: %d, data: %p)", title != nullptr ? title : "",
           static_cast<const void*>(arr), arr->type, arr->blksz, arr->count, arr->data);
  if (arr->type != ARRAY_STRINGS) return;
  for (int i = 0; i < arr->count; i++) {
    const char* s = static_cast<const char*>(ItemAt(arr, i));
    DbgPlain(level, "\t|array_t[%d]='%s'", i, s != nullptr ? s : "");
  }
}

char* array_join(const array_t* arr, const char* separator) {
  if (arr == nullptr || arr->type != ARRAY_STRINGS || arr->count <= 0) return nullptr;
  std::string text;
  // A NULL item adds no text but keeps its separator, so a, NULL, b joined with a comma gives
  // a,,b. An array without items gives NULL rather than an empty string.
  for (int i = 0; i < arr->count; i++) {
    if (i > 0 && separator != nullptr) text += separator;
    const char* item = static_cast<const char*>(ItemAt(arr, i));
    if (item != nullptr) text += item;
  }
  return StrDup(text.c_str());
}

array_t* array_split(array_t* out, const char* text, const char* delimiters) {
  if (out == nullptr) return nullptr;
  // Resets the record without freeing, so `out` must not still hold items.
  array_init(out, ARRAY_STRINGS);
  if (text == nullptr) return out;
  // The caller's text is const, so the tokenizer works on a copy; each token is duplicated by
  // array_set before that copy is freed.
  char* copy = StrBaseDup(text);
  char* cursor = nullptr;
  for (char* token = StrTokEx(copy, delimiters, &cursor); token != nullptr;
       token = StrTokEx(nullptr, delimiters, &cursor)) {
    if (array_set(out, out->count, token) == nullptr) break;
  }
  safe_free(copy, rcsid, __LINE__);
  return out;
}

int array_push(array_t* arr, ...) {
  if (arr == nullptr) return 0;
  va_list ap;
  va_start(ap, arr);
  // The list must end with a null pointer; a plain 0 is passed as an int and may not be read as
  // one. The result is the count of the whole array, not the number of items added.
  for (const void* item = va_arg(ap, const void*); item != nullptr; item = va_arg(ap, const void*)) {
    if (array_set(arr, arr->count, item) == nullptr) break;
  }
  va_end(ap);
  return arr->count;
}

int array_push_multi(array_t* arr, const char* list) {
  if (arr == nullptr || list == nullptr) return 0;
  // The list is a row of strings closed by an empty one: "a\0b\0\0" adds a and b. An empty string
  // can therefore not be an item.
  for (const char* s = list; *s != '\0'; s += strlen(s) + 1) {
    if (array_set(arr, arr->count, s) == nullptr) break;
  }
  return arr->count;
}

array_t* array_copy(array_t* out, const array_t* src) {
  if (out == nullptr) return nullptr;
  // As in array_split, earlier content of `out` is not freed.
  memset(out, 0, sizeof *out);
  if (src == nullptr) return out;
  if (!KnownKind(src->type)) {
    TraceUnknownKind("array_copy", src->type);
    return out;
  }
  out->type = src->type;
  out->flags = src->flags;
  out->blksz = src->blksz;
  out->destroy = src->destroy;
  int64_t bytes = (int64_t)src->count * SlotSize(src);
  if (bytes <= 0) return out;
  out->data = safe_malloc((size_t)bytes, rcsid, __LINE__);
  // The copy gets exactly the bytes in use, without the spare room of the source.
  out->alloc = (int32_t)bytes;
  out->count = src->count;
  if (src->type == ARRAY_INLINE || src->type == ARRAY_BORROWED) {
    // Copies bytes alone, so whatever a block or a borrowed pointer refers to is shared by both
    // arrays.
    memcpy(out->data, src->data, (size_t)bytes);
    return out;
  }
  for (int i = 0; i < src->count; i++) {
    void* item = ItemAt(src, i);
    if (src->type == ARRAY_OWNED) {
      // Owned items get blocks of their own, since each array frees its items. A NULL item becomes
      // a block of zeros.
      SetPointer(out, i, CmnMemDup(item, (size_t)src->blksz));
    } else {
      SetPointer(out, i, StrBaseDup(static_cast<const char*>(item)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Index vectors: this file only moves a vector's buffers to or from an array.

array_t* array_from_ivec(array_t* out, IVec* vec, int itemSize) {
  if (out == nullptr) return nullptr;
  array_init(out, ARRAY_INLINE, itemSize, static_cast<array_destroy_fn>(nullptr));
  if (vec == nullptr) return out;
  // Item i must start at i * itemSize, or array slots would show other bytes.
  for (int i = 0; i < vec->count; i++) {
    // With an item size of 12 the offsets must be 0, 12, 24 and so on. On a mismatch `out` stays
    // empty and the vector keeps its buffers.
    if (vec->offsets[i] != (int64_t)i * itemSize) {
      DbgPlain(-2, "Internal error: IVec(%p) incompatible with size:%d", static_cast<void*>(vec), itemSize);
      return out;
    }
  }
  out->count = vec->count;
  out->alloc = vec->dataCapacity;
  // The data buffer changes owner without a copy. The vector's offsets are no longer needed and
  // are freed, and the vector is cleared last so that two records do not own the buffer.
  out->data = vec->data;
  out->destroy = vec->release;
  safe_free(vec->offsets, rcsid, __LINE__);
  *vec = IVec{};
  return out;
}

IVec* array_to_ivec(IVec* out, array_t* arr) {
  if (out == nullptr) return nullptr;
  *out = IVec{};
  // Pointer kinds cannot be handed over; the result is then an empty vector and the array is left
  // untouched.
  if (arr == nullptr || arr->type != ARRAY_INLINE) return out;
  out->itemCapacity = arr->count;
  out->count = arr->count;
  if (arr->count > 0) {
    out->offsets = static_cast<int32_t*>(safe_malloc((size_t)arr->count * sizeof(int32_t), rcsid, __LINE__));
    // Rebuilds the offsets an array does not store: for a block size of 12, item 2 starts at 24.
    for (int i = 0; i < arr->count; i++) out->offsets[i] = (int32_t)((int64_t)i * arr->blksz);
  }
  out->data = static_cast<char*>(arr->data);
  out->dataCapacity = arr->alloc;
  out->dataUsed = (int32_t)((int64_t)arr->count * arr->blksz);
  out->release = arr->destroy;
  // Gives up the storage, which now belongs to the vector, and also clears block size and
  // callback, so the array needs array_init before it is used again.
  memset(arr, 0, sizeof *arr);
  return out;
}

// ---------------------------------------------------------------------------

void array_setbit(array_bits_t* bits, int n) {
  if (bits == nullptr || n < 0) return;
  int64_t byte = n / 8;
  if (bits->alloc <= byte) {
    // Rounds up to whole KiB: bit 8192 lies in byte 1024, so 1024 allocated bytes grow to 2048.
    int64_t size = (byte / 1024 + 1) * 1024;
    if (!safe_realloct(&bits->words, (size_t)size, rcsid, __LINE__)) return;
    // Only the added part is cleared; bits set earlier keep their values. If the reallocation
    // fails, the function returns with the bit not set.
    memset(reinterpret_cast<char*>(bits->words) + bits->alloc, 0, (size_t)(size - bits->alloc));
    bits->alloc = (int32_t)size;
  }
  // Bit 70 is bit 6 of word 2.
  bits->words[n / 32] |= 1u << (n % 32);
}

void* CmnMemDup(const void* source, size_t length) {
  void* block = safe_malloc(length, rcsid, __LINE__);
  // A NULL source yields a block of zeros of the given length. The caller owns the result.
  if (source != nullptr) {
    memcpy(block, source, length);
  } else {
    memset(block, 0, length);
  }
  return block;
}
