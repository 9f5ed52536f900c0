// Text utilities (module strutil): length, bounded copy and append, heap
// copies, case and white space, numbers from and to text, path text, a
// bounded formatter, a re-entrant tokenizer and versions.
//
// Conventions: a NULL text reads as "" in comparisons, lengths, searches and
// copies.  A bounded copy with limit `max` counts characters: the destination
// holds max + 1 bytes and is always terminated.  Heap results come from
// safe_malloc / safe_realloc (never NULL) and are freed by the caller with
// safe_free.  Results in "scratch" buffers live in the context's CmnPtd and
// stay valid until the next call that uses the same buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- length, copy, duplicate and append ----

// strlen; NULL gives 0.
size_t StrLen(const char* s);

// strnlen; NULL gives 0.
size_t StrNLen(const char* s, size_t max);

// 1 when `s` has more than `max` characters, else 0 (NULL gives 0).
int StrExceeds(const char* s, size_t max);

// Heap copy ended by two NUL bytes; NULL copies as "".  Caller frees.
char* StrDup(const char* s);

// Heap copy of exactly `n` bytes of `p` (NULs inside included) and two NULs
// after them; `p` must hold `n` bytes (NULL or n = 0 give "").  Caller frees.
char* StrDupLen(const char* p, size_t n);

// Heap copy of at most `n` characters, two NULs; NULL gives "".  Caller frees.
char* StrNDup(const char* s, size_t n);

// Copies at most `max` characters of `src` (NULL as "") into `dst` and
// terminates; overlapping buffers are allowed.  Returns the number copied, or
// -1 (with a level -2 warning and stack dump) for a NULL `dst`.
int StrCopy(char* dst, const char* src, size_t max);

// Copies exactly min(n, max) bytes (NULs among them included; `src` must hold
// them) and terminates.  Returns that count, or -1 and a warning for NULL `dst`.
int StrNCopy(char* dst, const char* src, size_t n, size_t max);

// Unbounded strcpy; NULL `src` copies "".  Returns the pointer to the NUL
// written in `dst`, or NULL with a warning for a NULL `dst`.
char* StrCpyNS(char* dst, const char* src);

// strtok (the standard library's hidden state); NULL `delims` gives NULL.
char* StrTokNS(char* s, const char* delims);

// strchr / strrchr / strstr; a NULL argument gives NULL.  As with the C
// functions, the result points into `s`.
char* StrChrNS(const char* s, int c);
char* StrRChrNS(const char* s, int c);
char* StrStrNS(const char* s, const char* pattern);

// Where the text of a StrCatEx destination ends, kept between appends so that
// a series of appends needs no rescanning.  A zeroed record means "not known
// yet" (the end is then found with strlen).  After a truncation `used` lies
// beyond the limit, so that every later append through it is refused.
struct StrCatEnd {
  int64_t used;   // offset of the end of the text from the destination
  int32_t known;  // 0: not known yet
};

// Appends `src` (NULL as "") to `dst`, whose buffer holds max + 1 bytes, at
// the end recorded in `end` (optional).  Returns the room left: max - used - n,
// negative by the amount that did not fit.  A full or too small destination
// stays terminated and is warned about at level -2; NULL `dst` gives -1.
int64_t StrCatEx(char* dst, const char* src, int64_t max, StrCatEnd* end);

// StrCatEx appending after the current text of `dst`.
int64_t StrCatBuf(char* dst, const char* src, int64_t max);

// Clears `dst` (1024 bytes) and appends the texts up to the NULL with the limit
// 1023.  Returns the final length, or the negative room when a text was cut;
// 0 for a NULL `dst` or no text.
int StrConcat(char* dst, ...) __attribute__((sentinel));

// Grows the heap text `heap` (NULL starts a new one) and appends `src`;
// returns the (possibly moved) heap text, or `heap` unchanged for NULL `src`.
char* StrAppendRealloc(char* heap, const char* src);

// ---- case and white space ----

// Upper-cases `s` in place (locale table); returns `s` (NULL gives NULL).
char* StrToUpper(char* s);

// Lower-cased copy of `src` into `dst` (locale table); returns `dst`, or NULL
// without writing for a NULL `src` or `dst`.
char* StrToLowerCopy(char* dst, const char* src);

// Lower-cases `s` in place; returns `s` (NULL gives NULL).
char* StrToLower(char* s);

// Lower-cased copy in a rotating scratch string (sixteen in turn); NULL as "".
char* StrToLowerScratch(const char* s);

// Copies at most `n` characters lower-casing A-Z only, and terminates (`dst`
// holds n + 1 bytes).  Returns the number copied when `src` is shorter than
// `n` characters, 0 when it was empty or had `n` or more.  NULL `src` converts
// `dst` in place.
int StrLowerCopyN(char* dst, const char* src, size_t n);

