// Shared log files (debug.log and friends) and source names of trace headers.
//
// An entry is assembled in the context's line buffer (DbgLogPtd, slot 2)
// and appended to the log with one write; no log file stays open between
// entries.  Logs live in the log directory cmnPanLog, names beginning with
// "server/" in the server log directory cmnPanLogCM, and "/tmp" is the last
// resort.  A log file is only ever appended to when it is a regular file
// that is not a symbolic link (in /tmp also one of the effective user);
// anything else sends the entry to /dev/console.
#pragma once

#include <setjmp.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "cmn/core/ctx.h"

// The shared-log record of a context.
struct DbgLogPtd {
  char buffer[4096];  // the entry being assembled: at most 4095 characters
  int32_t length;
  int32_t fd;         // -1 when closed
  const char* name;   // the log name the caller passed, for messages
  uint32_t busy;      // bit 0: a debug.log entry is being written
};

extern const PtdDescriptor DbgLogPtdDescriptor;

// Jump buffer of the guarded formatting (process-wide, held only while one
// text is formatted).
extern sigjmp_buf vprintf_saved_env;

// Appends a header and, when `format` is not empty, the formatted message to
// the shared log `logName` (NULL: debug.log).  The debug.log entry is also
// written to the trace at level -2, an entry of another log at level 30.
// An entry that cannot be written anywhere is dropped.  errno is preserved.
void DbgLogFull(const char* source, int line, const char* program, pid_t pid, unsigned threadId, const char* logName,
                const char* format, ...) __attribute__((format(printf, 7, 8)));

// Appends the formatted text (one line) to the log `logName` (NULL:
// debug.log) without a header; nothing is copied to the trace.  errno is
// preserved.
void DbgLog(const char* logName, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DbgLogV(const char* logName, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// The path the log name resolves to (without fall-backs) into `buffer` (1024
// bytes); returns `buffer`, emptied when the path does not fit.
char* DbgLogPath(char* buffer, const char* logName);

// The short source name shown in headers for a module's source tag (a
// revision string "$Keyword: /src/path#rev $").  NULL gives "".  The result
// lives in a buffer of the context, valid until the next call.
const char* DbgSourceName(const char* source);

// vsnprintf that survives a bad "%s" argument: a fault while formatting
// leaves the raw format in `buffer` instead.  The last byte of the buffer is
// set to NUL first.  Returns the length of the formatted text (as vsnprintf
// counts it), or of the raw format after a fault.
int DbgVsnprintfSafe(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// For tests: the last-resort directory (default "/tmp") and the console
// device (default "/dev/console"); NULL restores the default.
void DbgLogTestSetPaths(const char* lastResortDir, const char* console);
