// String Variants: the owned string, the fixed-buffer string and the string
// view, with the kind check, constructors, accessors, appending and
// formatting.
//
// Storage of an owned string: a tracked block of at least cap + 1 bytes
// (the next multiple of 8 above `cap` when this module allocated it), or NULL
// while the string is empty and has never needed a buffer.  Fixed buffers and
// views never grow: an operation that needs more room than `cap` is refused
// and the text stays as it was.
#include "cmn/var/varstr.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/varint.h"
#include "cmn/var/vartext.h"

static const char rcsid[] = "$Id: /src/lib/cmn/varstr.cpp#1 $";

const VarClass* var_class_string = &varClassString;

// ---- storage ----

// Allocates or resizes the buffer of an owned string for `cap` characters.
static void StrSetCapacity(Variant* s, int64_t cap) {
  // A new block has no terminator, so one is written at `len` below; the caller must therefore
  // have set `len` to at most `cap`. A resized block keeps its old text and NUL.
  bool fresh = s->data.s == nullptr;
  // Rounding up always leaves a byte for the NUL: cap 16 gives 24 bytes, 23 also gives 24, and 24
  // gives 32.
  size_t bytes = static_cast<size_t>((cap / 8 + 1) * 8);
  s->data.s = static_cast<char*>(safe_realloc(s->data.s, bytes, rcsid, __LINE__));
  s->cap = static_cast<int32_t>(cap);
  if (fresh) s->data.s[s->len] = '\0';
}

int VarStrReserve(Variant* s, int64_t needed, bool always) {
  // Lengths are kept in int32_t, so INT32_MAX itself is refused and cap + 1 still fits.
  if (needed < 0 || needed >= INT32_MAX) return 0;
  // The class is tested, not the kind, because a view has the same kind as an owned string.
  // Reallocating through a view would move the owner's buffer behind its back.
  if (s->cls != &varClassString) return (s->data.s != nullptr && needed <= s->cap) ? 1 : 0;
  if (needed > s->cap) {
    // Doubling happens in 64 bits and is then clamped. From cap 16, a need of 17 gives 32 and a
    // need of 50 gives 50.
    int64_t doubled = s->cap == 0 ? var_realloc_inc : static_cast<int64_t>(s->cap) * 2;
    int64_t cap = needed > doubled ? needed : doubled;
    if (cap >= INT32_MAX) cap = INT32_MAX - 1;
    StrSetCapacity(s, cap);
  } else if (always && s->data.s == nullptr) {
    // Reached when the request fits but no buffer exists, such as a length of 0. Callers passing
    // `always` write a NUL through `data.s` right afterwards.
    StrSetCapacity(s, s->cap > 0 ? s->cap : var_realloc_inc);
  }
  return 1;
}

int VarStrAppendBytes(Variant* s, const char* bytes, int64_t n) {
  if (n < 0) return 0;
  if (n == 0 || (s->data.s != nullptr && bytes == s->data.s + s->len)) {
    // Nothing to copy: the bytes (if any) were written into the spare room.
    if (static_cast<int64_t>(s->len) + n > s->cap) return 0;
    // The bytes already lie in place, so only the length and the terminator move. "ab" with "cd"
    // written behind it becomes "abcd" with length 4.
    s->len += static_cast<int32_t>(n);
    if (s->data.s != nullptr) s->data.s[s->len] = '\0';
    return 1;
  }
  // Input inside our own buffer survives a reallocation by its offset.
  const char* base = s->data.s;
  // The check must come before the reserve: once the block has moved, the old pointer can no
  // longer be used. This is what allows a string to be appended to itself.
  bool inside = base != nullptr && bytes >= base && bytes <= base + s->cap;
  ptrdiff_t offset = inside ? bytes - base : 0;
  int64_t needed = static_cast<int64_t>(s->len) + n;
  if (!VarStrReserve(s, needed, false)) return 0;
  if (inside) bytes = s->data.s + offset;
  // memmove is needed because source and destination can overlap when the input comes from the
  // same buffer.
  memmove(s->data.s + s->len, bytes, static_cast<size_t>(n));
  s->len = static_cast<int32_t>(needed);
  s->data.s[s->len] = '\0';
  return 1;
}

