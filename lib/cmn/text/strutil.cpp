// Text utilities: length, copy and append, case and white space, numbers from
// and to text, path text, formatting, tokens and versions.
//
// The functions work on caller buffers and keep no state of their own except
// the scratch results in the context's CmnPtd (64-bit decimal text, the sixteen-slot
// decimal ring with its next index, and three 1024-byte path buffers).  A NULL
// text reads as "".  Number reading uses strtoll / strtoull with their range
// errors: a number that does not fit its target counts as not read.
#include "cmn/text/strutil.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/text/strbase.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Handed over with __LINE__ to the trace and allocation calls, so that they can name the place
// they were called from.
static const char rcsid[] = "$Id: /src/lib/cmn/strutil.cpp#1 $";

static inline const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

// The cast matters: isspace is undefined for negative values, which a plain char above 127 can
// have.
static inline bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The warning of the copy functions for a NULL destination: a record header,
// the line and the function stack, all at level -2 (always written).
static void WarnNullDestination(const char* function, int line) {
  DbgMessageM(rcsid, line, -2, "");
  DbgPlain(-2, "[%s] WARNING: got NULL pointer for destination!", function);
  DbgDumpStack(-2);
}

// ---- length, copy, duplicate and append ----

size_t StrLen(const char* s) { return s != nullptr ? strlen(s) : 0; }

size_t StrNLen(const char* s, size_t max) { return s != nullptr ? strnlen(s, max) : 0; }

// Looks at no more than max + 1 characters, so a long text is not measured to its end. "abcd" with
// max 3 counts 4 and gives 1; "abc" counts 3 and gives 0.
int StrExceeds(const char* s, size_t max) { return StrNLen(s, max + 1) > max ? 1 : 0; }

// Copies n bytes as they are, zero bytes included, so `p` must have n readable bytes. NULL gives
// an empty text, not NULL. The copy ends in two zero bytes and comes from safe_malloc; the caller
// owns it.
char* StrDupLen(const char* p, size_t n) {
  if (p == nullptr) n = 0;
  char* copy = static_cast<char*>(safe_malloc(n + 2, rcsid, __LINE__));
  if (n > 0) memcpy(copy, p, n);
  copy[n] = '\0';
  copy[n + 1] = '\0';
  return copy;
}

char* StrDup(const char* s) { return StrDupLen(s, StrLen(s)); }

char* StrNDup(const char* s, size_t n) { return StrDupLen(s, StrNLen(s, n)); }

// `max` counts characters without the terminator, so `dst` needs max + 1 bytes. "hello" with max 3
// leaves "hel" and returns 3; a cut is not reported. A NULL source leaves "", and memmove lets the
// two texts overlap.
int StrCopy(char* dst, const char* src, size_t max) {
  if (dst == nullptr) {
    WarnNullDestination("StrCopy", __LINE__);
    return -1;
  }
  size_t len = StrNLen(src, max);
  if (len > 0) memmove(dst, src, len);
  dst[len] = '\0';
  return static_cast<int>(len);
}

// Unlike StrCopy this does not look for a terminator in `src`: the smaller of n and max bytes is
// copied and must be readable. `dst` needs one byte more than that.
int StrNCopy(char* dst, const char* src, size_t n, size_t max) {
  if (dst == nullptr) {
    WarnNullDestination("StrNCopy", __LINE__);
    return -1;
  }
  size_t len = n < max ? n : max;
  if (src == nullptr) len = 0;
  if (len > 0) memmove(dst, src, len);
  dst[len] = '\0';
  return static_cast<int>(len);
}

// Returns the address of the new terminator, so a following copy can continue there without
// measuring again. There is no limit; `dst` must hold the whole source and its terminator.
char* StrCpyNS(char* dst, const char* src) {
  if (dst == nullptr) {
    WarnNullDestination("StrCpyNS", __LINE__);
    return nullptr;
  }
  src = OrEmpty(src);
  size_t len = strlen(src);
  memmove(dst, src, len + 1);
  return dst + len;
}

// A NULL `s` goes on with the text of the previous call. strtok keeps that position in one hidden
// place, so two texts cannot be split in turns; StrTokEx leaves the position with the caller.
char* StrTokNS(char* s, const char* delims) { return delims != nullptr ? strtok(s, delims) : nullptr; }

char* StrChrNS(const char* s, int c) { return s != nullptr ? const_cast<char*>(strchr(s, c)) : nullptr; }

char* StrRChrNS(const char* s, int c) { return s != nullptr ? const_cast<char*>(strrchr(s, c)) : nullptr; }

char* StrStrNS(const char* s, const char* pattern) {
  return s != nullptr && pattern != nullptr ? const_cast<char*>(strstr(s, pattern)) : nullptr;
}