// Pointer to the first non-white-space character; NULL gives NULL.
char* StrSkipSpace(const char* s);

// Removes every trailing carriage return and line feed in place; returns `s`.
char* StrChomp(char* s);

// Cuts trailing white space in place and returns `s`; returns NULL, leaving
// `s` alone, when it is NULL, empty or all white space.
char* StrTrimRight(char* s);

// StrSkipSpace then StrTrimRight: the trimmed text inside `s`, or NULL when
// nothing remains.
char* StrTrim(char* s);

// Heap copies without leading (StrDupSkipSpace, one NUL), trailing
// (StrDupTrimRight, two NULs) or both kinds (StrDupTrimmed, two NULs) of white
// space; NULL when nothing remains.  Caller frees.
char* StrDupSkipSpace(const char* s);
char* StrDupTrimRight(const char* s);
char* StrDupTrimmed(const char* s);

// ---- numbers from text (NULL reads as "") ----
// The readers accept what the C library's scanf integer conversions accept
// (leading white space, optional sign, decimal digits) and treat a number
// outside the target's range as not read.  "Counts" follow scanf: -1 when the
// text holds nothing but white space, 0 when no number could be read.

// A decimal int into *v; returns the count (also stored in *count if given).
int StrToIntEx(const char* s, int* v, int* count);

// An unsigned 32-bit number into *v; 1 when read, else 0.
int StrToUInt(const char* s, unsigned* v);

// An unsigned 32-bit number into *v with the count as in StrToIntEx.
int StrToUIntEx(const char* s, unsigned* v, int* count);

// A pointer written by "%p" (hexadecimal, "(nil)" for NULL); returns it, or
// NULL when none can be read.  *ok (if given) is 1 when one was read.
void* StrToPointer(const char* s, int* ok);

// A decimal int, or when none can be read, the empty text and the words
// true/yes/on (1) and false/no/off (0) in any case.  *v is written only when
// something was recognised.  Returns 1 or 0 (also into *count if given).
int StrToIntBool(const char* s, int* v, int* count);

// A signed / unsigned 64-bit number into *v with the count as in StrToIntEx.
int StrToInt64Ex(const char* s, int64_t* v, int* count);
int StrToUInt64Ex(const char* s, uint64_t* v, int* count);

// A 64-bit value from a low-half text and an optional high-half text (a
// signed 32-bit number each, the high half in the upper 32 bits); without
// `hi` an unsigned 32-bit number from `lo`.  Returns the low half read, or the
// count of the read that failed; *count (if given) gets the last count.
int StrToUInt64Pair(const char* lo, const char* hi, uint64_t* v, int* count);

// 1 when the text is exactly one signed 64-bit number (white space around it
// allowed), else 0.
int StrIsInt64(const char* s);

// As StrIsInt64, and the value lies in -2147483648..2147483647.
int StrIsInt32(const char* s);

// A signed 64-bit number, 0 when none can be read.
int64_t StrToInt64(const char* s);

// Exactly one number (white space around it allowed) that fits a signed
// 32-bit integer, else `def`.
int StrToIntDef(const char* s, int def);

// A 64-bit value written either as one decimal number or as two unsigned
// 32-bit halves, low half first, separated by white space (the string-message
// pair form, where "4294967295 4294967295" is -1).  Returns 1 with *v set
// (NULL `v` allowed), or 0 with *v untouched; an out-of-range value is also
// traced at level -2.
int StrToInt64m(const char* s, int64_t* v);

// A count times `unit`; with `suffixes` non-zero one following letter K, M or
// G (any case) replaces the unit by 1024, 1048576 or 1073741824.  Returns the
// product, or -1 for NULL, any other form, or a product below the unit (a
// count of 0 or less, an overflow).
int64_t StrToSize(const char* s, int64_t unit, int suffixes);

// ---- numbers to text ----

// "%lld" of the value (both print it signed) in the context's 64-bit decimal
// buffer, valid until the next call of either (or of StrFromUIntPair).
char* StrFromInt64(int64_t v);
char* StrFromUInt64(uint64_t v);

// Joins the unsigned 32-bit halves given as decimal texts (NULL as "0") to one
// 64-bit value and prints it with StrFromInt64.
char* StrFromUIntPair(const char* lo, const char* hi);

// "%d" of `i` in the next of sixteen rotating slots of the context: sixteen
// results stay valid at once.
char* StrFromIntRing(int i);

// Scales *value (in unit *unit: 0 bytes, each step a factor 1024) by 1024
// steps: up to unit max(target, start) for target >= 0, or, for target -1,
// until the unit is at least `start` and the value below 999.995.  `start`
// -1 means the current unit.  A non-zero value below 0.01 then becomes 1.0
// (bytes) or 0.01.  Returns the unit index reached (also in *unit).
int StrScaleBytes(double* value, int* unit, int target, int start);

