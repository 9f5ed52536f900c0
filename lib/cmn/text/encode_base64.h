// Base64 (RFC 4648 alphabet, "=" padding) and the 6-bit printable encoding.
#pragma once

#include <cstddef>

// Flags of CmnBase64Encode.
#define CMN_BASE64_STRLEN 0x1  // with `len` 0: the length is strlen(data)
#define CMN_BASE64_LINES 0x4   // CR LF after every 76 output characters

// Base64 text of `len` bytes of `data` in a new heap text (safe_malloc; the
// caller frees it with safe_free); flags CMN_BASE64_*.
// NULL for NULL data or a length of 0.
char* CmnBase64Encode(const void* data, size_t len, int flags);

// Decodes base64 text into a new heap buffer (safe_malloc, NUL written behind
// the bytes; the caller frees it with safe_free) and stores the byte count in
// *len when `len` is given.  Bad input: error 1009 is marked under
// "base64decode", a level -2 trace line is written and NULL is returned.
char* base64decode(const char* text, size_t* len);

// base64decode without the count.
char* CmnBase64Decode(const char* text);

// 6-bit printable encoding of the text `data`: every 3 bytes become 4
// characters of value 32..95 (a short last group is padded with zero bits).
// The result is a new zero-filled heap buffer stored in *out (NULL for NULL
// data); the caller frees it with safe_free.  Returns 0.
int StrSixBitEncode(const char* data, char** out);

// Reverses StrSixBitEncode: a new zero-filled heap text in *out (NULL for NULL
// text).  Returns 0.
int StrSixBitDecode(const char* text, char** out);
