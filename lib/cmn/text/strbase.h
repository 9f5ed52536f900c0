// Basic text comparisons, prefix tests and small in-place edits (module strbase).
//
// Every function here reads a NULL text as the empty text unless its comment
// says otherwise, so callers can pass optional fields straight through.
#pragma once

#include <cstddef>
#include <cstdint>

// strcmp / strcasecmp / strncmp / strncasecmp with NULL read as "".  The
// case-insensitive forms use the current locale's tables.  Result like strcmp.
int StrCmpA(const char* a, const char* b);
int StrICmpA(const char* a, const char* b);
int StrNCmpA(const char* a, const char* b, size_t n);
int StrNICmpA(const char* a, const char* b, size_t n);

// 1 when `text` begins with `prefix` (byte-wise; an empty prefix matches),
// else 0.  When either argument is NULL the result is 1 only if both are NULL
// or empty.
int StrStartsWith(const char* text, const char* prefix);

// StrStartsWith ignoring case (locale lower-case table); same NULL rule.
int StrIStartsWith(const char* text, const char* prefix);

// Second entry with exactly the behaviour of StrIStartsWith.
int StrIHasPrefix(const char* text, const char* prefix);

// Prefix test on 16-bit character strings, unit by unit; same NULL rule.
int WStrStartsWith(const uint16_t* text, const uint16_t* prefix);

// 8-bit `text` begins with the 16-bit `prefix`: each byte, taken as a signed
// character, is compared with the unit, so only ASCII can match.  Same NULL rule.
int StrStartsWithW(const char* text, const uint16_t* prefix);

// Pointer to the place in `text` where `suffix` begins when `text` ends with
// it (an empty suffix gives the end of `text`), else NULL.  NULL `text` gives
// NULL.  Like strstr, the result may be written through when `text` may.
char* StrEndsWith(const char* text, const char* suffix);

// Heap copy of strlen + 1 bytes; NULL copies as "".  Never NULL; free with safe_free.
char* StrBaseDupSafe(const char* s);

// Heap copy of strlen + 1 bytes; NULL gives NULL.  Free with safe_free.
char* StrBaseDup(const char* s);

// Replaces every `from` by `to` in place; nothing when `s` is NULL or from == to.
void StrReplaceChar(char* s, char from, char to);

// Deletes every `c` in place, closing the gaps; nothing for NULL.
void StrRemoveChar(char* s, char c);
