// Text Variants: the owned, growable string (kind 3) and the fixed-buffer
// string over a caller's buffer (kind 6), and the operations on them.
//
// An owned string's `data` is NULL (empty, no buffer yet) or a tracked heap
// buffer with room for `cap` characters and a NUL; `data[len]` is always NUL.
// Growth: the larger of the needed length and twice the capacity (16 for a
// first buffer).  A fixed-buffer string never grows and owns nothing: an
// operation it lacks the room for is refused and leaves it unchanged.
//
// Appending operations take a result pointer, the target and their input.
// With a target, the result is a non-owning view of it (valid until the target
// changes; releasing the view does nothing); with a NULL target the result is
// a new string holding only the input.  On failure the result is undefined.
// A target that is undefined becomes a string; a target of another kind is
// traced at level -2 and left alone.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "cmn/var/var.h"

// Where an edit or search applies (CmnVarStrReplace, CmnVarStrTrim,
// CmnStrMatch, CmnVarStrFindAny), and its case rule.
#define VAR_STR_TRAILING 0x1  // at the end of the text (the last character found)
#define VAR_STR_LEADING 0x2   // at the start of the text (the first character found)
#define VAR_STR_EVERY 0x80    // every occurrence, left to right
#define VAR_STR_NOCASE 0x100  // ignore case

// ---- kind check, constructors and accessors ----

// The string to work on: `v` (or `fallback` when `v` is NULL) when it is a
// text kind; an undefined one becomes an empty string.  Another kind is traced
// at level -2 and gives NULL; both NULL give NULL.
Variant* CmnVarAsString(Variant* v, Variant* fallback);

// An owned string holding a copy of `text` (NULL: an empty one without buffer).
// The result owns it.  Return result.
Variant* CmnVarNewString(Variant* result, const char* text);
Variant* CmnVarNewStrCopy(Variant* result, const char* text);

// A fixed-buffer string over `buffer`, which holds room for `size` characters
// and a NUL; its length is measured within `size`.  Undefined for a NULL
// buffer or size <= 0.  The caller keeps the buffer.
Variant* CmnVarNewStrBuf(Variant* result, char* buffer, int32_t size);

// An owned string that adopts the tracked heap text (freed with safe_free by
// the string from now on).  Returns result.
Variant* CmnVarStrAttach(Variant* result, char* heapText);

// The text of a text kind (NULL for a string without buffer) or the decimal
// text of an integer (a context buffer, valid until the next such number);
// NULL for other kinds.  Lent.
const char* CmnVarGetString(const Variant* v);

// The length of an owned string; 0 for every other kind (fixed buffer too).
int32_t CmnVarStrLen(const Variant* v);

// Sets the length to `n` (bytes beyond the old length not cleared; NUL at n),
// growing an owned string.  The old length; -1 for NULL, a wrong kind or
// negative n.  A fixed buffer or view without the room stays as it was.
int32_t CmnVarStrResize(Variant* v, int32_t n);

// The byte at `position` (negative counts from the end) of an owned string as
// an unsigned value; 0 outside the text and for other kinds.
int32_t CmnVarStrCharAt(const Variant* v, int32_t position);

// In a non-empty owned string: mode VAR_STR_TRAILING the last,
// VAR_STR_LEADING the first character that occurs in `set`.  NULL when none, for another mode or another kind.
char* CmnVarStrFindAny(const Variant* v, const char* set, int32_t mode);

// ---- appending and formatting (result convention above) ----

// Appends the text (NULL as empty).  A text that starts at data + len (written
// into the spare room) is only committed.
Variant* CmnVarStrCat(Variant* result, Variant* target, const char* text);
Variant* CmnVarStrAppend(Variant* result, Variant* target, const char* text);
Variant* CmnVarStrAppend2(Variant* result, Variant* target, const char* text);

// Appends `n` bytes of `text`, NULs included.
Variant* CmnVarStrCatN(Variant* result, Variant* target, const char* text, int32_t n);

// Appends the low byte of `c`.
Variant* CmnVarStrCatChar(Variant* result, Variant* target, int32_t c);

// Appends printf-style output; a format producing nothing leaves the text.
Variant* CmnVarStrCatFV(Variant* result, Variant* target, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
Variant* CmnVarStrCatF(Variant* result, Variant* target, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Replaces the target's text by printf-style output.
Variant* CmnVarStrPrintFV(Variant* result, Variant* target, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
Variant* CmnVarStrPrintF(Variant* result, Variant* target, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends the UTF-8 form of a 0-terminated array of code points.  A surrogate
// or a value above U+10FFFF is traced at level -2, the text is cut back to
// its length before the call and the result is undefined.
Variant* UTF32ToUTF8(Variant* result, Variant* target, const uint32_t* codePoints);

// Replaces the target's text by `text` with a CR put before every LF that does
// not follow a CR.  A NULL text leaves the target unchanged.
Variant* CmnVarAddCr(Variant* result, Variant* target, const char* text);

// Replaces the target's text by the UTF-8 form of the NUL-terminated UTF-16
// (little-endian) text; a byte-order mark is converted like any character.
// A NULL text leaves the target unchanged.
Variant* CmnVarStrFromUtf16(Variant* result, Variant* target, const uint16_t* text);

// ---- editing in place ----

// Replaces occurrences of `pattern` by `replacement` (NULL as empty).  Flag
// VAR_STR_NOCASE: ignore case.  Low byte (0 = VAR_STR_EVERY):
// VAR_STR_LEADING a leading occurrence, VAR_STR_TRAILING a trailing one,
// otherwise every occurrence left to right; LEADING | TRAILING and
// LEADING | EVERY go on only after a leading match.  The number replaced; 0 for NULL, undefined or
// an empty text; -1 for a kind other than an owned string or an empty pattern.
int32_t CmnVarStrReplace(Variant* s, const char* pattern, const char* replacement, int32_t flags);

// Removes the trailing (VAR_STR_TRAILING) and/or leading (VAR_STR_LEADING)
// run of characters of `set`.  The number removed; 0 for NULL or an empty text; -1 for a wrong
// kind or a NULL or empty set.
int32_t CmnVarStrTrim(Variant* s, const char* set, int32_t flags);

// StrTranslateChars on the text; the count (-1 for an empty set, 0 for NULL).
int32_t CmnVarStrTranslate(Variant* s, const char* set, const char* replacementSet);

// ---- building other values ----

// An array of the pieces of `text` (NULL as empty) cut at runs of delimiter
// characters; a text ending in a delimiter gives a last empty piece.
// Undefined for NULL delimiters.  Returns result.
Variant* CmnVarStrSplit(Variant* result, const char* text, const char* delimiters);

// A list {URL, Proto, Hostname, Port, Path, Query, Query.Params, Fragment} of
// the URL's parts (not decoded); undefined when the URL does not parse.
Variant* CmnVarUrlSplit(Variant* result, const char* url);

// VAR_STR_LEADING: `text` when it begins with `pattern`; else
// VAR_STR_TRAILING: the place where it ends with it; else the first
// occurrence.  VAR_STR_NOCASE ignores case.  NULL
// when there is no match or for a NULL argument.
char* CmnStrMatch(const char* text, const char* pattern, int32_t flags);

// The first occurrence of `pattern` ignoring case; `text` itself for a NULL
// or empty pattern; NULL for a NULL text or no match.
char* StrIStr(const char* text, const char* pattern);