// `max` counts characters without the terminator, so `dst` needs max + 1 bytes. The result is the
// room left, or the missing characters as a negative number: "defg" appended to "abc" with max 5
// leaves "abcde", records 7 as used and returns -2.
int64_t StrCatEx(char* dst, const char* src, int64_t max, StrCatEnd* end) {
  if (dst == nullptr) {
    WarnNullDestination("StrCatEx", __LINE__);
    return -1;
  }
  src = OrEmpty(src);
  StrCatEnd local = {0, 0};
  if (end == nullptr) end = &local;
  // The length is measured once and then taken from `end`. A caller that passes the same record
  // again must not change the text in `dst` in between, or the next piece lands in the wrong
  // place.
  if (end->known == 0) {
    end->used = static_cast<int64_t>(strlen(dst));
    end->known = 1;
  }
  int64_t used = end->used;
  int64_t n = static_cast<int64_t>(strlen(src));
  // Also taken on each append of further text after a cut, since the recorded end then lies beyond
  // max. Nothing more is written, and the shortfall keeps growing.
  if (used >= max) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "[StrCatEx] WARNING: destination buffer is FULL. Ignored string='%s'!", src);
  } else if (used + n > max) {
    memmove(dst + used, src, static_cast<size_t>(max - used));
    dst[max] = '\0';
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2,
             "[StrCatEx] WARNING: destination buffer does not have enough space. Source string ='%s' will be "
             "truncated at %lld!",
             src, static_cast<long long>(max - used));
  } else {
    memmove(dst + used, src, static_cast<size_t>(n) + 1);
  }
  // The recorded end moves by the whole text even when it was cut, so that
  // the shortfall shows in this and every later result.
  end->used = used + n;
  return max - used - n;
}

int64_t StrCatBuf(char* dst, const char* src, int64_t max) { return StrCatEx(dst, src, max, nullptr); }

// The argument list must end with a NULL char pointer, and `dst` needs 1024 bytes. It is emptied
// before the first argument is read, so it cannot be one of its own sources.
int StrConcat(char* dst, ...) {
  if (dst == nullptr) return 0;
  dst[0] = '\0';
  va_list ap;
  va_start(ap, dst);
  const char* text = va_arg(ap, const char*);
  if (text == nullptr) {
    va_end(ap);
    return 0;
  }
  StrCatEnd end = {0, 0};
  int64_t room = 0;
  // The shared `end` spares a new strlen of `dst` for each piece and carries a shortfall through
  // to the last result.
  for (; text != nullptr; text = va_arg(ap, const char*)) room = StrCatEx(dst, text, 1023, &end);
  va_end(ap);
  // With room left, this turns the room back into the length. Otherwise the shortfall is returned:
  // pieces of 1030 characters in all leave 1023 in `dst` and give -7.
  return static_cast<int>(room >= 0 ? 1023 - room : room);
}

// `heap` may be NULL, which starts a new text; otherwise it must come from the tracked allocator.
// The block may move, so the caller has to keep the returned pointer and drop the old one, and
// `src` must not point into the block.
char* StrAppendRealloc(char* heap, const char* src) {
  if (src == nullptr) return heap;
  size_t have = StrLen(heap);
  size_t add = strlen(src);
  heap = static_cast<char*>(safe_realloc(heap, have + add + 1, rcsid, __LINE__));
  memcpy(heap + have, src, add + 1);
  return heap;
}

// ---- case and white space ----

