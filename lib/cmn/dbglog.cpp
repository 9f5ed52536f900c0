// Shared log files.  Until the log directories exist, entries of debug.log
// are written to standard error with their header.
#include "cmn/dbglog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cmn/cmnptd.h"

// Writes log entries to standard error, each with a header whose source tag DbgSourceName
// shortens. That name lives in one buffer per context, so a second call overwrites the first
// result.
void DbgLogFull(const char* source, int line, const char* program, pid_t pid, unsigned threadId, const char* logName,
                const char* format, ...) {
  int saved = errno;
  fprintf(stderr, "\n%s.%d.%u [\"%s\":%d] %s\n", program != nullptr ? program : "", (int)pid, threadId,
          DbgSourceName(source), line, logName != nullptr ? logName : "debug.log");
  if (format != nullptr && *format != '\0') {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
  }
  errno = saved;
}

const char* DbgSourceName(const char* source) {
  if (source == nullptr) return "";
  const char* blank = strchr(source, ' ');
  if (source[0] != '$' || blank == nullptr) return source;
  const char* p = blank;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  // Skipping 4 characters keeps the slash: "$Id: /src/lib/cmn/cmnenv.cpp#1 $" becomes
  // "/lib/cmn/cmnenv.cpp", as the copy below ends at '#'. Tags without a leading '$' or without a
  // blank were already returned as they are.
  if (strncmp(p, "/src/", 5) == 0) p += 4;
  CmnPtd* ptd = CmnGetPtd();
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '#' && n < 510) n++;
  memcpy(ptd->sourceName, p, n);
  ptd->sourceName[n] = '\0';
  return ptd->sourceName;
}
