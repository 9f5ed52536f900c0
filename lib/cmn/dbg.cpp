// Trace output.  Until trace files exist, lines that are always on (level -2,
// and -1/0 while the context's trace-active flag is set) go to standard error.
#include "cmn/dbg.h"

#include <cstdio>

#include "cmn/ctx.h"
#include "cmn/dbglog.h"

static bool TraceOpen(void) { return cmnGlobal != nullptr && cmnGlobal->traceActive != 0; }

int DbgIsLevelOn(int level) {
  if (level == -2) return 1;
  if (!TraceOpen()) return 0;
  return level <= 0 ? 1 : 0;
}

void DbgPlainV(int level, const char* format, va_list args) {
  if (!DbgIsLevelOn(level) || format == nullptr) return;
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void DbgPlain(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  DbgPlainV(level, format, ap);
  va_end(ap);
}

void DbgMessageM(const char* source, int line, int level, const char* text) {
  if (!DbgIsLevelOn(level)) return;
  fprintf(stderr, "\n[%3d] (\"%s\":%d)\n", level, DbgSourceName(source), line);
  if (text != nullptr && *text != '\0') fprintf(stderr, "%s\n", text);
}