char* StrToUpper(char* s) {
  if (s == nullptr) return nullptr;
  for (char* p = s; *p != '\0'; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return s;
}

// Each character is read before its own position is written, so `dst` may be `src` itself, which
// StrToLower relies on. Otherwise `dst` must hold the whole text and its terminator.
char* StrToLowerCopy(char* dst, const char* src) {
  if (src == nullptr || dst == nullptr) return nullptr;
  size_t i = 0;
  for (; src[i] != '\0'; i++) dst[i] = static_cast<char>(tolower(static_cast<unsigned char>(src[i])));
  dst[i] = '\0';
  return dst;
}

char* StrToLower(char* s) { return StrToLowerCopy(s, s); }

char* StrToLowerScratch(const char* s) {
  s = OrEmpty(s);
  return StrToLowerCopy(CmnScratchText((int32_t)strlen(s)), s);
}

// Lowers A to Z by arithmetic, so the locale has no influence, unlike in StrToLowerCopy. A NULL
// `src` lowers `dst` in place. `dst` needs n + 1 bytes: "ABC" with n 3 writes "abc" but returns 0
// as cut, while n 4 returns 3.
int StrLowerCopyN(char* dst, const char* src, size_t n) {
  if (dst == nullptr) return 0;
  const char* from = src != nullptr ? src : dst;
  size_t i = 0;
  for (; i < n && from[i] != '\0'; i++) {
    char c = from[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Complete means the text ended before the limit: a name of exactly n
  // characters counts as cut.
  bool complete = i < n;
  dst[i] = '\0';
  return complete && i > 0 ? static_cast<int>(i) : 0;
}

// Needs no test for the end, because the terminator is not white space and stops the loop. The
// result points into `s`.
char* StrSkipSpace(const char* s) {
  if (s == nullptr) return nullptr;
  while (IsSpace(*s)) s++;
  return const_cast<char*>(s);
}

// Takes off the whole run of line-end characters, not just one pair: "a\r\n\n" becomes "a". Other
// trailing white space stays.
char* StrChomp(char* s) {
  if (s == nullptr) return nullptr;
  size_t len = strlen(s);
  while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) s[--len] = '\0';
  return s;
}

// Length of `s` without its trailing white space.
static size_t TrimmedLength(const char* s) {
  size_t len = strlen(s);
  while (len > 0 && IsSpace(s[len - 1])) len--;
  return len;
}

char* StrTrimRight(char* s) {
  if (s == nullptr) return nullptr;
  size_t len = TrimmedLength(s);
  // A text of nothing but white space gives NULL and is left as it was, so a caller has to test
  // the result instead of going on with `s`.
  if (len == 0) return nullptr;
  s[len] = '\0';
  return s;
}

// The result can point behind the start of `s`, so for a heap text the original pointer must be
// kept for freeing. NULL passes through both steps.
char* StrTrim(char* s) { return StrTrimRight(StrSkipSpace(s)); }

// Trailing white space stays in the copy. An empty or blank text gives NULL instead of an empty
// copy.
char* StrDupSkipSpace(const char* s) {
  const char* start = StrSkipSpace(s);
  if (start == nullptr || *start == '\0') return nullptr;
  return StrBaseDup(start);
}

char* StrDupTrimRight(const char* s) {
  if (s == nullptr) return nullptr;
  size_t len = TrimmedLength(s);
  return len > 0 ? StrDupLen(s, len) : nullptr;
}

char* StrDupTrimmed(const char* s) { return StrDupTrimRight(StrSkipSpace(s)); }

// ---- numbers from text ----
// Each Scan* reads one number at *pos the way a scanf integer conversion
// does and advances *pos behind it.  Results: kScanEnd when only white space
// is left, kScanNone when no number is there, kScanRange when the number does
// not fit the target (its range error), kScanRead when it was read.  For the
// caller a range error is a number not read (ScanCount).

enum { kScanEnd = -1, kScanNone = 0, kScanRead = 1, kScanRange = 2 };

static inline int ScanCount(int result) { return result == kScanRange ? 0 : result; }

// Moves *pos over the white space even when the conversion that follows fails. kScanRead here
// means just that some text is left, not that it is a number.
static int ScanStart(const char** pos) {
  const char* p = *pos;
  while (IsSpace(*p)) p++;
  *pos = p;
  return *p == '\0' ? kScanEnd : kScanRead;
}

static int ScanI64(const char** pos, int64_t* out) {
  if (ScanStart(pos) == kScanEnd) return kScanEnd;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number. The returned limit alone cannot decide, because LLONG_MAX is also a
  // valid value.
  errno = 0;
  long long v = strtoll(*pos, &end, 10);
  if (end == *pos) return kScanNone;
  if (errno == ERANGE) return kScanRange;
  *pos = end;
  *out = v;
  return kScanRead;
}

// Like strtoull, a leading '-' negates modulo 2^64.
static int ScanU64(const char** pos, uint64_t* out) {
  if (ScanStart(pos) == kScanEnd) return kScanEnd;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(*pos, &end, 10);
  if (end == *pos) return kScanNone;
  if (errno == ERANGE) return kScanRange;
  *pos = end;
  *out = v;
  return kScanRead;
}

static int ScanI32(const char** pos, int32_t* out) {
  // Works on a copy of the position, so a number outside 32 bits leaves both *pos and *out as they
  // were.
  const char* p = *pos;
  int64_t v = 0;
  int c = ScanI64(&p, &v);
  if (c != kScanRead) return c;
  if (v < INT32_MIN || v > INT32_MAX) return kScanRange;
  *pos = p;
  *out = static_cast<int32_t>(v);
  return kScanRead;
}

// An unsigned 32-bit number; a leading '-' negates modulo 2^32 (as scanf's
// %u does) when the digits themselves fit 32 bits.
static int ScanU32(const char** pos, uint32_t* out) {
  const char* p = *pos;
  uint64_t v = 0;
  int c = ScanU64(&p, &v);
  if (c != kScanRead) return c;
  ScanStart(pos);  // *pos now at the sign or first digit
  // Undoes the negation to test the digits themselves. "-5" arrives as 2^64 - 5, its magnitude 5
  // fits, and the cast below stores 4294967291. Without this step every negative number would look
  // too large.
  uint64_t magnitude = **pos == '-' ? 0 - v : v;
  if (magnitude > UINT32_MAX) return kScanRange;
  *pos = p;
  *out = static_cast<uint32_t>(v);
  return kScanRead;
}

// True when nothing but white space follows (scanf's "%1s" assigns nothing).
static bool OnlySpaceLeft(const char* p) {
  while (IsSpace(*p)) p++;
  return *p == '\0';
}

// Exactly one signed 64-bit number with nothing after it but white space.
static bool ExactlyOneI64(const char* s, int64_t* out) {
  const char* p = OrEmpty(s);
  return ScanI64(&p, out) == kScanRead && OnlySpaceLeft(p);
}

// The shape of the counted readers: one conversion; the value is stored only
// when it was read, the count is returned and stored.
template <class T>
static int ReadCounted(const char* s, int (*scan)(const char**, T*), T* v, int* count) {
  // NULL and blank texts both end as count -1, and text without a number as 0. What follows the
  // number is not looked at: "12abc" reads as 12 with count 1.
  const char* p = OrEmpty(s);
  T x = 0;
  int c = ScanCount(scan(&p, &x));
  if (c == 1 && v != nullptr) *v = x;
  if (count != nullptr) *count = c;
  return c;
}

int StrToIntEx(const char* s, int* v, int* count) { return ReadCounted<int32_t>(s, ScanI32, v, count); }

int StrToUIntEx(const char* s, unsigned* v, int* count) { return ReadCounted<uint32_t>(s, ScanU32, v, count); }

// Folds the -1 for an empty text into 0, so the result can be used as a plain yes or no.
int StrToUInt(const char* s, unsigned* v) { return StrToUIntEx(s, v, nullptr) == 1 ? 1 : 0; }

// Reads hexadecimal digits with or without 0x, or "(nil)", the form in which glibc prints a null
// pointer. A null result can mean that or a failure; `ok` tells them apart. Text behind the number
// is ignored.
void* StrToPointer(const char* s, int* ok) {
  const char* p = OrEmpty(s);
  void* result = nullptr;
  int parsed = 0;
  if (ScanStart(&p) == kScanRead) {
    if (strncmp(p, "(nil)", 5) == 0) {
      parsed = 1;
    } else {
      char* end = nullptr;
      errno = 0;
      unsigned long long v = strtoull(p, &end, 16);
      if (end != p && errno != ERANGE) {
        result = reinterpret_cast<void*>(static_cast<uintptr_t>(v));
        parsed = 1;
      }
    }
  }
  if (ok != nullptr) *ok = parsed;
  return result;
}

static bool IsOneOfWords(const char* s, const char* a, const char* b, const char* c) {
  return strcasecmp(s, a) == 0 || strcasecmp(s, b) == 0 || strcasecmp(s, c) == 0;
}

// A number is tried first and keeps its value, so "12" gives 12, not 1. An empty text means 1, but
// NULL or a blank text is not accepted. The words are compared with the whole text, so " yes" is
// unknown. `v` stays untouched unless the result is 1.
int StrToIntBool(const char* s, int* v, int* count) {
  bool known = false;
  int value = 0;
  if (s != nullptr) {
    const char* p = s;
    int32_t x = 0;
    if (ScanI32(&p, &x) == kScanRead) {
      value = x;
      known = true;
    } else if (*s == '\0' || IsOneOfWords(s, "true", "yes", "on")) {
      value = 1;
      known = true;
    } else if (IsOneOfWords(s, "false", "no", "off")) {
      value = 0;
      known = true;
    }
  }
  if (known && v != nullptr) *v = value;
  int result = known ? 1 : 0;
  if (count != nullptr) *count = result;
  return result;
}

int StrToInt64Ex(const char* s, int64_t* v, int* count) { return ReadCounted<int64_t>(s, ScanI64, v, count); }

int StrToUInt64Ex(const char* s, uint64_t* v, int* count) { return ReadCounted<uint64_t>(s, ScanU64, v, count); }

// On success the result is the low half, not a count, so it can be any number; a caller that must
// detect failure needs `count`. With lo "5" and hi "1", `v` becomes 4294967301 and 5 is returned.
// `v` is not written on failure.
int StrToUInt64Pair(const char* lo, const char* hi, uint64_t* v, int* count) {
  int32_t low = 0;
  int c = 0;
  uint64_t value = 0;
  if (hi != nullptr) {
    int32_t high = 0;
    c = StrToIntEx(lo, &low, nullptr);
    if (c == 1) c = StrToIntEx(hi, &high, nullptr);
    // Both halves pass through uint32_t, since a negative low half would otherwise extend its sign
    // over the high half. lo "-1" with hi "0" gives 4294967295.
    value = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
  } else {
    uint32_t ulow = 0;
    // Without a high half the low one is read as unsigned: "4294967295" is accepted here and
    // returned as -1, whereas next to a high half it is out of range.
    c = StrToUIntEx(lo, &ulow, nullptr);
    low = static_cast<int32_t>(ulow);
    value = ulow;
  }
  if (count != nullptr) *count = c;
  if (c != 1) return c;
  if (v != nullptr) *v = value;
  return low;
}

int StrIsInt64(const char* s) {
  int64_t x = 0;
  return ExactlyOneI64(s, &x) ? 1 : 0;
}

int StrIsInt32(const char* s) {
  int64_t x = 0;
  return ExactlyOneI64(s, &x) && x >= INT32_MIN && x <= INT32_MAX ? 1 : 0;
}

// 0 stands both for the number 0 and for a text without a readable number; StrToInt64Ex tells them
// apart.
int64_t StrToInt64(const char* s) {
  int64_t x = 0;
  return StrToInt64Ex(s, &x, nullptr) == 1 ? x : 0;
}

// The whole text must be one number: "12abc" gives `def`, where StrToIntEx would read 12.
int StrToIntDef(const char* s, int def) {
  int64_t x = 0;
  if (!ExactlyOneI64(s, &x) || x < INT32_MIN || x > INT32_MAX) return def;
  return static_cast<int>(x);
}

// The return value 0 is the failure result of StrToInt64m, which passes it straight on.
static int Int64mOutOfRange(const char* s, long long x) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "[%s] exception when parsing message '%s': value:%lld is out of range.", "StrToInt64m", s, x);
  return 0;
}