Variant* VarStrResult(Variant* result, Variant* target, Variant* local) {
  // `local` was not used in this case. A separate result gets a view; when the result is the
  // target itself, making a view would drop the ownership of its storage.
  if (target != nullptr) {
    if (result != nullptr && result != target) VarMakeView(result, target);
    return result != nullptr ? result : target;
  }
  // Without a target the text sits in `local`; with nowhere to hand it over it must be freed,
  // otherwise its ownership moves to `result`.
  if (result == nullptr) {
    CmnVarFree(local);
    return nullptr;
  }
  *result = *local;
  return result;
}

Variant* VarStrFail(Variant* result, Variant* target, Variant* local) {
  // `local` owns a buffer only when there was no target, so this does not touch the target's text.
  CmnVarFree(local);
  // A target given as its own result keeps its words unless it owns nothing:
  // wiping an owner would lose its storage.
  bool ownsNothing = target != nullptr && (target->cls == &varClassStrBuf || target->cls == &varClassStringView);
  if (result != nullptr && (result != target || ownsNothing)) *result = VarUndef;
  return result;
}

// ---- class operations ----

static Variant* StringInit(Variant* v, va_list args) {
  const char* text = va_arg(args, const char*);
  if (text == nullptr) return v;
  size_t n = strlen(text);
  if (n >= INT32_MAX) return nullptr;
  // The length must be set before the capacity call, which writes a NUL at `len` in a new buffer.
  v->len = static_cast<int32_t>(n);
  StrSetCapacity(v, n > 16 ? static_cast<int64_t>(n) : 16);
  memcpy(v->data.s, text, n + 1);
  return v;
}

static Variant* StrBufInit(Variant* v, va_list args) {
  char* buffer = va_arg(args, char*);
  int32_t size = va_arg(args, int32_t);
  if (buffer == nullptr || size <= 0) return nullptr;
  v->data.s = buffer;
  v->len = static_cast<int32_t>(strnlen(buffer, static_cast<size_t>(size)));
  // `cap` excludes the terminator, so the caller's array must have size + 1 bytes: size 8 needs an
  // array of at least 9.
  v->cap = size;
  // A text that runs to the bound ends there (the buffer has room for the NUL).
  if (v->len == size) buffer[size] = '\0';
  return v;
}

static void StringDestroy(Variant* v) {
  safe_free(v->data.s, rcsid, __LINE__);
  v->data.s = nullptr;
}

Variant* VarStringCopy(Variant* dst, const Variant* src) {
  // The copy is an owned string even when the source is a view. The old words of `dst` are
  // overwritten without a release, so it must own nothing on entry.
  dst->cls = &varClassString;
  dst->data.s = nullptr;
  dst->len = 0;
  dst->cap = 0;
  if (src->data.s == nullptr) return dst;
  dst->len = src->len;
  // The source's capacity is not carried over; the copy gets its length or 16, whichever is
  // larger.
  StrSetCapacity(dst, src->len > 16 ? src->len : 16);
  // Copying by length keeps NUL bytes inside the text.
  memcpy(dst->data.s, src->data.s, static_cast<size_t>(src->len));
  dst->data.s[dst->len] = '\0';
  return dst;
}

int32_t VarStringCompare(const Variant* a, const Variant* b) {
  // The comparison gets no lengths, only the two texts; its result is reduced to -1, 0 or 1.
  int c = StrCmpA(a->data.s, b->data.s);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const VarClass varClassString = {var_type_string, StringInit, StringDestroy, VarStringCopy,
                                 VarSerializeString, nullptr,   nullptr,       nullptr,
                                 nullptr,         VarStringCompare, 1};
const VarClass varClassStrBuf = {var_type_strbuf, StrBufInit, nullptr, nullptr, VarSerializeString, nullptr,
                                 nullptr,         nullptr,    nullptr, VarStringCompare, 1};
// The view reports the same kind as an owned string but has no destroy operation, so releasing it
// leaves the owner's buffer alone. Only the `cls` pointer tells the two apart.
const VarClass varClassStringView = {var_type_string, nullptr, nullptr, VarStringCopy, VarSerializeString, nullptr,
                                     nullptr,         nullptr, nullptr, VarStringCompare, 1};

// ---- kind check, constructors, accessors ----

Variant* CmnVarAsString(Variant* v, Variant* fallback) {
  if (v == nullptr) v = fallback;
  if (v == nullptr) return nullptr;
  int kind = VarKind(v);
  if (kind == var_type_string || kind == var_type_strbuf) return v;
  // This branch also turns the callers' undefined `local` into an empty string when they pass a
  // NULL target.
  if (kind == var_type_null) {
    VarClear(v);
    v->cls = &varClassString;
    return v;
  }
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "Invalid Variant type. Expected string, got: %d", kind);
  VarDbgDump(-2, v);
  return nullptr;
}

