// Whole-file reading and writing.
//
// Files are read and written whole, into a buffer sized from fstat; a read
// or write that the system cuts short or a signal interrupts is continued.  Failures are marked in the error handler so that the caller
// can report them: the marked code is always 1012 (file could not be read or
// written) at the end, restated over 1026 (system call failed) where a call
// failed after the open.
#pragma once

#include <cstdint>

// Option bits of CmnPutFile and CmnPutFileOpen; the low 32 bits are the mode
// of a created file (0 means 0644).
#define CMN_PUTFILE_STRLEN 0x200000000ULL   // length 0: write strlen(data)
#define CMN_PUTFILE_APPEND 0x4000000000ULL  // append instead of truncating

// Flag of CmnGetFile: convert text that starts with a UTF-16 byte-order mark
// to UTF-8.
#define CMN_GETFILE_UTF16 0x1

// Reads the whole file; flags CMN_GETFILE_UTF16 or 0.  Returns a heap buffer (caller frees with
// safe_free) holding the data and two NUL bytes, and the number of bytes read
// in *length (may be NULL).  NULL on failure (error 1012 marked); a missing
// file also stores 1005 in *length and writes no trace.
char* CmnGetFile(const char* path, int64_t* length, int flags);

// CmnGetFile with no length and UTF-16 conversion on.
char* CmnGetFileString(const char* path);

// CmnGetFile with conversion off.
char* CmnGetFileLen(const char* path, int64_t* length);

// Reads the rest of an open file of fstat's size from the current position;
// `path` names it in messages.  Returns a NUL-terminated heap buffer, or NULL
// (error 1012 marked) on failure or a short read.
char* CmnGetFileByHandle(int fd, const char* path, int64_t* length);

// Creates or truncates (appends with CMN_PUTFILE_APPEND) `path` and writes
// `length` bytes of `data`.  Returns 0, or -1 with error 1012 marked.
int CmnPutFile(const char* path, const void* data, int64_t length, uint64_t options);

// CmnPutFile with mode 0644, truncating, the length as given.
int CmnPutFileSimple(const char* path, const void* data, int64_t length);

// Opens `path` for writing (created, truncated or appended), close-on-exec.
// Returns the descriptor, or -1 with error 1012 marked.
int CmnPutFileOpen(const char* path, uint64_t options);

// Writes `length` bytes (strlen(data) for length 0 with CMN_PUTFILE_STRLEN),
// continuing short and interrupted writes.  Returns 0 when all were written,
// else -1 with error 1012 marked over 1026 and the failed write's errno.
int CmnPutFileByHandle(int fd, const char* path, const void* data, int64_t length, uint64_t options);