// Returns 1 with *v set, or 0 with *v untouched. A text that is one number is decided in the first
// block; everything else falls through to the pair form, as does a number too large even for the
// unsigned reading.
int StrToInt64m(const char* s, int64_t* v) {
  int64_t local = 0;
  if (v == nullptr) v = &local;
  s = OrEmpty(s);

  // One decimal number.  Beyond the signed range strtoll saturates: below it
  // the value is out of range, above it the text is read again as unsigned
  // (so 18446744073709551615 is -1) and, failing that, as a pair.
  const char* p = s;
  if (ScanStart(&p) == kScanRead) {
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(p, &end, 10);
    bool single = end != p && OnlySpaceLeft(end);
    if (single && errno == ERANGE && x == LLONG_MAX) {
      const char* q = p;
      uint64_t ux = 0;
      single = ScanU64(&q, &ux) == kScanRead && OnlySpaceLeft(q);
      x = static_cast<long long>(ux);
    }
    if (single) {
      // -1 is kept as it is and has to be caught before the negative range below, which would turn
      // it into 4294967295.
      if (x == -1) {
        *v = -1;
        return 1;
      }
      // Has to come before the cast to 32 bits, which would silently drop the upper bits of a
      // lower value.
      if (x < INT32_MIN) return Int64mOutOfRange(s, x);
      if (x <= -2) {
        // "-2" becomes 4294967294 and "-2147483648" becomes 2147483648: the number is taken as an
        // unsigned 32-bit value that was printed as signed.
        x = static_cast<uint32_t>(x);
        DbgPlain(199, "[%s] message '%s': negative value as overflow:%lld", "StrToInt64m", s, x);
      }
      *v = x;
      return 1;
    }
  }

  // The pair form: the low half, then an optional high half.
  p = s;
  uint32_t lo = 0;
  uint32_t hi = 0;
  // "5 1" gives 1 * 2^32 + 5 = 4294967301. Text after the low half that is no number counts as a
  // missing high half, so "12abc" gives 12. Blank text ends here with 0.
  if (ScanU32(&p, &lo) != kScanRead) return 0;
  int high = ScanU32(&p, &hi);
  if (high == kScanRange) return 0;
  if (high == kScanRead && !OnlySpaceLeft(p)) return 0;  // a third field
  int64_t x = static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
  // Both halves all ones is how a peer writes -1; any other negative value
  // does not fit.
  if (x < 0 && !(high == kScanRead && x == -1)) return Int64mOutOfRange(s, x);
  *v = x;
  return 1;
}

