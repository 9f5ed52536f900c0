// Shared log files (debug.log and friends) and source names of trace headers.
#pragma once

#include <sys/types.h>

// Appends a header and, when `format` is not empty, the formatted message to
// the shared log `logName` (NULL: debug.log).  errno is preserved.
void DbgLogFull(const char* source, int line, const char* program, pid_t pid, unsigned threadId, const char* logName,
                const char* format, ...) __attribute__((format(printf, 7, 8)));

// The short source name shown in headers for a module's source tag (a
// revision string "$Keyword: /src/path#rev $").  NULL gives "".  The result
// lives in a buffer of the context, valid until the next call.
const char* DbgSourceName(const char* source);
