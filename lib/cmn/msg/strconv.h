// Byte order and naive width changes of 16-bit texts, character sets through
// the system's iconv, and the 0x03 escaping that lets a whole string message
// travel as one field of another.
#pragma once

#include <cstdint>

// Swaps the two bytes of `n` units in place.  1, or -1 for NULL.
int WStrSwapN(uint16_t* units, int n);

// Swaps every unit of a list of UTF-16 strings ended by two NUL units.  1, or
// -1 for NULL.
int WStrSwapList(uint16_t* p);

// In place: an 8-bit text ended by two NUL bytes becomes little-endian 16-bit
// units (bytes zero-extended) behind a U+FEFF mark.  The buffer must hold
// 2 x (length + 2) + 2 bytes.  1, or -1 for NULL.
int WStrWidenWithBom(char* buf);

// Units before the NUL unit (0 for NULL).
int WStrLen(const uint16_t* p);

// strlen as a 32-bit integer (0 for NULL).
int StrLenInt(const char* s);

// Narrows: the low byte of each unit up to the NUL unit or `n` units, then a
// NUL; returns the count.  n = 0: nothing written, the unit length returned.
int WStrToStr(char* dst, const uint16_t* src, int n);

// Widens: each byte sign-extended to a unit (0x80..0xFF become 0xFF80..0xFFFF)
// up to the NUL or `n` bytes, then a NUL unit; NULL read as "".  Returns the
// count; n = 0: nothing written, strlen(src) returned.
int StrToWStr(uint16_t* dst, const char* src, int n);

// Heap widened copies (safe_free): NULL read as "", resp. NULL gives NULL.
uint16_t* StrToWStrDup(const char* s);
uint16_t* StrToWStrDupNull(const char* s);

// Heap narrowed copy (safe_free); NULL gives NULL.
char* WStrToStrDup(const uint16_t* p);

// Copies the first blank-delimited word of `s` (at most 255 characters) into
// `dst` (256 bytes) when given; returns the position after the word and one
// following blank.  NULL gives NULL.
const char* StrNextWord(const char* s, char* dst);

// Converts `text` from `charset` to UTF-8, resp. from UTF-8 to `charset`,
// into a zero-filled area of 3 x (strlen + 1) bytes taken with calloc (the
// caller frees it with free).  NULL for NULL text, an unknown character set,
// a failed conversion or input left over.
char* StrConvToUtf8(const char* text, const char* charset);
char* StrConvFromUtf8(const char* text, const char* charset);

// 1 when a converter from `charset` to UTF-8 can be opened ("UTF-8" itself is
// tested through ISO-8859-1), else 0.
int StrCharsetUsable(const char* charset);

// In a string-message text of total size s (StrMsgSize): every NUL among the
// first s - 2 bytes becomes 0x03, resp. every 0x03 there a NUL again.
void StrMsgEscapeNested(char* text);
void StrMsgUnescapeNested(char* text);

// Every NUL among the first s - 1 bytes becomes 0x03: the whole message is
// one NUL-terminated text.
void StrMsgEscapeAll(char* text);

// Every 0x03 before the first NUL becomes a NUL; returns the bytes scanned
// (0 for NULL).
int StrUnescapeFieldEnds(char* text);