// A bare number is multiplied by `unit`; a size letter replaces the unit instead of adding to it.
// "4" with unit 1024 and "4k" with any unit both give 4096. -1 reports an unusable text.
int64_t StrToSize(const char* s, int64_t unit, int suffixes) {
  if (s == nullptr) return -1;
  const char* p = s;
  int64_t count = 0;
  if (ScanI64(&p, &count) != kScanRead) return -1;
  int64_t multiplier = unit;
  if (*p != '\0') {
    // Exactly one character may follow, and only a size letter.
    if (suffixes == 0 || p[1] != '\0') return -1;
    switch (tolower(static_cast<unsigned char>(*p))) {
      case 'k':
        multiplier = 1024;
        break;
      case 'm':
        multiplier = 1048576;
        break;
      case 'g':
        multiplier = 1073741824;
        break;
      default:
        return -1;
    }
  }
  int64_t product = 0;
  // Besides overflow, this refuses a count of zero or less when the multiplier is positive: "0k"
  // gives 0, which is below 1024.
  if (__builtin_mul_overflow(count, multiplier, &product) || product < multiplier) return -1;
  return product;
}

// ---- numbers to text ----

char* StrFromInt64(int64_t v) {
  // There is one buffer per context, shared with StrFromUInt64 and StrFromUIntPair. Two results
  // used in the same printf call would show the same number, so the first has to be copied.
  CmnPtd* ptd = CmnGetPtd();
  snprintf(ptd->strInt64Text, sizeof ptd->strInt64Text, "%lld", static_cast<long long>(v));
  return ptd->strInt64Text;
}

char* StrFromUInt64(uint64_t v) { return StrFromInt64(static_cast<int64_t>(v)); }

char* StrFromUIntPair(const char* lo, const char* hi) {
  // Each half is cut to its low 32 bits before joining, so an oversized low half cannot spill into
  // the high one. lo "5" and hi "1" give "4294967301".
  uint64_t low = static_cast<uint32_t>(strtoul(OrEmpty(lo), nullptr, 10));
  uint64_t high = static_cast<uint32_t>(strtoul(OrEmpty(hi), nullptr, 10));
  return StrFromInt64(static_cast<int64_t>((high << 32) | low));
}

char* StrFromIntRing(int i) {
  CmnPtd* ptd = CmnGetPtd();
  int k = ptd->strIntRingIndex;
  // An index outside the ring starts again at slot 0 instead of writing past the array. A result
  // stays valid for fifteen further calls; the sixteenth reuses its slot.
  if (k < 0 || k > 15) k = 0;
  ptd->strIntRingIndex = (k + 1) % 16;
  snprintf(ptd->strIntRing[k], sizeof ptd->strIntRing[k], "%d", i);
  return ptd->strIntRing[k];
}

// Divides by 1024 and steps *unit until the target is reached; a unit already past it is not
// scaled back. `start` is the lowest unit allowed, with -1 standing for the present one. Target -1
// picks the unit by size: 1048576 in unit 0 becomes 1024, then 1.0 in unit 2. Other negative
// targets leave the unit alone.
int StrScaleBytes(double* value, int* unit, int target, int start) {
  if (start == -1) start = *unit;
  if (target >= 0) {
    if (target < start) target = start;
    while (*unit < target) {
      *value /= 1024;
      (*unit)++;
    }
  } else if (target == -1) {
    // An infinite value would never get below the bound.
    while (*unit < start || (std::isfinite(*value) && *value >= 999.995)) {
      *value /= 1024;
      (*unit)++;
    }
  }
  // Keeps a small amount from showing as 0.00. Five of unit 0 forced to unit 2 would be about
  // 0.000005 and becomes 0.01; a true zero stays zero.
  if (*value != 0 && *value < 0.01) *value = *unit == 0 ? 1.0 : 0.01;
  return *unit;
}