// ---- path text ----
// Separators are '/' and '\\' for the base, directory and kind functions.
// Pointers returned into the caller's path may be written through when the
// path may.

// Pointer behind the last separator (the whole text without one); NULL gives NULL.
char* StrPathBaseName(const char* p);

// Copies at most 1023 characters of `p` into `dst` (1024 bytes) and cuts it at
// the last separator, keeping a separator that is the first character ("/x"
// gives "/").  Returns `dst`; without a separator `dst` becomes "" and the
// result is NULL.
char* StrPathDirNameTo(const char* p, char* dst);

// StrPathDirNameTo into the context's directory-part buffer.
char* StrPathDirName(const char* p);

// Pointer behind the last '.' of the base name, NULL when it has none.
char* StrPathExtension(const char* p);

// Copies `src` into `dst` turning every run of separators into one output
// separator; at most 1023 characters and a NUL (in place, when src == dst,
// without a limit).  Flags: 0x01 keep a leading double separator, 0x02
// backslash separates too, 0x04 the first separator met decides whether
// backslash separates (when 0x02 and 0x08 are clear), 0x08 backslash separates
// and is the output separator, 0x10 output '/' (wins over 0x08), 0x20 keep a
// trailing separator.  NULL or "" gives "".  Returns `dst`.
char* StrPathNormalize(const char* src, int flags, char* dst);

// StrPathNormalize into the context's converted-path buffer.
char* StrPathConvert(const char* src, int flags);

// StrPathNormalize with flags 0x02 into `dst` / the context's slash-path buffer.
char* StrPathToSlashTo(const char* src, char* dst);
char* StrPathToSlash(const char* src);

// realpath: clears `buf` (PATH_MAX bytes) when given and resolves into it.
// With a NULL `buf` the result is a heap copy the caller frees with safe_free.
// NULL for a NULL path or when the path cannot be resolved (errno set).
char* StrRealPath(const char* p, char* buf);

// -1 for NULL or "", 0 when it begins with '/', 2 when it holds a separator
// elsewhere, 5 for a plain name.
int StrPathKind(const char* p);

// ---- formatting, tokens and the rest ----

// Bounded vsnprintf: `buf` holds n + 1 bytes and is cleared first.  Returns the
// length written; when the text was cut or could not be formatted, -1 if
// `strict`, else n.  NULL `buf` or n = 0: -1 if strict, else 0.
int StrFormatVA(char* buf, int strict, size_t n, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));
int StrFormat(char* buf, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int StrFormatStrict(char* buf, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Re-entrant strtok over the single-character set `delims`; *cursor keeps the
// position between calls (NULL `s` continues from it).  After the last
// delimiter an empty token is returned once with *cursor set to NULL; after
// that NULL.  NULL `delims` or `cursor` gives NULL.
char* StrTokEx(char* s, const char* delims, char** cursor);

// Occurrences of `c`; 0 for NULL or c = 0.
int StrCountChar(const char* s, char c);

// In place: each character of `s` found in `from` at index i becomes
// to[min(i, strlen(to) - 1)], or is deleted when `to` is empty or NULL.
// Returns the number replaced or deleted, -1 when `from` is NULL or empty, 0
// for NULL `s`; *len (if given) gets the resulting length.
int StrTranslateChars(char* s, const char* from, const char* to, int* len);
int StrTranslate(char* s, const char* from, const char* to);

// 1 when `s` contains any / equals any of the texts given up to the NULL.
int StrContainsAny(const char* s, ...) __attribute__((sentinel));
int StrEqualsAny(const char* s, ...) __attribute__((sentinel));

// Length of the longest common subsequence; 0 when either is empty or NULL.
int StrLcsLength(const char* a, const char* b);

// In place, up to the first line feed (where the result then ends): "\n" and
// "\t" become a line feed and a tab, a backslash before any other character is
// dropped and the character kept, a final backslash is dropped.  Returns `s`.
char* StrUnescapeLine(char* s);

// Copies `n` bytes inserting a carriage return before each line feed that
// does not already follow one, and terminates (`dst` holds 2n + 1 bytes).
// Returns the output length.
int StrToCrLf(char* dst, const char* src, size_t n);

// A version such as "A.09.00" or "1.2.3b4" read by StrParseVersion.
struct StrVersion {
  int32_t major;   // default 0
  int32_t minor;   // default 0
  int32_t letter;  // character code, default 'Z'
  int32_t number;  // default 0
};

// Fills `rec` from the text (defaults {0, 0, 'Z', 0}; NULL keeps them).
void StrParseVersion(StrVersion* rec, const char* s);

// Compares major, minor, letter and number: 1 when `a` is greater, -1 when
// smaller, 0 when equal.
int StrCompareVersions(const char* a, const char* b);