Variant* CmnVarNewString(Variant* result, const char* text) { return CmnVarInit(result, &varClassString, text); }

Variant* CmnVarNewStrCopy(Variant* result, const char* text) {
  Variant local = VarUndef;
  local.cls = &varClassString;
  size_t n = StrLen(text);
  // A NULL or oversized text yields an empty string here, whereas StringInit refuses an oversized
  // one.
  if (text != nullptr && n < INT32_MAX) {
    StrSetCapacity(&local, n > 16 ? static_cast<int64_t>(n) : 16);
    local.len = StrCopy(local.data.s, text, n);
  }
  return VarHandOut(result, &local);
}

Variant* CmnVarNewStrBuf(Variant* result, char* buffer, int32_t size) {
  return CmnVarInit(result, &varClassStrBuf, buffer, size);
}

Variant* CmnVarStrAttach(Variant* result, char* heapText) {
  Variant local = VarUndef;
  local.cls = &varClassString;
  size_t n = StrLen(heapText);
  if (heapText != nullptr && n < INT32_MAX) {
    local.data.s = heapText;
    // The real size of the block is unknown, so the capacity is taken from the text length. The
    // first real append therefore resizes: five characters plus ten more give a capacity of 15.
    local.len = local.cap = static_cast<int32_t>(n);
  } else {
    // Ownership passes to this function even when the text is not adopted.
    safe_free(heapText, rcsid, __LINE__);
  }
  return VarHandOut(result, &local);
}

const char* CmnVarGetString(const Variant* v) {
  switch (VarKind(v)) {
    case var_type_int:
      return StrFromUInt64(static_cast<uint64_t>(v->data.i));
    case var_type_string:
    case var_type_strbuf:
      return v->data.s;
    default:
      return nullptr;
  }
}

int32_t CmnVarStrLen(const Variant* v) { return VarKind(v) == var_type_string ? v->len : 0; }

int32_t CmnVarStrResize(Variant* v, int32_t n) {
  Variant* s = CmnVarAsString(v, nullptr);
  if (s == nullptr || n < 0) return -1;
  int32_t old = s->len;
  // The old length is returned on refusal too, so a caller has to look at `len` to learn whether
  // the resize took place. `always` guarantees a buffer for the NUL below, even for n = 0.
  if (!VarStrReserve(s, n, true)) return old;
  s->len = n;
  s->data.s[n] = '\0';
  return old;
}

int32_t CmnVarStrCharAt(const Variant* v, int32_t position) {
  if (VarKind(v) != var_type_string || v->data.s == nullptr) return 0;
  if (position < 0) {
    // In a text of length 5, -1 becomes 4, the last byte; -9 becomes -4 and is raised to 0.
    position += v->len;
    if (position < 0) position = 0;
  }
  return position < v->len ? static_cast<unsigned char>(v->data.s[position]) : 0;
}

char* CmnVarStrFindAny(const Variant* v, const char* set, int32_t mode) {
  if (VarKind(v) != var_type_string || v->data.s == nullptr || v->len == 0 || set == nullptr) return nullptr;
  if (mode == VAR_STR_LEADING) {
    for (int32_t i = 0; i < v->len; i++) {
      // strchr also matches the terminator of `set`, so a NUL inside the text has to be excluded
      // first.
      if (v->data.s[i] != '\0' && strchr(set, v->data.s[i]) != nullptr) return v->data.s + i;
    }
  } else if (mode == VAR_STR_TRAILING) {
    for (int32_t i = v->len - 1; i >= 0; i--) {
      if (v->data.s[i] != '\0' && strchr(set, v->data.s[i]) != nullptr) return v->data.s + i;
    }
  }
  return nullptr;
}