// ---- path text ----

static inline bool IsAnySeparator(char c) { return c == '/' || c == '\\'; }

// Both kinds of slash count. The result points into `p`: the whole text when there is no
// separator, and "" after a final one, as for "a/b/".
char* StrPathBaseName(const char* p) {
  if (p == nullptr) return nullptr;
  const char* base = p;
  for (; *p != '\0'; p++) {
    if (IsAnySeparator(*p)) base = p + 1;
  }
  return const_cast<char*>(base);
}

// `dst` needs 1024 bytes; longer paths are cut by StrCopy. "/usr/lib" gives "/usr", "/usr" gives
// "/", and "a/b/" gives "a/b". A text without a separator leaves "" in `dst` and returns NULL.
char* StrPathDirNameTo(const char* p, char* dst) {
  if (dst == nullptr) return nullptr;
  StrCopy(dst, p, 1023);
  char* last = nullptr;
  for (char* q = dst; *q != '\0'; q++) {
    if (IsAnySeparator(*q)) last = q;
  }
  if (last == nullptr) {
    dst[0] = '\0';
    return nullptr;
  }
  if (last == dst) last++;  // the root separator stays
  *last = '\0';
  return dst;
}

char* StrPathDirName(const char* p) { return StrPathDirNameTo(p, CmnGetPtd()->strPathDir); }

