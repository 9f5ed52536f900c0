// Escapes and character replacement in names, and hexadecimal text.
#pragma once

#include <cstddef>

// Flags of StrFindPathSep.
#define STR_SEP_SLASH_ONLY 1   // look for '/' only
#define STR_SEP_NO_PLUS_AMP 2  // do not count '+' and '&'

// Pointer to the last `n` characters when `s` is longer, else `s`.
const char* StrTail(const char* s, size_t n);

// First character that cannot stand in a file name: with STR_SEP_SLASH_ONLY
// only '/'; otherwise / \ : ? * " < > | and 0x01-0x1F, and + & unless
// STR_SEP_NO_PLUS_AMP.  NULL when there is none (or for NULL).
char* StrFindPathSep(const char* s, int flags);

// In place, every character StrFindPathSep(s, 0) finds becomes `c` ('_' for
// 0).  Returns `s`.
char* StrReplacePathSeparators(char* s, char c);

// In place, every white-space character becomes '_'.  Returns `s`; NULL for
// NULL or "".
char* StrSpacesToUnderscores(char* s);

// Heap text with " % * / : < > ? \ | written as %22 %% %2A %2F %3A %3C %3E %3F
// %5C %7C.  NULL reads as "".
char* StrEscapeFileName(const char* s);

// The reverse of StrEscapeFileName ("%%" and "%XX"; a '%' with fewer than two
// characters behind it is kept).  Heap text, or NULL when the two characters
// behind a '%' are not hexadecimal.
char* StrUnescapeFileName(const char* s);

// Heap text with every byte but A-Z a-z 0-9 - . _ ~ written as %XX.
char* StrUrlEncode(const char* s);

// Upper-case hexadecimal text of `n` bytes into `buf` of `size` bytes: at most
// (size - 1) / 2 bytes are written and the text is always terminated within
// the buffer.  Returns 0 when all n bytes fitted, -1 when fewer did (or n is
// 0, or the buffer is missing).
int StrBytesToHex(const void* bytes, size_t n, char* buf, size_t size);

// Pairs of hexadecimal digits (either case) into at most `n` bytes of `buf`;
// *count (may be NULL) receives the bytes stored.  Returns 0 when every pair
// read parsed, -1 for NULL, "" or a character that is no hexadecimal digit
// (an odd length fails on its last digit).
int StrHexToBytes(const char* text, void* buf, size_t n, size_t* count);

// Hexadecimal text of `n` bytes in a rotating scratch buffer (16 in turn).
const char* StrBytesToHexScratch(const void* bytes, size_t n);

// Bytes of an even-length hexadecimal text in a rotating scratch buffer,
// followed by two NULs; *n (may be NULL) receives the byte count.  NULL for
// "", an odd length or a character that is no hexadecimal digit.
const char* StrHexToBytesScratch(const char* text, size_t* n);