// ---- appending ----

// Appends `n` bytes under the result convention.
static Variant* CatBytes(Variant* result, Variant* target, const char* bytes, int64_t n) {
  Variant local = VarUndef;
  Variant* s = CmnVarAsString(target, &local);
  // `s` is the target, or `local` when the target is NULL. A negative `n` is rejected by
  // VarStrAppendBytes and ends up here as well.
  if (s == nullptr || !VarStrAppendBytes(s, bytes, n)) return VarStrFail(result, target, &local);
  return VarStrResult(result, target, &local);
}

Variant* CmnVarStrCat(Variant* result, Variant* target, const char* text) {
  return CatBytes(result, target, text != nullptr ? text : "", static_cast<int64_t>(StrLen(text)));
}

Variant* CmnVarStrAppend(Variant* result, Variant* target, const char* text) {
  return CmnVarStrCat(result, target, text);
}

Variant* CmnVarStrAppend2(Variant* result, Variant* target, const char* text) {
  return CmnVarStrCat(result, target, text);
}

Variant* CmnVarStrCatN(Variant* result, Variant* target, const char* text, int32_t n) {
  // A NULL text appends nothing, whatever count was passed.
  if (text == nullptr) n = 0;
  return CatBytes(result, target, text != nullptr ? text : "", n);
}

Variant* CmnVarStrCatChar(Variant* result, Variant* target, int32_t c) {
  char byte = static_cast<char>(c);
  return CatBytes(result, target, &byte, 1);
}

// Formats behind the text (or in place of it with `replace`).  The room is
// checked before anything changes, so a refused operation leaves the string
// as it was.
static Variant* Format(Variant* result, Variant* target, bool replace, const char* format, va_list args) {
  Variant local = VarUndef;
  Variant* s = CmnVarAsString(target, &local);
  if (s == nullptr) return VarStrFail(result, target, &local);
  if (format == nullptr) {
    if (replace && s->data.s != nullptr) {
      s->len = 0;
      s->data.s[0] = '\0';
    }
    return VarStrResult(result, target, &local);
  }
  va_list measure;
  // Measuring consumes its argument list, and the arguments are needed again for the real output,
  // hence the copy.
  va_copy(measure, args);
  int m = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (m < 0) return VarStrFail(result, target, &local);
  int64_t base = replace ? 0 : s->len;
  // Nothing to write, so no buffer is allocated; replacing still has to cut an existing text to
  // length 0.
  if (m == 0) {
    if (replace && s->data.s != nullptr) {
      s->len = 0;
      s->data.s[0] = '\0';
    }
    return VarStrResult(result, target, &local);
  }
  // `args` must not point into the target's own text, since this call may move the buffer and the
  // output below is written into it.
  if (!VarStrReserve(s, base + m, true)) return VarStrFail(result, target, &local);
  int written = vsnprintf(s->data.s + base, static_cast<size_t>(m) + 1, format, args);
  if (written < 0) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgDumpStack(-2);
    DbgPlain(-2, "Invalid printf format:%s, buf:%p", format, static_cast<void*>(s->data.s + base));
    s->data.s[s->len] = '\0';
    return VarStrFail(result, target, &local);
  }
  // Taking the smaller count keeps `len` within the reserved room should the second pass report
  // more characters than were measured.
  s->len = static_cast<int32_t>(base + (written < m ? written : m));
  s->data.s[s->len] = '\0';
  return VarStrResult(result, target, &local);
}

Variant* CmnVarStrCatFV(Variant* result, Variant* target, const char* format, va_list args) {
  return Format(result, target, false, format, args);
}

Variant* CmnVarStrCatF(Variant* result, Variant* target, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Format(result, target, false, format, ap);
  va_end(ap);
  // This returns `result` as passed, so a NULL result gives NULL, while the va_list form then
  // returns the target.
  return result;
}

Variant* CmnVarStrPrintFV(Variant* result, Variant* target, const char* format, va_list args) {
  // Without a target the text starts in a fresh empty string, so there is nothing to replace.
  return Format(result, target, target != nullptr, format, args);
}

Variant* CmnVarStrPrintF(Variant* result, Variant* target, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Format(result, target, target != nullptr, format, ap);
  va_end(ap);
  return result;
}
