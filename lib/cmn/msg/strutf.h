// UTF-16 <-> UTF-8 with a lossless path for bytes that are not valid UTF-8,
// byte-order marks and classification of 16-bit texts.
//
// Bytes 0x80..0xFF that are not part of a valid UTF-8 sequence travel in
// UTF-16 as the private-use carriers U+EE80..U+EEFF (U+EE00 + byte) and come
// back as the same single byte, so every byte string survives the round trip.
// UTF-16 text is read and written as little-endian units unless a function
// says otherwise, whatever the host.
#pragma once

#include <cstdint>

#include "cmn/msg/strmsg.h"

// Flags of CmnFileFromUtf16.
#define CMN_UTF16_SHRINK 0x8        // shrink the block to fit
#define CMN_UTF16_WHOLE_FILE 0x100  // set by the whole-file reader; changes nothing

// Converter flags.
#define STRCONV_LIST 0x0001        // a list of NUL-terminated strings ended by an empty one
#define STRCONV_COUNTED 0x0002     // exactly `count` input units (or bytes), NULs included
#define STRCONV_MEASURE 0x0004     // write nothing, return the output size
#define STRCONV_WRITE_BOM 0x0010   // (UTF-8 to UTF-16) write a byte-order mark first
#define STRCONV_NO_BOM 0x0020      // do not look for a byte-order mark in the input
#define STRCONV_BIG_ENDIAN 0x1000  // UTF-16 side is big-endian

// UTF-16 (`src`, any alignment) to UTF-8 into the build buffer of `msg` (NULL
// with STRCONV_MEASURE).  Returns the bytes produced including the final NUL
// (len = that - 1), or -1 when the output did not fit (a caller buffer, or an
// owned one at its maximum: the output is cut and terminated), for NULL
// input, or for counted mode with count 0.
int StrUtf16ToUtf8Ex(const void* src, StrMsg* msg, int count, int flags);

// Into `dst` of `size` + 1 bytes (no mark detection); dst[0] is cleared
// first.  Returns the output length; a cut output stays terminated.
int StrUtf16ToUtf8(char* dst, const uint16_t* src, int size);

// Into a new heap text (safe_free), no mark detection.  NULL gives NULL.
char* StrUtf16ToUtf8Dup(const uint16_t* src);
// The same with NULL read as "".
char* StrUtf16ToUtf8DupSafe(const uint16_t* src);

// `wide` non-zero: `s` is a 16-bit character string, converted to a heap UTF-8
// text; otherwise StrDup(s).  Caller frees.
char* StrDupEx(const void* s, int wide);

// UTF-8 length of a UTF-16 text without its NUL (no mark detection).
int StrUtf16Utf8Length(const uint16_t* src);

// UTF-8 to UTF-16 into the build buffer of `msg` (output byte order by
// STRCONV_BIG_ENDIAN).  Returns the output size in bytes including the final
// NUL unit, or -1 on failure or NULL input.
int StrUtf8ToUtf16Ex(const char* src, StrMsg* msg, int count, int flags);

// Into a new heap text (safe_free).  NULL gives NULL, resp. is read as "".
uint16_t* StrUtf8ToUtf16Dup(const char* src);
uint16_t* StrUtf8ToUtf16DupSafe(const char* src);

// Number of UTF-16 units of a UTF-8 text, without the NUL.
int StrUtf8Utf16Length(const char* src);

// Into `dst` of `units` + 1 units; NULL source read as "".  Returns the units
// written (without the NUL unit); a cut output stays terminated.
int StrUtf8ToUtf16(uint16_t* dst, const char* src, int units);

// `n` source bytes (NULs included) into `dst` of `units` + 1 units,
// terminated.  Returns the units written, or 0 with dst[0] = 0 on failure.
int StrUtf8ToUtf16N(uint16_t* dst, const char* src, int units, int n);

// Heap UTF-8 copy (safe_free) of a UTF-16 text, NULL read as "".
char* WStrToUtf8Dup(const uint16_t* src);

// A text attached to `msg` for parsing that starts with a UTF-16 mark is
// replaced by its UTF-8 form (owned by the record).  0: no mark, nothing done;
// 1: converted; -1: conversion failed, the text is kept.
int StrMsgFromUtf16L(StrMsg* msg);

// Contents `*file` of `*size` bytes (a safe_malloc block) that start with a
// UTF-16 mark are replaced by their UTF-8 form; *size becomes the converter's
// result; flags CMN_UTF16_SHRINK shrinks the block to fit.  0: no mark or empty;
// 1: converted; -1: failed, contents kept.
int CmnFileFromUtf16(char** file, int64_t* size, int flags);

// 1 for FF FE (little-endian), 2 for FE FF (big-endian), 0 for none or NULL.
int StrUtf16BomType(const void* p);

// 1 when the text begins with EF BB BF.
int StrHasUtf8Bom(const char* p);

// Smallest class holding every unit of the text: 7 (below 0x80), 8 (below
// 0x100), 16, 20 (a high surrogate present).  The class starts at `limit`
// (0: start 0, limit 20; -1: start 0, limit 0); the scan stops at the NUL
// unit or once the class exceeds the limit.
int WStrCharClass(const uint16_t* p, int limit);

// 1 when the UTF-16 text holds a raw-byte carrier before its NUL unit.
int WStrHasRawBytes(const uint16_t* p);

// 1 when every byte before the NUL is below 0x80 (empty and NULL count).
int StrIsAscii(const char* p);

// 1 when every unit's high byte is 0 (empty and NULL count).
int WStrIsNarrow(const uint16_t* p);