// Searches the last path part alone, so the dot in "a.d/file" does not count and NULL is returned.
// A leading dot does count: ".profile" gives "profile".
char* StrPathExtension(const char* p) {
  char* base = StrPathBaseName(p);
  if (base == nullptr) return nullptr;
  char* dot = strrchr(base, '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

// Normalisation flags.
enum {
  // Two leading separators stay two; without this flag they shrink to one like any other run.
  kPathKeepNetwork = 0x01,
  kPathBackslashToo = 0x02,
  // The first slash or backslash in the text decides: a backslash makes backslashes separators, a
  // slash leaves them ordinary characters.
  kPathAutomatic = 0x04,
  // Also makes backslashes separators in the input. kPathSlashOut overrides the output character
  // but not that effect.
  kPathBackslashOut = 0x08,
  kPathSlashOut = 0x10,
  kPathKeepTrailing = 0x20
};

// Writes each run of separators as one and drops a trailing one: "a//b/" becomes "a/b", or "a/b/"
// with kPathKeepTrailing. Parts such as ".." are not resolved. `dst` must be `src` itself or hold
// 1024 bytes; a longer result is cut.
char* StrPathNormalize(const char* src, int flags, char* dst) {
  if (dst == nullptr) return nullptr;
  if (src == nullptr || *src == '\0') {
    dst[0] = '\0';
    return dst;
  }
  // In place the output never outgrows the input, so no limit is needed.
  const size_t limit = src == dst ? SIZE_MAX : 1023;
  bool backslashSeparates = (flags & (kPathBackslashToo | kPathBackslashOut)) != 0;
  bool undecided = (flags & kPathAutomatic) != 0 && !backslashSeparates;
  const char outSep = (flags & kPathBackslashOut) != 0 && (flags & kPathSlashOut) == 0 ? '\\' : '/';
  // This test changes state: the first separator seen ends the undecided phase. It must therefore
  // be asked in text order. With kPathAutomatic "a\b/c" becomes "a/b/c", while "a/b\c" keeps its
  // backslash.
  auto isSeparator = [&](char c) {
    if (c == '/') {
      undecided = false;
      return true;
    }
    if (c != '\\') return false;
    if (undecided) {
      undecided = false;
      backslashSeparates = true;
    }
    return backslashSeparates;
  };

  size_t in = 0;
  size_t out = 0;
  auto put = [&](char c) {
    if (out < limit) dst[out++] = c;
  };
  // src[1] is read just when src[0] is a separator, so a one-character text is not overrun.
  // Further leading separators are skipped: "///host" becomes "//host".
  if ((flags & kPathKeepNetwork) != 0 && isSeparator(src[0]) && isSeparator(src[1])) {
    put(outSep);
    put(outSep);
    in = 2;
    while (src[in] != '\0' && isSeparator(src[in])) in++;
  }
  // A separator is held back until an ordinary character follows. That drops trailing ones and
  // keeps the write position from overtaking the read position when working in place.
  bool pending = false;
  for (; src[in] != '\0'; in++) {
    char c = src[in];
    if (isSeparator(c)) {
      pending = true;
      continue;
    }
    if (pending) put(outSep);
    pending = false;
    put(c);
  }
  // With nothing written yet the path consisted of separators alone, and one must stay: "///"
  // becomes "/" and not an empty text.
  if (pending && ((flags & kPathKeepTrailing) != 0 || out == 0)) put(outSep);
  dst[out] = '\0';
  return dst;
}

char* StrPathConvert(const char* src, int flags) {
  return StrPathNormalize(src, flags, CmnGetPtd()->strPathConverted);
}

char* StrPathToSlashTo(const char* src, char* dst) { return StrPathNormalize(src, kPathBackslashToo, dst); }

// Uses a different buffer from StrPathConvert and StrPathDirName, so one result of each can be
// held at the same time.
char* StrPathToSlash(const char* src) { return StrPathToSlashTo(src, CmnGetPtd()->strPathSlash); }

// With `buf` the result goes there, and it needs PATH_MAX bytes; without it the caller owns a copy
// from StrBaseDup. `buf` is emptied before `p` is read, so the two must not be the same. realpath
// fails for a path that does not exist, which gives NULL.
char* StrRealPath(const char* p, char* buf) {
  if (buf != nullptr) buf[0] = '\0';
  if (p == nullptr) return nullptr;
  if (buf != nullptr) return realpath(p, buf);
  // realpath's own allocation would not belong to the tracked allocator.
  char* resolved = realpath(p, nullptr);
  if (resolved == nullptr) return nullptr;
  char* copy = StrBaseDup(resolved);
  free(resolved);
  return copy;
}

// -1 is for no text, 0 for a leading slash, 2 for a slash or backslash elsewhere and 5 for a bare
// name. A leading backslash counts as 2, not 0.
int StrPathKind(const char* p) {
  if (p == nullptr || *p == '\0') return -1;
  if (*p == '/') return 0;
  return strpbrk(p, "/\\") != nullptr ? 2 : 5;
}

// ---- formatting, tokens and the rest ----

int StrFormatVA(char* buf, int strict, size_t n, const char* fmt, va_list args) {
  if (buf != nullptr) buf[0] = '\0';
  if (buf == nullptr || n == 0) return strict != 0 ? -1 : 0;
  if (fmt == nullptr) return 0;
  int len = vsnprintf(buf, n + 1, fmt, args);
  if (len >= 0 && static_cast<size_t>(len) <= n) return len;
  return strict != 0 ? -1 : static_cast<int>(n);
}

int StrFormat(char* buf, size_t n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = StrFormatVA(buf, 0, n, fmt, ap);
  va_end(ap);
  return len;
}

int StrFormatStrict(char* buf, size_t n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = StrFormatVA(buf, 1, n, fmt, ap);
  va_end(ap);
  return len;
}

// Leading and repeated delimiters are skipped, but a text that ends in a delimiter yields one
// more, empty token: "a,b," gives "a", "b", "" and then NULL. A NULL cursor marks the end. The
// text is changed in place, so tokens live as long as it does.
char* StrTokEx(char* s, const char* delims, char** cursor) {
  if (delims == nullptr || cursor == nullptr) return nullptr;
  char* p = s != nullptr ? s : *cursor;
  if (p == nullptr) return nullptr;
  p += strspn(p, delims);
  if (*p == '\0') {
    *cursor = nullptr;
    return p;  // the empty token after a final delimiter
  }
  char* token = p;
  p += strcspn(p, delims);
  if (*p != '\0') {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}

int StrCountChar(const char* s, char c) {
  if (s == nullptr || c == '\0') return 0;
  int n = 0;
  for (; *s != '\0'; s++) {
    if (*s == c) n++;
  }
  return n;
}

// Each character found in `from` becomes the one at the same place in `to`; when `to` is shorter,
// its last character serves for the rest. "abc" with from "abc" and to "xy" becomes "xyy" and
// returns 3. An empty `to` deletes, and an empty `from` returns -1 with the text unchanged.
int StrTranslateChars(char* s, const char* from, const char* to, int* len) {
  if (s == nullptr) {
    if (len != nullptr) *len = 0;
    return 0;
  }
  if (from == nullptr || *from == '\0') {
    if (len != nullptr) *len = static_cast<int>(strlen(s));
    return -1;
  }
  size_t toLength = StrLen(to);
  // `out` moves at most as fast as `p`, so writing in place does not touch characters still to be
  // read.
  char* out = s;
  int changed = 0;
  for (char* p = s; *p != '\0'; p++) {
    const char* hit = strchr(from, *p);
    if (hit == nullptr) {
      *out++ = *p;
      continue;
    }
    changed++;
    if (toLength == 0) continue;  // deleted
    size_t i = static_cast<size_t>(hit - from);
    *out++ = to[i < toLength - 1 ? i : toLength - 1];
  }
  *out = '\0';
  if (len != nullptr) *len = static_cast<int>(out - s);
  return changed;
}

int StrTranslate(char* s, const char* from, const char* to) { return StrTranslateChars(s, from, to, nullptr); }

// The list must end with a NULL char pointer. After a hit the loop still fetches one more
// argument, which is there because of that NULL. An empty pattern is found in any text but NULL.
int StrContainsAny(const char* s, ...) {
  va_list ap;
  va_start(ap, s);
  int found = 0;
  for (const char* p = va_arg(ap, const char*); p != nullptr && found == 0; p = va_arg(ap, const char*)) {
    if (StrStrNS(s, p) != nullptr) found = 1;
  }
  va_end(ap);
  return found;
}

int StrEqualsAny(const char* s, ...) {
  va_list ap;
  va_start(ap, s);
  int found = 0;
  for (const char* p = va_arg(ap, const char*); p != nullptr && found == 0; p = va_arg(ap, const char*)) {
    if (StrCmpA(s, p) == 0) found = 1;
  }
  va_end(ap);
  return found;
}

// Counts the longest run of characters that both texts contain in the same order, not necessarily
// side by side: "abcd" and "acxd" give 3 for "acd". The work grows with the product of both
// lengths, the memory with the length of `b`.
int StrLcsLength(const char* a, const char* b) {
  size_t la = StrLen(a);
  size_t lb = StrLen(b);
  if (la == 0 || lb == 0) return 0;
  // Two rows over the suffixes of b: next holds row i + 1, cur row i.
  int* next = static_cast<int*>(safe_calloc(lb + 1, sizeof(int), rcsid, __LINE__));
  // The zeros from calloc are needed in `next`: it starts as the row behind the end of `a`, where
  // nothing is left to match.
  int* cur = static_cast<int*>(safe_calloc(lb + 1, sizeof(int), rcsid, __LINE__));
  for (size_t i = la; i-- > 0;) {
    cur[lb] = 0;
    for (size_t j = lb; j-- > 0;) {
      // Equal characters extend the best result for both remaining texts. Otherwise one character
      // of `a` or of `b` is given up, whichever leaves more.
      if (a[i] == b[j]) {
        cur[j] = next[j + 1] + 1;
      } else {
        cur[j] = next[j] > cur[j + 1] ? next[j] : cur[j + 1];
      }
    }
    // The finished row becomes `next`, which is why the result is read from there after the loop.
    // The old row can be reused uncleared, since it is filled from the right before being read.
    int* swap = next;
    next = cur;
    cur = swap;
  }
  int result = next[0];
  safe_free(next, rcsid, __LINE__);
  safe_free(cur, rcsid, __LINE__);
  return result;
}

// Works on the first line and cuts the text at its newline. Backslash n and backslash t become
// newline and tab; any other character after a backslash stands for itself, so a doubled backslash
// becomes one.
char* StrUnescapeLine(char* s) {
  if (s == nullptr) return nullptr;
  char* stop = strchr(s, '\n');
  if (stop == nullptr) stop = s + strlen(s);
  char* out = s;
  for (char* p = s; p < stop; p++) {
    if (*p != '\\') {
      *out++ = *p;
      continue;
    }
    if (++p == stop) break;  // a final backslash is dropped
    *out++ = *p == 'n' ? '\n' : *p == 't' ? '\t' : *p;
  }
  *out = '\0';
  return s;
}

// Puts '\r' before each newline that lacks one and leaves existing pairs alone. If every byte is a
// bare newline the text doubles, so `dst` needs up to 2n + 1 bytes, and it must not overlap `src`.
// The result is the new length.
int StrToCrLf(char* dst, const char* src, size_t n) {
  if (dst == nullptr) return 0;
  if (src == nullptr) n = 0;
  size_t out = 0;
  for (size_t i = 0; i < n; i++) {
    // The test for i == 0 comes first so that the byte before `src` is not read.
    if (src[i] == '\n' && (i == 0 || src[i - 1] != '\r')) dst[out++] = '\r';
    dst[out++] = src[i];
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

// strtol saturated to the 32-bit range.
static int32_t VersionNumber(const char* p) {
  long long v = strtoll(p, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

static inline bool IsDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }
static inline bool IsAlpha(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }

// Reads number, separator, number, separator, letters and number: "V10.2.Beta3" gives 10, 2, 'B'
// and 3. All fields are set first, so a text that stops early keeps the defaults for the rest, and
// NULL keeps all of them.
void StrParseVersion(StrVersion* rec, const char* s) {
  if (rec == nullptr) return;
  rec->major = 0;
  rec->minor = 0;
  // With this default a version without a letter ranks above the same version with A to Y: "10.2"
  // comes after "10.2.B3".
  rec->letter = 'Z';
  rec->number = 0;
  if (s == nullptr) return;
  const char* p = s;
  while (*p != '\0' && !IsDigit(*p)) p++;
  if (*p == '\0') return;
  rec->major = VersionNumber(p);
  while (IsDigit(*p)) p++;
  if (*p == '\0' || *++p == '\0') return;  // the separator after the number
  rec->minor = VersionNumber(p);
  while (IsDigit(*p)) p++;
  if (*p == '\0' || *++p == '\0') return;
  while (*p != '\0' && !IsAlpha(*p)) p++;
  if (*p == '\0') return;
  // The first letter of a word is kept and the others are skipped, so "Beta" and "B" are the same
  // here.
  rec->letter = static_cast<unsigned char>(*p);
  while (IsAlpha(*p)) p++;
  if (*p == '\0') return;
  rec->number = VersionNumber(p);
}

// Compares instead of subtracting, because the difference of two saturated numbers could overflow.
static inline int Order(int32_t a, int32_t b) { return a > b ? 1 : a < b ? -1 : 0; }

// The first differing field decides, in the order major, minor, letter, number. Numbers are
// compared by value, so "9.10" ranks above "9.9", which a text comparison would reverse.
int StrCompareVersions(const char* a, const char* b) {
  StrVersion va;
  StrVersion vb;
  StrParseVersion(&va, a);
  StrParseVersion(&vb, b);
  int r = Order(va.major, vb.major);
  if (r == 0) r = Order(va.minor, vb.minor);
  if (r == 0) r = Order(va.letter, vb.letter);
  if (r == 0) r = Order(va.number, vb.number);
  return r;
}
